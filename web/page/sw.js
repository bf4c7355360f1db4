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
    announced.set(event.data.id, { port: event.ports[0], name: event.data.name });
    event.source.postMessage({ kind: 'announced', id: event.data.id });
});

function piece_stream(port) {
    let waiting = null;  // the pull waiting for its piece
    return new ReadableStream({
        start(controller) {
            port.onmessage = ({ data }) => {
                if (data.bytes)
                    controller.enqueue(new Uint8Array(data.bytes));
                else if (data.end)
                    controller.close();
                else
                    controller.error(new Error(data.error));
                waiting?.();
                waiting = null;
            };
        },
        pull() {
            port.postMessage('more');
            return new Promise((resolve) => { waiting = resolve; });
        },
        cancel() {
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
    event.respondWith(new Response(piece_stream(download.port), {
        headers: {
            'Content-Type': 'application/octet-stream',
            'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(download.name)}`,
            'Content-Security-Policy': "default-src 'none'",
        },
    }));
});
