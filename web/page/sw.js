// Keeps the page's files, so that after one visit it works with its server
// gone, and streams the page's downloads: the worker's pieces pass through
// here to the browser's download as they are made, so that no output is held
// whole and the download is written while the files are still being
// translated. Each download is announced by the page with the port its
// pieces arrive on; a piece is asked for as the download takes one, which
// keeps the worker from running ahead of the disk.
const announced = new Map();  // id: { port, name, client }

const kept = 'xlat-page-1';
const page_files = ['./', 'index.html', 'page.css', 'page.js', 'worker.js', 'run.js', 'zip.js', 'cipher.js',
                    'xlat_simd.wasm', 'xlat_compact.wasm', 'manifest.webmanifest', 'icon.svg', 'icon-192.png', 'icon-512.png'];

// Each file on its own: one that fails to come must not cost the page its
// service worker, and with it its streamed downloads.
async function keep_page() {
    const cache = await caches.open(kept);
    await Promise.all(page_files.map(async (name) => {
        try {
            const response = await fetch(name, { cache: 'no-cache' });
            if (response.ok)
                await cache.put(name, response);
        } catch {}
    }));
}

self.addEventListener('install', (event) => {
    self.skipWaiting();
    event.waitUntil(keep_page());
});
self.addEventListener('activate', (event) => event.waitUntil((async () => {
    for (const name of await caches.keys())
        if (name !== kept)
            await caches.delete(name);
    await self.clients.claim();
})()));

// The server's file where it answers, kept for next time; the kept one
// where it does not.
async function from_server_or_kept(request) {
    const cache = await caches.open(kept);
    try {
        const response = await fetch(request);
        if (response.ok && response.type === 'basic')
            await cache.put(request, response.clone());
        return response;
    } catch (error) {
        const found = await cache.match(request, { ignoreSearch: true })
            ?? (request.mode === 'navigate' ? await cache.match('./') : undefined);
        if (!found)
            throw error;
        return found;
    }
}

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
//
// Firefox leaves a download in progress for ever when its stream fails
// before the download has taken a byte of it: a stream that has queued
// none queues one byte (the download ends failed all the same), and the
// failure waits until every piece queued is read (3 s at most) and a second
// more, for the download to take them (a quarter of a second was enough
// here).
const queued_most = 4;
const failure_delay = 1000;

function piece_stream(port, client) {
    let waiting = null;  // the pull waiting for its piece
    let watch = null;
    let ended = false;
    let failing = false;
    let queued_any = false;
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
            const error_once_read = (reason, tries) => {
                if (controller.desiredSize >= queued_most || tries === 0)
                    setTimeout(() => end(() => controller.error(new Error(reason))), failure_delay);
                else
                    setTimeout(() => error_once_read(reason, tries - 1), 20);
            };
            const fail = (reason) => {
                if (ended || failing)
                    return;
                failing = true;
                if (!queued_any)
                    controller.enqueue(new Uint8Array(1));
                error_once_read(reason, 150);
            };
            port.onmessage = ({ data }) => {
                if (data.bytes) {
                    queued_any = true;
                    if (!ended && !failing)
                        controller.enqueue(new Uint8Array(data.bytes, 0, data.length ?? data.bytes.byteLength));
                    waiting?.();
                    waiting = null;
                } else if (data.end) {
                    if (!failing)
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
    }, { highWaterMark: queued_most });
}

self.addEventListener('fetch', (event) => {
    const url = new URL(event.request.url);
    const id = url.pathname.match(/\/download\/([0-9a-f-]+)$/)?.[1];
    const download = id && announced.get(id);
    if (!download) {
        if (event.request.method === 'GET' && url.origin === self.location.origin && !id)
            event.respondWith(from_server_or_kept(event.request));
        return;
    }
    announced.delete(id);
    event.respondWith(new Response(piece_stream(download.port, download.client), {
        headers: {
            'Content-Type': 'application/octet-stream',
            'Content-Disposition': disposition(download.name),
            'Content-Security-Policy': "default-src 'none'",
        },
    }));
});
