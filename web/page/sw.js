// Streams the page's downloads: the worker's pieces pass through here to the
// browser's download as they are made, so that no output is held whole and
// the download is written while the files are still being translated. Each
// download is announced by the page with the port its pieces arrive on; a
// piece is asked for as the download takes one, which keeps the worker from
// running ahead of the disk.
const announced = new Map();  // id: { port, name }

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
    if (event.data?.kind !== 'download')
        return;
    announced.set(event.data.id, { port: event.ports[0], name: event.data.name, client: event.source.id });
    event.source.postMessage({ kind: 'announced', id: event.data.id });
});

// The header's name as RFC 8187 writes it: every byte of the UTF-8 but its
// attr-char letters percent-encoded. encodeURIComponent leaves ' ( ) * as
// they are, which the header's grammar does not allow; Chromium then drops
// the name.
function disposition(name) {
    const encoded = encodeURIComponent(name).replace(/['()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
    return `attachment; filename*=UTF-8''${encoded}`;
}

// The page gone (its tab closed, reloaded, navigated away) ends the stream
// as failed, so that the browser marks the download failed rather than in
// progress for ever: the port closes with the worker that fed it, and the
// page's client is looked for every few seconds besides.
function piece_stream(port, client) {
    let waiting = null;  // the pull waiting for its piece
    let watch = null;
    let ended = false;
    return new ReadableStream({
        start(controller) {
            const end = (how) => {
                if (ended)
                    return;
                ended = true;
                clearInterval(watch);
                how();
                waiting?.();
                waiting = null;
            };
            const fail = (reason) => end(() => controller.error(new Error(reason)));
            port.onmessage = ({ data }) => {
                if (data.bytes) {
                    if (!ended)
                        controller.enqueue(new Uint8Array(data.bytes));
                    waiting?.();
                    waiting = null;
                } else if (data.end) {
                    end(() => controller.close());
                } else {
                    fail(data.error);
                }
            };
            port.addEventListener('close', () => fail('the page went away'));
            watch = setInterval(async () => {
                if (client && !(await self.clients.get(client)))
                    fail('the page went away');
            }, 2000);
        },
        pull() {
            port.postMessage('more');
            return new Promise((resolve) => { waiting = resolve; });
        },
        cancel() {
            ended = true;
            clearInterval(watch);
            port.postMessage('cancel');
        },
    }, { highWaterMark: 4 });
}

self.addEventListener('fetch', (event) => {
    const url = new URL(event.request.url);
    const id = url.pathname.match(/\/download\/([0-9a-f-]+)$/)?.[1];
    const download = id && announced.get(id);
    if (!download)
        return;
    announced.delete(id);
    event.respondWith(new Response(piece_stream(download.port, download.client), {
        headers: {
            'Content-Type': 'application/octet-stream',
            'Content-Disposition': disposition(download.name),
            'Content-Security-Policy': "default-src 'none'",
        },
    }));
});
