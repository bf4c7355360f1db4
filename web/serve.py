#!/usr/bin/env python3
"""Serves the built page (build/web/site) as python3 -m http.server does,
with the headers a <meta> tag cannot give: the page's Content-Security-Policy
with frame-ancestors 'none', so that no other page may frame it.

    python3 web/serve.py [SITE] [--port 8000] [--bind 127.0.0.1]
"""
import argparse
import functools
import http.server
import sys
from pathlib import Path

# The policy of index.html's <meta> tag, and what only a header can say.
POLICY = ("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src 'self'; "
          "style-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


class handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      '.js': 'text/javascript', '.wasm': 'application/wasm',
                      '.webmanifest': 'application/manifest+json', '.svg': 'image/svg+xml'}

    def end_headers(self):
        self.send_header('Content-Security-Policy', POLICY)
        self.send_header('X-Frame-Options', 'DENY')
        self.send_header('X-Content-Type-Options', 'nosniff')
        self.send_header('Referrer-Policy', 'no-referrer')
        super().end_headers()


def main():
    parser = argparse.ArgumentParser(description='Serves the xlat page with its security headers.')
    default = Path(__file__).resolve().parent.parent / 'build' / 'web' / 'site'
    parser.add_argument('site', nargs='?', default=str(default), help='the built page (default: build/web/site)')
    parser.add_argument('--port', type=int, default=8000, help='0 for any free port')
    parser.add_argument('--bind', default='127.0.0.1')
    options = parser.parse_args()
    if not (Path(options.site) / 'index.html').is_file():
        sys.exit(f'{options.site}: no index.html there; build the page first (cmake --build --preset web)')
    server = http.server.ThreadingHTTPServer((options.bind, options.port),
                                             functools.partial(handler, directory=options.site))
    host, port = server.server_address[:2]
    print(f'Serving {options.site} at http://{"localhost" if host == "127.0.0.1" else host}:{port}/', flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    main()
