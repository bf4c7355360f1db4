// The browser's own work, with none of the page's: a streamed download of
// bytes already in memory, a plain download, and the reads of picked files.
// Served on an origin of its own, so the page's service worker is not this
// one.
navigator.serviceWorker.register('peer_sw.js');

function load_in_frame(url) {
    const frame = document.createElement('iframe');
    frame.hidden = true;
    frame.src = url;
    document.body.append(frame);
}

// As the page's service worker streams a download: pieces of 16 MiB.
window.stream_download = (bytes) => load_in_frame(`stream?bytes=${bytes}&piece=${16 * 1048576}`);
window.plain_download = (name) => load_in_frame(`${encodeURIComponent(name)}?${Math.random()}`);

// Each picked file's size (a call to the browser), then every file read,
// 16 in flight, as the page's worker reads small files ahead.
window.read_picked = async () => {
    const files = [...document.getElementById('folder').files];
    const start = performance.now();
    let sizes = 0;
    for (const file of files)
        sizes += file.size;
    const sized = performance.now();
    let next = 0;
    let read = 0;
    const reader = async () => {
        while (next < files.length) {
            const bytes = await files[next++].arrayBuffer();
            read += bytes.byteLength;
        }
    };
    await Promise.all(Array.from({ length: 16 }, reader));
    if (read !== sizes)
        throw new Error(`read ${read} bytes of ${sizes}`);
    return { sizes: (sized - start) / 1000, reads: (performance.now() - sized) / 1000 };
};
