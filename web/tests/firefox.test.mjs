// The page in headless Firefox, over WebDriver BiDi, used as a person uses
// it: the key typed in the field labelled Key, files set in the Files input,
// a folder picked by clicking the Folder input, Translate clicked with the
// mouse, the download taken from Firefox's download folder; every byte
// compared with the native xlat over the same files.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { launch, next_download, next_ended, open_page } from './bidi.mjs';
import { serve } from './browser.mjs';
import { args, folders, read_zip, temporary_folder } from './common.mjs';

let server;
let browser;
let page;

before(async () => {
    server = await serve(args.site);
    browser = await launch(args.firefox);
    page = await open_page(browser);
    await page.load(`${server.origin}/`);
    // Downloads stream through the service worker once it controls the page.
    await page.wait_for('navigator.serviceWorker.controller !== null');
});

after(async () => {
    await browser?.close();
    server?.close();
});

// The key typed, the files or the folder picked, Translate clicked: the
// report, once the outcome is said.
async function translate(on, key, how, web, names) {
    await on.type_into('Key', key);
    const asked = how === 'Folder' ? await on.pick_folder('Folder', web) : await on.pick('Files', names.map((name) => join(web, name)));
    await on.click('Translate');
    await on.wait_for(`document.getElementById('outcome').textContent`);
    return { report: await on.text('report'), asked };
}

// What each run downloads, against the native xlat's files: one zip of the
// files in run order, or the one file under its own name. U+E000 sorts
// before U+1F600 in UTF-8 and after it in UTF-16; a folder's dot file and
// its subfolder's file are passed over, as by xlat 'FOLDER/*'; a backslash
// in a name is the name's own.
const runs = [
    { what: 'several files at the block edges, one streamed zip', how: 'Files', key: 'Secret7',
      sizes: { 'e0': 0, 'e1': 1, 'e16383': 16383, 'e16384': 16384, 'e16385': 16385, 'e81927': 5 * 16384 + 7 },
      name: 'translated.zip', entries: ['e0', 'e1', 'e16383', 'e16384', 'e16385', 'e81927'] },
    { what: 'a folder: UTF-8 order, dot file and subfolder left out, a backslash name', how: 'Folder', key: 'Secrét',
      sizes: { 'b': 20000, '\u{1F600}': 40000, '\u{E000}': 3, 'é': 16384, 'back\\slash': 5000, '.hidden': 10, 'sub/inner': 100, 'sub/x\\y': 7 },
      name: 'picked.zip', entries: ['b', 'back\\slash', 'é', '\u{E000}', '\u{1F600}'] },
    { what: 'one file of 3 MiB under its own name', how: 'Files', key: 'K3y-0ne',
      sizes: { 'long.bin': 3 * 1048576 + 5 }, name: 'long.bin' },
];

for (const { what, how, key, sizes, name, entries } of runs)
    test(`${how}: ${what}`, async (t) => {
        const [web, native, expected] = folders(t, sizes, key);
        const seen = new Set(browser.started.keys());
        const picked = Object.keys(sizes).filter((n) => !n.includes('/') && !n.startsWith('.'));
        const { report, asked } = await translate(page, key, how, web, picked);
        assert.equal(report, expected);
        const download = await next_download(browser, seen);
        assert.equal(download.name, name);
        assert.match(download.url, /\/download\/[0-9a-f-]+$/, 'streamed through the service worker');
        assert.equal(await page.text('outcome'), `Downloaded ${name}.`);
        const bytes = readFileSync(download.path);
        if (entries) {
            const zip = read_zip(bytes);
            assert.deepEqual(zip.map(([entry]) => entry), entries);
            for (const [entry, data] of zip)
                assert.ok(data.equals(readFileSync(join(native, entry))), entry);
        } else {
            assert.ok(bytes.equals(readFileSync(join(native, name))));
        }
        if (how === 'Folder') {
            assert.equal(asked.length, 1, 'Firefox asked once before the folder\'s files went to the page');
            assert.match(asked[0], /“picked”/);
        }
        assert.match(await page.text('form-name'), /SIMD/);
    });

test('a key of other than seven bytes is refused, and nothing downloads', async (t) => {
    const [web] = folders(t, { 'a': 10 }, 'Secret7');
    for (const [key, count] of [['Secret', 6], ['Secret7é', 9]]) {
        const seen = browser.started.size;
        const files = readdirSync(browser.downloads).length;
        const { report } = await translate(page, key, 'Files', web, ['a']);
        assert.equal(report, 'Invalid key.\n');
        assert.equal(await page.text('outcome'), `The key must be exactly 7 bytes of UTF-8; it is ${count}. Nothing was translated.`);
        await sleep(500);
        assert.equal(browser.started.size, seen, key);
        assert.equal(readdirSync(browser.downloads).length, files, key);
    }
});

// A run of a large file (sparse: no disk for it) in a tab of its own: the
// browser asks before the tab is closed, and the tab stays when told to;
// closed, its download ends failed. Firefox leaves an empty file under the
// download's name, and the bytes it had in a .part beside it.
// A file of 1 GiB of zeros that takes no room on the disk (sparse), so that
// a run takes long enough to be acted on.
function large_file(t) {
    const large = join(temporary_folder(t), 'large.bin');
    writeFileSync(large, '');
    truncateSync(large, 1024 * 1048576);
    return large;
}

test('a run asks before its tab is closed, and a download cut short by closing it ends failed', async (t) => {
    const large = large_file(t);
    const size = 1024 * 1048576;
    await browser.send('session.subscribe', { events: ['browsingContext.userPromptOpened'] });
    const asked = [];
    t.after(browser.on('browsingContext.userPromptOpened', (p) => {
        asked.push(p.type);
        browser.send('browsingContext.handleUserPrompt', { context: p.context, accept: false }).catch(() => {});
    }));
    const other = await open_page(browser);
    t.after(() => other.close().catch(() => {}));
    await other.load(`${server.origin}/`);
    await other.wait_for('navigator.serviceWorker.controller !== null');
    await other.type_into('Key', 'Secret7');
    await other.pick('Files', [large]);
    const seen = new Set(browser.started.keys());
    await other.click('Translate');
    await other.wait_for(`document.getElementById('run-progress').value > 0`);
    await browser.send('browsingContext.close', { context: other.context, promptUnload: true });
    assert.deepEqual(asked, ['beforeunload']);
    const done = await other.evaluate(`document.getElementById('run-progress').value`);
    assert.ok(done > 0 && done < size, `the tab stayed, its run going (${done} bytes)`);
    await other.close();
    const download = await next_ended(browser, seen, 20);
    assert.equal(download.status, 'canceled');
    assert.equal(download.name, 'large.bin');
});

// Cancelled in Firefox's list of downloads, as a person cancels it there:
// the run stops, and says so.
test('a download cancelled in the browser is said to be, and the run stops', async (t) => {
    const [web] = folders(t, { 'a': 300 }, 'Secret7');
    await page.type_into('Key', 'Secret7');
    await page.pick('Files', [join(web, 'a'), large_file(t)]);
    const seen = new Set(browser.started.keys());
    await page.click('Translate');
    await page.wait_for(`document.getElementById('run-progress').value > 300`);
    await browser.cancel_downloads();
    await page.wait_for(`document.getElementById('outcome').textContent`);
    assert.equal(await page.text('report'), 'Translation completed (a).\nUnable to write file.\n');
    assert.match(await page.text('outcome'), /cancelled in the browser/);
    assert.equal((await next_ended(browser, seen, 10)).status, 'canceled');
});

// A fresh origin (another port): its first visit, then its server gone and
// the HTTP cache bypassed, so that only the service worker's files are
// there for the page, its worker and the modules.
test('after one visit the page works offline', async (t) => {
    const own = await serve(args.site);
    t.after(() => own.close());
    const other = await open_page(browser);
    t.after(() => other.close().catch(() => {}));
    await other.load(`${own.origin}/`);
    await other.wait_for('navigator.serviceWorker.controller !== null');
    await other.wait_for(`caches.open('xlat-page-1').then((c) => c.keys()).then((k) => k.length === 14)`);
    own.close();
    await browser.send('network.setCacheBehavior', { cacheBehavior: 'bypass', contexts: [other.context] });
    const asked = own.requests.length;
    await other.load(`${own.origin}/`);
    assert.equal(own.requests.length, asked, 'nothing reached the server');
    const sizes = { 'a': 70000, 'b': 5 };
    const [web, native, expected] = folders(t, sizes, 'Secret7');
    const seen = new Set(browser.started.keys());
    assert.equal((await translate(other, 'Secret7', 'Files', web, ['a', 'b'])).report, expected);
    const download = await next_download(browser, seen);
    const zip = read_zip(readFileSync(download.path));
    assert.deepEqual(zip.map(([entry]) => entry), ['a', 'b']);
    for (const [entry, data] of zip)
        assert.ok(data.equals(readFileSync(join(native, entry))), entry);
});

// A file gone since it was picked: the run stops there, and the download
// begun is cut short, which Firefox must end as failed, not as a whole
// file nor in progress for ever. Firefox 153 leaves a service worker's
// stream that fails before the download has taken a byte in progress for
// ever (and then opens no new tab), which a run that fails in its first MiB
// did once the page's worker had run before: the page's service worker now
// holds such a failure back until the download has its bytes. Last, so that
// should it come back, nothing comes after them.
const deleted = [
    [{ 'a': 300, 'b': 5000, 'c': 20 }, 'Translation completed (a).\nUnable to read file.\n'],
    [{ 'b': 0, 'c': 20 }, 'Unable to read file.\n'],
    [{ 'b': 5000 }, 'Unable to read file.\n'],  // one file: its download has not a byte
];
for (const [sizes, report] of deleted)
    test(`a picked file deleted before Translate cannot be read, and the download ends failed (${Object.keys(sizes)})`, async (t) => {
        const [web] = folders(t, sizes, 'Secret7');
        await page.type_into('Key', 'Secret7');
        await page.pick('Files', Object.keys(sizes).map((name) => join(web, name)));
        rmSync(join(web, 'b'));
        const seen = new Set(browser.started.keys());
        await page.click('Translate');
        await page.wait_for(`document.getElementById('outcome').textContent`);
        assert.equal(await page.text('report'), report);
        assert.match(await page.text('outcome'), /^The run stopped: the download was cut short/);
        // Chromium ends such a download within milliseconds.
        assert.equal((await next_ended(browser, seen, 3)).status, 'canceled');
    });
