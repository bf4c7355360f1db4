// MB/s of the page's whole path in headless Chromium, for one large file:
// from the click on Translate with the file picked to the finished download
// (reading, translating and writing it out), and the same for the in-place
// route on the origin-private file system, from the click to the report.
// Beside each run of the page, in the same run, its peers: the browser's
// own streamed download of as many bytes already in memory (a service
// worker of another origin, nothing read or translated), a plain download
// of the file from the server, dd over the file, and xlat over a copy.
// Also the cipher alone in node, each module, for scale.
//
//   node web/bench/speed.mjs --site build/web/site [--mib 512] [--runs 3]
//        [--xlat build/release/xlat] [--blob] [--download-only]
//   node web/bench/speed.mjs --site build/web/site --xlat build/release/xlat --many 20000
//
// With --xlat, the first download is checked against that xlat's bytes;
// --blob hides the service worker, so that downloads are blobs made whole.
// --many N times N files of 1 KiB through the Folder input into one zip,
// beside the browser's own calls for the same picked files (each size,
// then each read, 16 in flight) and xlat over a copy.
import { execFileSync } from 'node:child_process';
import { copyFileSync, createReadStream, cpSync, openSync, writeSync, closeSync, mkdirSync, readFileSync, rmSync, mkdtempSync,
         statSync, writeFileSync } from 'node:fs';
import { createHash, randomFillSync } from 'node:crypto';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { launch, next_download, open_page, serve } from '../tests/browser.mjs';
import { read_zip } from '../tests/zip_reader.mjs';
import { load_cipher, module_names } from '../page/cipher.js';

const options = parseArgs({ options: { site: { type: 'string' }, mib: { type: 'string', default: '512' },
                                       runs: { type: 'string', default: '3' }, chromium: { type: 'string' },
                                       xlat: { type: 'string' }, blob: { type: 'boolean' },
                                       'download-only': { type: 'boolean' }, many: { type: 'string' } } }).values;
const site = resolve(options.site);
const mib = Number(options.mib);
const runs = Number(options.runs);
const bytes = mib * 1048576;
const rate = (seconds) => (bytes / 1e6 / seconds).toFixed(0);
const summary = (times) => {
    const sorted = [...times].sort((a, b) => a - b);
    return `best ${rate(sorted[0])} MB/s, median ${rate(sorted[Math.floor(sorted.length / 2)])} MB/s`
        + ` (${sorted.map((s) => s.toFixed(2)).join(', ')} s)`;
};

for (const [form, file] of Object.entries(module_names)) {
    const cipher = await load_cipher(readFileSync(join(site, file)));
    cipher.start_run(new TextEncoder().encode('Secret7'));
    cipher.start_file();
    randomFillSync(cipher.piece(cipher.piece_size));
    const total = 256 * 1048576;
    const start = performance.now();
    for (let done = 0; done < total; done += cipher.piece_size)
        cipher.translate(cipher.piece_size);
    console.log(`cipher alone in node, ${form} module: ${(total / 1e6 / ((performance.now() - start) / 1000)).toFixed(0)} MB/s`);
    cipher.forget();
}

const digest = (path) => new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    createReadStream(path).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject);
});

const timed = (work) => {
    const start = performance.now();
    work();
    return (performance.now() - start) / 1000;
};
const median = (times) => [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)];
const seconds = (times) => `median ${median(times).toFixed(2)} s (${[...times].sort((a, b) => a - b).map((s) => s.toFixed(2)).join(', ')})`;

const dir = mkdtempSync(join(tmpdir(), 'xlat-speed-'));
// The peers' own origin, so that the page's service worker is not theirs.
const peer_dir = join(dir, 'peer');
cpSync(join(dirname(fileURLToPath(import.meta.url)), 'peer'), peer_dir, { recursive: true });

const server = await serve(site);
const peer_server = await serve(peer_dir);
const browser = await launch(options.chromium);
const picker = `window.showDirectoryPicker = async () =>
    (await navigator.storage.getDirectory()).getDirectoryHandle('picked', { create: true });`;
const no_service_worker = `Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined });`;

async function open_peer() {
    const peer = await open_page(browser, 'about:blank');
    await peer.load(`${peer_server.origin}/`);
    await peer.wait_for('navigator.serviceWorker.controller !== null');
    return peer;
}

async function download_seconds(start_it) {
    const known = new Set(browser.started.keys());
    const start = performance.now();
    await start_it();
    const download = await next_download(browser, known, 600);
    const taken = (performance.now() - start) / 1000;
    if (statSync(download.path).size !== bytes)
        throw new Error(`${download.name}: ${statSync(download.path).size} bytes`);
    rmSync(download.path);
    return taken;
}

async function large_file() {
    // In the peers' folder, so that their server serves it for the plain download.
    const input = join(peer_dir, 'large.bin');
    const fd = openSync(input, 'w');
    const chunk = randomFillSync(new Uint8Array(1048576));
    for (let i = 0; i < mib; ++i)
        writeSync(fd, chunk);
    closeSync(fd);

    const page = await open_page(browser, 'about:blank', { before_load: picker + (options.blob ? no_service_worker : '') });
    await page.load(`${server.origin}/`);
    if (!options.blob)
        await page.wait_for('navigator.serviceWorker.controller !== null');
    const peer = await open_peer();
    const times = { page: [], stream: [], plain: [], dd: [], xlat: [] };
    for (let i = 0; i < runs; ++i) {
        await page.send('Page.bringToFront');
        await page.type_into('Key', 'Secret7');
        await page.pick('Files', [input]);
        const known = new Set(browser.started.keys());
        const start = performance.now();
        await page.click('Translate');
        await page.wait_for(`document.getElementById('outcome').textContent`, 600);
        const handed = (performance.now() - start) / 1000;
        if (!(await page.text('outcome')).startsWith('Downloaded'))
            throw new Error(`${await page.text('report')}${await page.text('outcome')}`);
        const download = await next_download(browser, known, 600);
        times.page.push((performance.now() - start) / 1000);
        console.log(`  run ${i + 1}: translated after ${handed.toFixed(2)} s, downloaded after ${times.page.at(-1).toFixed(2)} s`);

        await peer.send('Page.bringToFront');
        times.stream.push(await download_seconds(() => peer.evaluate(`stream_download(${bytes})`)));
        times.plain.push(await download_seconds(() => peer.evaluate(`plain_download('large.bin')`)));
        const copy = join(dir, 'copy.bin');
        times.dd.push(timed(() => execFileSync('dd', [`if=${input}`, `of=${copy}`, 'bs=1M'], { stdio: 'ignore' })));
        rmSync(copy);
        if (options.xlat) {
            const native = join(dir, 'native');
            mkdirSync(native);
            copyFileSync(input, join(native, 'large.bin'));
            times.xlat.push(timed(() => execFileSync(options.xlat, [`${native}/*`, 'Secret7'], { stdio: 'ignore' })));
            if (i === 0 && await digest(download.path) !== await digest(join(native, 'large.bin')))
                throw new Error('the download differs from the native bytes');
            rmSync(native, { recursive: true });
        }
        rmSync(download.path);
    }
    if (options.xlat)
        console.log('  the first download holds the native bytes');
    console.log(`download path (${options.blob ? 'a blob made whole' : 'streamed'}), ${mib} MiB file: ${summary(times.page)}`);
    console.log(`  the browser's own streamed download of as many bytes in memory: ${summary(times.stream)}`);
    console.log(`  a plain download of the file from the server: ${summary(times.plain)}`);
    console.log(`  dd bs=1M over the file: ${summary(times.dd)}`);
    if (options.xlat)
        console.log(`  xlat over a copy, in place (its flush included): ${summary(times.xlat)}`);

    if (!options['download-only']) {
        // The same bytes into the private folder once; each run then translates
        // them in place (alternately to and back).
        await page.evaluate(`(async () => {
            const root = await navigator.storage.getDirectory();
            await root.removeEntry('picked', { recursive: true }).catch(() => {});
            const dir = await root.getDirectoryHandle('picked', { create: true });
            const w = await (await dir.getFileHandle('large.bin', { create: true })).createWritable();
            const piece = new Uint8Array(1048576);
            for (let i = 0; i < ${mib}; ++i)
                await w.write(crypto.getRandomValues(piece.subarray(0, 65536)) && piece);
            await w.close();
        })()`);
        const in_place_times = [];
        for (let i = 0; i < runs; ++i) {
            await page.type_into('Key', 'Secret7');
            const start = performance.now();
            await page.click('Choose a folder…');
            await page.wait_for(`document.getElementById('outcome').textContent`, 600);
            in_place_times.push((performance.now() - start) / 1000);
            if (!(await page.text('report')).startsWith('Translation completed'))
                throw new Error(await page.text('report'));
        }
        console.log(`in place on the origin-private file system, ${mib} MiB file: ${summary(in_place_times)}`);
        await page.evaluate(`navigator.storage.getDirectory().then((root) => root.removeEntry('picked', { recursive: true }))`);
    }
}

// count files of 1 KiB: the page, then the browser's own calls for the same
// picked files, then xlat over a copy, in turn.
async function many_files(count) {
    const folder = join(dir, 'many');
    mkdirSync(folder);
    const content = randomFillSync(new Uint8Array(count * 1024));
    const names = Array.from({ length: count }, (_, i) => `f${String(i).padStart(6, '0')}`);
    names.forEach((name, i) => writeFileSync(join(folder, name), content.subarray(i * 1024, (i + 1) * 1024)));
    const page = await open_page(browser, 'about:blank');
    const peer = await open_peer();
    const times = { page: [], sizes: [], reads: [], xlat: [] };
    for (let i = 0; i < runs; ++i) {
        // A tab in the background is given no picked files.
        await page.send('Page.bringToFront');
        await page.load(`${server.origin}/`);
        await page.wait_for('navigator.serviceWorker.controller !== null');
        await page.type_into('Key', 'Secret7');
        await page.pick('Folder', [folder]);
        await page.wait_for(`document.getElementById('chosen').textContent.includes('many')`);
        const known = new Set(browser.started.keys());
        const start = performance.now();
        await page.click('Translate');
        const download = await next_download(browser, known, 600);
        times.page.push((performance.now() - start) / 1000);

        await peer.send('Page.bringToFront');
        await peer.load(`${peer_server.origin}/`);
        await peer.pick('Folder', [folder]);
        await peer.wait_for(`document.getElementById('folder').files.length === ${count}`);
        const { sizes, reads } = await peer.evaluate('read_picked()');
        times.sizes.push(sizes);
        times.reads.push(reads);

        if (options.xlat) {
            const native = join(dir, 'native');
            cpSync(folder, native, { recursive: true });
            times.xlat.push(timed(() => execFileSync(options.xlat, [`${native}/*`, 'Secret7'], { stdio: 'ignore' })));
            if (i === 0) {
                const entries = read_zip(readFileSync(download.path));
                if (entries.length !== count || entries.some(([name, data]) => !data.equals(readFileSync(join(native, name)))))
                    throw new Error('the zip differs from the native bytes');
                console.log('  the first zip holds the native bytes');
            }
            rmSync(native, { recursive: true });
        }
        rmSync(download.path);
        console.log(`  run ${i + 1}: page ${times.page.at(-1).toFixed(2)} s; the browser's calls: sizes ${sizes.toFixed(2)} s,`
                    + ` reads ${reads.toFixed(2)} s${options.xlat ? `; xlat ${times.xlat.at(-1).toFixed(2)} s` : ''}`);
    }
    const together = times.sizes.map((s, i) => s + times.reads[i]);
    console.log(`${count} files of 1 KiB into one zip, the page: ${seconds(times.page)}`);
    console.log(`  the browser's own calls for the picked files, each size then each read: ${seconds(together)}`
                + ` (sizes ${seconds(times.sizes)}, reads ${seconds(times.reads)})`);
    if (options.xlat)
        console.log(`  xlat over a copy, in place: ${seconds(times.xlat)}`);
}

try {
    if (options.many)
        await many_files(Number(options.many));
    else
        await large_file();
} finally {
    await browser.close();
    server.close();
    peer_server.close();
    rmSync(dir, { recursive: true, force: true });
}
