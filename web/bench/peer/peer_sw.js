// Streams a download of bytes made here, as the page's service worker
// streams the worker's pieces, with nothing read or translated.
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (event) => {
    const url = new URL(event.request.url);
    if (!url.pathname.endsWith('/stream'))
        return;
    let left = Number(url.searchParams.get('bytes'));
    const piece = Number(url.searchParams.get('piece'));
    const body = new ReadableStream({
        pull(controller) {
            if (left === 0) {
                controller.close();
                return;
            }
            const length = Math.min(left, piece);
            left -= length;
            controller.enqueue(new Uint8Array(length));
        },
    }, { highWaterMark: 4 });
    event.respondWith(new Response(body, { headers: { 'Content-Type': 'application/octet-stream',
                                                      'Content-Disposition': 'attachment; filename=peer.bin' } }));
});
