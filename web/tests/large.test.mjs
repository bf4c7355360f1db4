// A large folder through the page, as a person picks it: 20,000 files of
// 1 KiB in the Folder input, translated into one streamed zip, every entry
// the native xlat's bytes over a copy, timed (beside that run's time, which
// it is far from: see docs/web.md) (XLAT_WEB_LARGE_COUNT
// sets another count); the page's main thread
// watched for long tasks from the click on (the Long Tasks API, read over
// the DevTools protocol), none longer than 100 ms. The pick's own task, in
// which Chromium makes the input's 20,000 File objects (some 200 ms here,
// none of it the page's script), is reported, not held against the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import { cpSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launch, next_download, open_page, serve } from './browser.mjs';
import { args, read_zip, temporary_folder } from './common.mjs';

const count = Number(process.env.XLAT_WEB_LARGE_COUNT ?? 20000);
let server;
let browser;

const watch_long_tasks = `window.long_tasks = [];
    new PerformanceObserver((list) => long_tasks.push(...list.getEntries().map((e) => [e.startTime, Math.round(e.duration)])))
        .observe({ type: 'longtask', buffered: true });`;

before(async () => {
    server = await serve(args.site);
    browser = await launch(args.chromium);
});

after(async () => {
    await browser?.close();
    server?.close();
});

function timed(work) {
    const start = performance.now();
    work();
    return (performance.now() - start) / 1000;
}

test(`${count} files of 1 KiB: the native bytes, a millisecond a file at most, no long task past 100 ms`, async (t) => {
    const root = temporary_folder(t);
    const web = join(root, 'web', 'many');
    mkdirSync(web, { recursive: true });
    const bytes = randomFillSync(new Uint8Array(count * 1024));
    const names = [];
    for (let i = 0; i < count; ++i) {
        names.push(`f${String(i).padStart(5, '0')}`);
        writeFileSync(join(web, names[i]), bytes.subarray(i * 1024, (i + 1) * 1024));
    }
    const native = join(root, 'native');
    cpSync(web, native, { recursive: true });
    const native_seconds = timed(() => execFileSync(args.xlat, [`${native}/*`, 'Secret7'], { stdio: 'ignore' }));

    const page = await open_page(browser, 'about:blank', { before_load: watch_long_tasks });
    await page.load(`${server.origin}/`);
    await page.wait_for('navigator.serviceWorker.controller !== null');
    await page.type_into('Key', 'Secret7');
    const pick_start = performance.now();
    await page.pick('Folder', [web]);
    await page.wait_for(`document.getElementById('chosen').textContent.includes('many')`);
    const pick_seconds = (performance.now() - pick_start) / 1000;
    await new Promise((resolve) => setTimeout(resolve, 200));
    const clicked = await page.evaluate('performance.now()');
    const seen = new Set(browser.started.keys());
    const start = performance.now();
    await page.click('Translate');
    const download = await next_download(browser, seen, 300);
    const page_seconds = (performance.now() - start) / 1000;
    await page.wait_for(`document.getElementById('outcome').textContent`);
    const tasks = await page.evaluate('long_tasks');
    const long_tasks = tasks.filter(([at]) => at >= clicked).map(([, duration]) => duration);
    const pick_tasks = tasks.filter(([at]) => at < clicked).map(([, duration]) => duration);
    const report = await page.evaluate(`document.getElementById('report-lines').children.length`);
    console.log(`# native ${native_seconds.toFixed(2)} s, page ${page_seconds.toFixed(2)} s (the pick ${pick_seconds.toFixed(2)} s);`
                + ` long tasks (ms) from the click: ${long_tasks.length ? long_tasks.join(' ') : 'none'},`
                + ` before it: ${pick_tasks.length ? pick_tasks.join(' ') : 'none'}; report lines drawn: ${report}`);

    assert.equal(download.name, 'many.zip');
    const entries = read_zip(readFileSync(download.path));
    assert.equal(entries.length, count);
    entries.forEach(([name, data], i) => {
        assert.equal(name, names[i]);
        assert.ok(data.equals(readFileSync(join(native, name))), name);
    });
    assert.equal(await page.text('outcome'), 'Downloaded many.zip.');
    assert.ok(report < 200, 'the report drawn only where seen');
    assert.ok(Math.max(0, ...long_tasks) <= 100, `long tasks: ${long_tasks.join(' ')} ms`);
    // Measured at 7.5 to 8.6 s here, against 0.6 to 3.7 s for the native
    // run as it has gone; the browser's own work for each picked file,
    // learning its size and reading it, is most of it (docs/web.md). The
    // bound is the page's own: a millisecond a file, where it was 1.2.
    assert.ok(page_seconds <= count / 1000, `${page_seconds.toFixed(2)} s (the native run's ${native_seconds.toFixed(2)} s)`);
});
