// MB/s of the page's whole path in headless Chromium, for one large file:
// from the click on Translate with the file picked to the finished download
// (reading, translating and writing it out), and the same for the in-place
// route on the origin-private file system, from the click to the report.
// Also the cipher alone in node, each module, for scale.
//
//   node web/bench/speed.mjs --site build/web/site [--mib 512] [--runs 3]
//        [--xlat build/release/xlat] [--blob] [--download-only]
//
// With --xlat, the first download is checked against that xlat's bytes;
// --blob hides the service worker, so that downloads are blobs made whole.
import { execFileSync } from 'node:child_process';
import { copyFileSync, createReadStream, openSync, writeSync, closeSync, mkdirSync, readFileSync, rmSync, mkdtempSync } from 'node:fs';
import { createHash, randomFillSync } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { launch, next_download, open_page, serve } from '../tests/browser.mjs';
import { load_cipher, module_names } from '../page/cipher.js';

const options = parseArgs({ options: { site: { type: 'string' }, mib: { type: 'string', default: '512' },
                                       runs: { type: 'string', default: '3' }, chromium: { type: 'string' },
                                       xlat: { type: 'string' }, blob: { type: 'boolean' },
                                       'download-only': { type: 'boolean' } } }).values;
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

const dir = mkdtempSync(join(tmpdir(), 'xlat-speed-'));
const input = join(dir, 'large.bin');
const fd = openSync(input, 'w');
const chunk = randomFillSync(new Uint8Array(1048576));
for (let i = 0; i < mib; ++i)
    writeSync(fd, chunk);
closeSync(fd);

const server = await serve(site);
const browser = await launch(options.chromium);
const picker = `window.showDirectoryPicker = async () =>
    (await navigator.storage.getDirectory()).getDirectoryHandle('picked', { create: true });`;
const no_service_worker = `Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined });`;
const page = await open_page(browser, 'about:blank', { before_load: picker + (options.blob ? no_service_worker : '') });
try {
    await page.load(`${server.origin}/`);
    if (!options.blob)
        await page.wait_for('navigator.serviceWorker.controller !== null');
    const download_times = [];
    for (let i = 0; i < runs; ++i) {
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
        download_times.push((performance.now() - start) / 1000);
        console.log(`  run ${i + 1}: translated after ${handed.toFixed(2)} s, downloaded after ${download_times.at(-1).toFixed(2)} s`);
        if (i === 0 && options.xlat) {
            const native = join(dir, 'native');
            mkdirSync(native);
            copyFileSync(input, join(native, 'large.bin'));
            execFileSync(options.xlat, [`${native}/*`, 'Secret7']);
            if (await digest(download.path) !== await digest(join(native, 'large.bin')))
                throw new Error('the download differs from the native bytes');
            rmSync(native, { recursive: true });
            console.log('  the first download holds the native bytes');
        }
        rmSync(download.path);
    }
    console.log(`download path (${options.blob ? 'a blob made whole' : 'streamed'}), ${mib} MiB file: ${summary(download_times)}`);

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
} finally {
    await browser.close();
    server.close();
    rmSync(dir, { recursive: true, force: true });
}
