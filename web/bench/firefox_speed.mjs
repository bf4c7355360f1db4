// The page's whole path in headless Firefox (over WebDriver BiDi), from the
// click on Translate to the finished download: N files of 1 KiB picked with
// the Folder input into one streamed zip, and one large file picked with
// Files, streamed; each run beside xlat over a copy of the same files, in
// the same run, and the large file's beside Firefox's own streamed download
// of as many bytes in memory (web/bench/peer's service worker, on an origin
// of its own) and a plain download of the file from the server. The first
// download of each is checked against xlat's bytes.
//
//   node web/bench/firefox_speed.mjs --site build/web/site --xlat build/release/xlat
//        [--many 20000] [--mib 512] [--runs 3] [--firefox PATH]
//
// --many 0 or --mib 0 leaves that part out.
import { execFileSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { cpSync, createReadStream, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, closeSync, openSync, writeSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { launch, next_download, open_page } from '../tests/bidi.mjs';
import { serve } from '../tests/browser.mjs';
import { read_zip } from '../tests/zip_reader.mjs';

const options = parseArgs({ options: { site: { type: 'string' }, xlat: { type: 'string' }, firefox: { type: 'string' },
                                       many: { type: 'string', default: '20000' }, mib: { type: 'string', default: '512' },
                                       runs: { type: 'string', default: '3' } } }).values;
const site = resolve(options.site);
const xlat = resolve(options.xlat);
const count = Number(options.many);
const mib = Number(options.mib);
const runs = Number(options.runs);
const key = 'Secret7';

const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');
const timed = (work) => {
    const start = performance.now();
    work();
    return (performance.now() - start) / 1000;
};
const sorted = (times) => [...times].sort((a, b) => a - b);
const median = (times) => sorted(times)[Math.floor(times.length / 2)];
const list = (times) => sorted(times).map((s) => s.toFixed(2)).join(', ');
const digest = (path) => new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    createReadStream(path).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject);
});

const dir = mkdtempSync(join(tmpdir(), 'xlat-firefox-speed-'));
const server = await serve(site);
const peer_dir = join(dir, 'peer');
cpSync(join(dirname(fileURLToPath(import.meta.url)), 'peer'), peer_dir, { recursive: true });
const peer_server = await serve(peer_dir);
const browser = await launch(options.firefox);
console.log(`firefox: ${execFileSync(browser.binary, ['--version'], { encoding: 'utf8' }).trim()}; load ${load()}`);

// A tab of its own for each run, controlled by the service worker.
async function fresh_page() {
    const page = await open_page(browser);
    await page.load(`${server.origin}/`);
    await page.wait_for('navigator.serviceWorker.controller !== null');
    await page.type_into('Key', key);
    return page;
}

// The click on Translate to the download's end: [seconds, download].
async function translate(page) {
    const seen = new Set(browser.started.keys());
    const start = performance.now();
    await page.click('Translate');
    const download = await next_download(browser, seen, 600);
    const seconds = (performance.now() - start) / 1000;
    await page.wait_for(`document.getElementById('outcome').textContent`);
    const outcome = await page.text('outcome');
    if (!outcome.startsWith('Downloaded'))
        throw new Error(outcome);
    return [seconds, download];
}

try {
    if (count > 0) {
        const web = join(dir, 'many');
        mkdirSync(web);
        const bytes = randomFillSync(new Uint8Array(count * 1024));
        const names = [];
        for (let i = 0; i < count; ++i) {
            names.push(`f${String(i).padStart(5, '0')}`);
            writeFileSync(join(web, names[i]), bytes.subarray(i * 1024, (i + 1) * 1024));
        }
        const page_times = [];
        const native_times = [];
        const pick_times = [];
        for (let run = 0; run < runs; ++run) {
            const native = join(dir, 'many-native');
            rmSync(native, { recursive: true, force: true });
            cpSync(web, native, { recursive: true });
            native_times.push(timed(() => execFileSync(xlat, [`${native}/*`, key], { stdio: 'ignore' })));
            const page = await fresh_page();
            const pick_start = performance.now();
            await page.pick_folder('Folder', web);
            await page.wait_for(`document.getElementById('chosen').textContent.includes('many')`, 120);
            pick_times.push((performance.now() - pick_start) / 1000);
            const [seconds, download] = await translate(page);
            page_times.push(seconds);
            if (run === 0) {
                const entries = read_zip(readFileSync(download.path));
                if (entries.length !== count || entries.some(([name, data], i) => name !== names[i] || !data.equals(readFileSync(join(native, name)))))
                    throw new Error('the zip is not xlat\'s bytes');
            }
            rmSync(download.path);
            await page.close();
            console.log(`${count} files of 1 KiB, run ${run + 1}: page ${seconds.toFixed(2)} s (the pick ${pick_times.at(-1).toFixed(2)} s),`
                        + ` xlat ${native_times.at(-1).toFixed(2)} s; load ${load()}`);
        }
        console.log(`${count} files of 1 KiB through the Folder input, one streamed zip: page median ${median(page_times).toFixed(2)} s`
                    + ` (${list(page_times)}), xlat median ${median(native_times).toFixed(2)} s (${list(native_times)}),`
                    + ` ${(median(page_times) / median(native_times)).toFixed(1)} times; the pick ${list(pick_times)} s`);
        rmSync(web, { recursive: true, force: true });
        rmSync(join(dir, 'many-native'), { recursive: true, force: true });
    }
    if (mib > 0) {
        // In the peers' folder, so that their server serves it for the plain download.
        const big = join(peer_dir, 'big.bin');
        const fd = openSync(big, 'w');
        const chunk = new Uint8Array(16 * 1048576);
        for (let i = 0; i < mib / 16; ++i)
            writeSync(fd, randomFillSync(chunk));
        closeSync(fd);
        const bytes = mib * 1048576;
        const rate = (seconds) => (bytes / 1e6 / seconds).toFixed(0);
        const page_times = [];
        const native_times = [];
        const peer_times = { stream: [], plain: [] };
        const peer = await open_page(browser);
        await peer.load(`${peer_server.origin}/`);
        await peer.wait_for('navigator.serviceWorker.controller !== null');
        const download_seconds = async (start_it) => {
            const seen = new Set(browser.started.keys());
            const start = performance.now();
            await start_it();
            const download = await next_download(browser, seen, 600);
            const seconds = (performance.now() - start) / 1000;
            rmSync(download.path);
            return seconds;
        };
        let expected = null;
        for (let run = 0; run < runs; ++run) {
            const native = join(dir, 'big-native');
            rmSync(native, { recursive: true, force: true });
            mkdirSync(native);
            cpSync(big, join(native, 'big.bin'));
            native_times.push(timed(() => execFileSync(xlat, [`${native}/*`, key], { stdio: 'ignore' })));
            expected ??= await digest(join(native, 'big.bin'));
            const page = await fresh_page();
            await page.pick('Files', [big]);
            const [seconds, download] = await translate(page);
            page_times.push(seconds);
            if (run === 0 && (await digest(download.path)) !== expected)
                throw new Error('the download is not xlat\'s bytes');
            rmSync(download.path);
            await page.close();
            peer_times.stream.push(await download_seconds(() => peer.evaluate(`stream_download(${bytes})`)));
            peer_times.plain.push(await download_seconds(() => peer.evaluate(`plain_download('big.bin')`)));
            console.log(`${mib} MiB, run ${run + 1}: page ${seconds.toFixed(2)} s (${rate(seconds)} MB/s),`
                        + ` xlat ${native_times.at(-1).toFixed(2)} s (${rate(native_times.at(-1))} MB/s),`
                        + ` Firefox's own streamed download ${rate(peer_times.stream.at(-1))} MB/s, plain ${rate(peer_times.plain.at(-1))} MB/s;`
                        + ` load ${load()}`);
        }
        console.log(`${mib} MiB one file, streamed: page best ${rate(sorted(page_times)[0])} MB/s, median ${rate(median(page_times))} MB/s`
                    + ` (${list(page_times)} s); xlat over a copy median ${rate(median(native_times))} MB/s (${list(native_times)} s);`
                    + ` Firefox's own streamed download of bytes in memory median ${rate(median(peer_times.stream))} MB/s`
                    + ` (${list(peer_times.stream)} s), a plain download median ${rate(median(peer_times.plain))} MB/s (${list(peer_times.plain)} s)`);
    }
} finally {
    await browser.close();
    server.close();
    peer_server.close();
    rmSync(dir, { recursive: true, force: true });
}
