// The page in headless Chromium, used as a person uses it: the key typed in
// the field labelled Key, files and a folder picked in their inputs, the
// Translate button clicked, downloads captured; every byte compared with the
// native xlat over the same files. The in-place route runs on the origin-
// private file system, since the folder picker cannot be driven headless:
// the test hands the page that folder where the picker would.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { launch, next_download, next_ended, open_page, serve } from './browser.mjs';
import { args, folders, pattern_bytes, read_zip, sha256, temporary_folder } from './common.mjs';

let server;
let browser;
let page;
let seen = new Set();  // downloads begun before the last click

// The in-place route's folder: a folder of the origin-private file system.
const picker = `window.showDirectoryPicker = async () =>
    (await navigator.storage.getDirectory()).getDirectoryHandle('picked', { create: true });`;

before(async () => {
    server = await serve(args.site);
    browser = await launch(args.chromium);
    page = await open_page(browser, 'about:blank', { before_load: picker });
    await page.load(`${server.origin}/`);
    // Downloads stream through the service worker once it controls the page.
    await page.wait_for('navigator.serviceWorker.controller !== null');
});

after(async () => {
    await browser?.close();
    server?.close();
});

async function translate(key, label, paths, on = page) {
    await on.type_into('Key', key);
    if (label)
        await on.pick(label, paths);
    seen = new Set(browser.started.keys());
    await on.click('Translate');
    await on.wait_for(`document.getElementById('outcome').textContent`);
    return on.text('report');
}

// A zip of the files in run order, against the native xlat's files.
async function expect_zip(name, native, names) {
    const download = await next_download(browser, seen);
    assert.equal(download.name, name);
    const entries = read_zip(readFileSync(download.path));
    assert.deepEqual(entries.map(([entry]) => entry), names);
    for (const [entry, bytes] of entries)
        assert.ok(bytes.equals(readFileSync(join(native, entry))), entry);
}

test('several files at the block edges download as one zip of the native bytes', async (t) => {
    const sizes = { 'e0': 0, 'e1': 1, 'e16383': 16383, 'e16384': 16384, 'e16385': 16385, 'e81927': 5 * 16384 + 7 };
    const [web, native, report] = folders(t, sizes, 'Secret7');
    const lines = await translate('Secret7', 'Files', Object.keys(sizes).map((name) => join(web, name)));
    assert.equal(lines, report);
    await expect_zip('translated.zip', native, Object.keys(sizes));
    assert.ok(page.requests.some((url) => url.includes('/download/')), 'streamed through the service worker');
});

// The page's two fallbacks at once: a browser without service workers gets a
// blob made whole first, one without wasm SIMD the compact module.
test('without a service worker or wasm SIMD: a blob, from the compact module', async (t) => {
    const hidden = `Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined });`;
    const other = await open_page(browser, 'about:blank', { before_load: hidden, in_worker: 'WebAssembly.validate = () => false' });
    t.after(() => other.close());
    await other.load(`${server.origin}/`);
    const sizes = { 'p': 16384 * 3 + 1, 'q': 70000 };
    const [web, native, report] = folders(t, sizes, 'B10b-it');
    assert.equal(await translate('B10b-it', 'Files', Object.keys(sizes).map((name) => join(web, name)), other), report);
    await expect_zip('translated.zip', native, Object.keys(sizes));
    assert.ok(!other.requests.some((url) => url.includes('/download/')));
    assert.equal(await other.text('form-name'), 'WebAssembly, without SIMD');
    assert.ok(other.requests.some((url) => url.endsWith('/xlat_compact.wasm')));
});

// U+E000 sorts before U+1F600 in UTF-8 and after it in UTF-16; the run passes
// over the dot file and the subfolder's file, as xlat 'FOLDER/*' does.
test('a folder: names in UTF-8 order, hidden and nested files left out', async (t) => {
    const sizes = { 'b': 20000, '\u{1F600}': 40000, '\u{E000}': 3, 'é': 16384, '.hidden': 10, 'sub/inner': 100 };
    const [web, native, report] = folders(t, sizes, 'Secrét');
    const lines = await translate('Secrét', 'Folder', [web]);
    assert.equal(lines, report);
    assert.deepEqual(lines.trim().split('\n').map((l) => l.slice(23, -2)), ['b', 'é', '\u{E000}', '\u{1F600}']);
    await expect_zip('picked.zip', native, ['b', 'é', '\u{E000}', '\u{1F600}']);
    assert.match(await page.text('form-name'), /SIMD/);
});

// Chromium gives a folder's file named back\slash the path picked/back/slash,
// as if it were in a subfolder back; it is a file of the folder.
test('a folder: a name holding a backslash is the folder\'s own file', async (t) => {
    const sizes = { 'a': 300, 'back\\slash': 5000, 'back': 10, 'c': 20000, 'sub/inner': 100, 'sub/x\\y': 7 };
    const [web, native, report] = folders(t, sizes, 'Secret7');
    assert.match(report, /\(back\\slash\)/);
    assert.equal(await translate('Secret7', 'Folder', [web]), report);
    await expect_zip('picked.zip', native, ['a', 'back', 'back\\slash', 'c']);
});

// A file gone since it was picked reads as empty in Chromium; the run stops
// there, and the download begun is cut short.
test('a picked file deleted before Translate cannot be read', async (t) => {
    for (const [sizes, expected] of [[{ 'a': 300, 'b': 5000, 'c': 20 }, 'Translation completed (a).\nUnable to read file.\n'],
                                     [{ 'b': 0, 'c': 20 }, 'Unable to read file.\n']]) {
        const [web] = folders(t, sizes, 'Secret7');
        await page.type_into('Key', 'Secret7');
        await page.pick('Files', Object.keys(sizes).map((name) => join(web, name)));
        rmSync(join(web, 'b'));
        seen = new Set(browser.started.keys());
        await page.click('Translate');
        await page.wait_for(`document.getElementById('outcome').textContent`);
        assert.equal(await page.text('report'), expected);
        const download = await next_ended(browser, seen);
        assert.equal(download.state, 'canceled');
    }
});

// RFC 8187 leaves of a name only its attr-char unencoded: ' ( ) * must be,
// though encodeURIComponent leaves them, with the rest of its own. Chromium
// itself gives '*' as '_' in a download's name, as it does on any site.
test('names holding what encodeURIComponent leaves alone keep them on the streamed route', async (t) => {
    const name = "Anna's (notes)*-_.!~ AZaz09.txt";
    for (const [label, sizes, picked, expected] of [
        ['Files', { [name]: 300 }, (web) => [join(web, name)], name.replace('*', '_')],
        ['Folder', { 'top': 1, "Anna's photos (2)*!~/a": 10, "Anna's photos (2)*!~/b": 20 }, (web) => [join(web, "Anna's photos (2)*!~")],
         "Anna's photos (2)_!~.zip"]]) {
        const [web, native] = folders(t, sizes, 'Secret7');
        await translate('Secret7', label, picked(web));
        const download = await next_download(browser, seen);
        assert.equal(download.name, expected);
        if (label === 'Files')
            assert.ok(readFileSync(download.path).equals(readFileSync(join(native, name))));
    }
    assert.ok(page.requests.some((url) => url.includes('/download/')), 'streamed through the service worker');
});

// The worker's reads of the picked files: those of the files named held for
// ever (a slice is known by the file it was cut from), or each read slowed
// and one at a time, as from a slow disk.
const reads_held_for = (names) => `{ const held = ${JSON.stringify(names)};
    const slice = Blob.prototype.slice;
    Blob.prototype.slice = function (...range) { const part = slice.apply(this, range); part.from = this.name ?? this.from; return part; };
    const read = Blob.prototype.arrayBuffer;
    Blob.prototype.arrayBuffer = function () { return held.includes(this.name ?? this.from) ? new Promise(() => {}) : read.call(this); }; }`;
const reads_slowed = `{ const read = Blob.prototype.arrayBuffer; let last = Promise.resolve();
    Blob.prototype.arrayBuffer = function () {
        const bytes = last.then(() => new Promise((r) => setTimeout(r, 150))).then(() => read.call(this));
        last = bytes.catch(() => {});
        return bytes;
    }; }`;

async function open_with(t, in_worker) {
    const other = await open_page(browser, 'about:blank', { before_load: picker, in_worker });
    t.after(() => other.close().catch(() => {}));
    await other.load(`${server.origin}/`);
    await other.wait_for('navigator.serviceWorker.controller !== null');
    // In front, as the tab a person watches: a tab behind draws no frames.
    await other.send('Page.bringToFront');
    return other;
}

async function started_download(known) {
    for (let i = 0; i < 200; ++i) {
        const guid = [...browser.started.keys()].find((g) => !known.has(g));
        if (guid)
            return guid;
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error('no download began');
}

// A dialog the page opens (beforeunload's), answered.
function answer_dialogs(on, accept) {
    const asked = [];
    browser.cdp.on('Page.javascriptDialogOpening', (p, from) => {
        asked.push(p.type);
        on.send('Page.handleJavaScriptDialog', { accept: accept() }).catch(() => {});
    });
    return asked;
}

test('a run asks before its page is left, and a download cut short by closing the tab ends failed', async (t) => {
    const other = await open_with(t, reads_held_for(['b', 'c']));
    let leave = false;
    const asked = answer_dialogs(other, () => leave);
    const sizes = { 'a': 300, 'b': 400, 'c': 500 };
    const [web] = folders(t, sizes, 'Secret7');
    await other.type_into('Key', 'Secret7');
    await other.pick('Files', Object.keys(sizes).map((name) => join(web, name)));
    const known = new Set(browser.started.keys());
    await other.click('Translate');
    await started_download(known);
    await other.wait_for(`document.getElementById('report').textContent === 'Translation completed (a).\\n'`);
    await other.send('Page.reload').catch(() => {});
    await other.wait_for(`document.getElementById('report').textContent !== ''`);
    assert.deepEqual(asked, ['beforeunload'], 'asked, and the page stayed');
    leave = true;
    await other.close();
    const download = await next_ended(browser, known, 20);
    assert.equal(download.state, 'canceled');
});

test('a download cancelled in the browser is said to be, and the run stops', async (t) => {
    const other = await open_with(t, reads_slowed);
    const sizes = Object.fromEntries([...'abcdefghij'].map((name) => [name, 1000]));
    const [web] = folders(t, sizes, 'Secret7');
    await other.type_into('Key', 'Secret7');
    await other.pick('Files', Object.keys(sizes).map((name) => join(web, name)));
    const known = new Set(browser.started.keys());
    await other.click('Translate');
    const guid = await started_download(known);
    await other.wait_for(`document.getElementById('report').textContent.includes('(b)')`);
    await browser.cdp.send('Browser.cancelDownload', { guid });
    await other.wait_for(`document.getElementById('outcome').textContent`);
    assert.match(await other.text('report'), /^(Translation completed \(.\)\.\n)+Unable to write file\.\n$/);
    assert.match(await other.text('outcome'), /cancelled in the browser/);
});

// The page closed during an in-place run: the page opened next says so, and
// offers the report the run had said.
test('an in-place run cut short leaves its report, offered when the page opens again', async (t) => {
    await page.evaluate(`(async () => {
        const root = await navigator.storage.getDirectory();
        await root.removeEntry('picked', { recursive: true }).catch(() => {});
        const dir = await root.getDirectoryHandle('picked', { create: true });
        for (const name of ['a', 'b', 'c']) {
            const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
            await w.write(new Uint8Array(5000).fill(7));
            await w.close();
        }
    })()`);
    const other = await open_with(t, reads_held_for(['b', 'c']));
    answer_dialogs(other, () => true);
    await other.type_into('Key', 'Secret7');
    await other.click('Choose a folder…');
    await other.wait_for(`document.getElementById('report').textContent === 'Translation completed (a).\\n'`);
    await other.close();
    const again = await open_with(t, '');
    const notice = await again.wait_for(`!document.getElementById('last-run').hidden && document.getElementById('last-run').textContent`);
    assert.match(notice, /in place in the folder picked .*did not end.*\(1 lines\)/s);
    seen = new Set(browser.started.keys());
    await again.click("Save that run's report");
    const download = await next_download(browser, seen);
    assert.equal(readFileSync(download.path, 'utf8'), 'Translation completed (a).\n');
    await again.click('Dismiss');
    await again.load(`${server.origin}/`);
    assert.equal(await again.evaluate(`document.getElementById('last-run').hidden`), true);
});

test('one file of 8 MiB downloads under its own name with the native bytes', async (t) => {
    const [web, native, report] = folders(t, { 'long.bin': 8 * 1048576 + 5 }, 'K3y-0ne');
    assert.equal(await translate('K3y-0ne', 'Files', [join(web, 'long.bin')]), report);
    const download = await next_download(browser, seen);
    assert.equal(download.name, 'long.bin');
    assert.ok(readFileSync(download.path).equals(readFileSync(join(native, 'long.bin'))));
    assert.equal(await page.evaluate(`document.getElementById('run-progress').value`), 8 * 1048576 + 5);
});

test('a key of other than seven bytes is refused, and nothing downloads', async (t) => {
    const [web] = folders(t, { 'a': 10 }, 'Secret7');
    for (const [key, count] of [['Secret', 6], ['Secret7é', 9]]) {
        const started = browser.started.size;
        assert.equal(await translate(key, 'Files', [join(web, 'a')]), 'Invalid key.\n');
        assert.equal(await page.text('key-count'), `${count} of 7 bytes`);
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.equal(browser.started.size, started);
    }
});

// The picked folder made afresh on the origin-private file system, with files
// of these sizes holding pattern_bytes(size, i) for the ith; then the script
// then, which finds the folder in dir.
function fill_picked(sizes, then) {
    return page.evaluate(`(async () => {
        const root = await navigator.storage.getDirectory();
        await root.removeEntry('picked', { recursive: true }).catch(() => {});
        const dir = await root.getDirectoryHandle('picked', { create: true });
        const sizes = ${JSON.stringify(Object.values(sizes))};
        const names = ${JSON.stringify(Object.keys(sizes))};
        for (let i = 0; i < names.length; ++i) {
            const w = await (await dir.getFileHandle(names[i], { create: true })).createWritable();
            await w.write(new Uint8Array(sizes[i]).map((_, k) => (k + i) % 251));
            await w.close();
        }
        ${then}
    })()`);
}

test('in place on the origin-private file system, and back', async (t) => {
    const sizes = { 'x1': 16385, '\u{1F600}': 2, '\u{E000}': 300000, 'z': 0 };
    const [, native, report] = folders(t, sizes, 'InPl@ce');
    // Written into the folder the page is handed for the picker's.
    await fill_picked(sizes, `await dir.getDirectoryHandle('sub', { create: true });`);
    const digests = `(async () => {
        const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('picked');
        const out = {};
        for await (const [name, h] of dir.entries())
            if (h.kind === 'file') {
                const hash = await crypto.subtle.digest('SHA-256', await (await h.getFile()).arrayBuffer());
                out[name] = [...new Uint8Array(hash)].map((b) => b.toString(16).padStart(2, '0')).join('');
            }
        return out;
    })()`;
    for (const [expected, what] of [[report, 'translated'], [report, 'restored']]) {
        await page.type_into('Key', 'InPl@ce');
        await page.click('Choose a folder…');
        await page.wait_for(`document.getElementById('outcome').textContent`);
        assert.equal(await page.text('report'), expected, what);
        assert.equal(await page.text('outcome'), 'The folder was translated in place.');
        const now = await page.evaluate(digests);
        Object.keys(sizes).forEach((name, i) => assert.equal(now[name], sha256(what === 'translated'
            ? readFileSync(join(native, name)) : pattern_bytes(sizes[name], i)), `${what}: ${name}`));
        assert.deepEqual(Object.keys(now).sort(), Object.keys(sizes).sort(), 'no file left behind');
    }
});

// Another writer's exclusive hold on the second file: the run stops there,
// the first file translated, the second and third as they were.
test('in place, a file that cannot be opened stops the run', async (t) => {
    const sizes = { 'a': 20000, 'b': 30000, 'c': 40000 };
    const [, native] = folders(t, sizes, 'Secret7');
    await fill_picked(sizes,
        `window.held = await (await dir.getFileHandle('b')).createWritable({ mode: 'exclusive', keepExistingData: true });`);
    await page.type_into('Key', 'Secret7');
    await page.click('Choose a folder…');
    await page.wait_for(`document.getElementById('outcome').textContent`);
    assert.equal(await page.text('report'), 'Translation completed (a).\nUnable to open file.\n');
    await page.evaluate('held.abort()');
    const now = await page.evaluate(`(async () => {
        const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('picked');
        const out = {};
        for (const name of ['a', 'b', 'c']) {
            const hash = await crypto.subtle.digest('SHA-256', await (await (await dir.getFileHandle(name)).getFile()).arrayBuffer());
            out[name] = [...new Uint8Array(hash)].map((b) => b.toString(16).padStart(2, '0')).join('');
        }
        return out;
    })()`);
    assert.deepEqual(now, { a: sha256(readFileSync(join(native, 'a'))), b: sha256(pattern_bytes(30000, 1)),
                            c: sha256(pattern_bytes(40000, 2)) });
});

// Dropped on the page as a person drags them from a file manager.
async function drop(on, paths) {
    const data = { items: [], files: paths, dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop'])
        await on.send('Input.dispatchDragEvent', { type, x: 300, y: 500, data });
}

test('files or a folder dropped on the page are translated as picked ones', async (t) => {
    const sizes = { 'd1': 16385, 'd2': 3, '.dot': 4, 'sub/inner': 5 };
    const [web, native, report] = folders(t, sizes, 'Secret7');
    await drop(page, [web]);
    await page.wait_for(`document.getElementById('chosen').textContent.includes('picked')`);
    assert.equal(await translate('Secret7', null, null), report);
    await expect_zip('picked.zip', native, ['d1', 'd2']);
    await drop(page, ['d1', 'd2'].map((name) => join(web, name)));
    await page.wait_for(`document.getElementById('chosen').textContent === '2 files (dropped).'`);
    assert.equal(await translate('Secret7', null, null), report);
    await expect_zip('translated.zip', native, ['d1', 'd2']);
    await drop(page, [join(web, 'd1'), join(web, 'sub')]);
    await page.wait_for(`document.getElementById('outcome').textContent.startsWith('Drop one folder alone')`);
});

test('dark mode follows the system\'s', async (t) => {
    const background = `getComputedStyle(document.body).backgroundColor`;
    t.after(() => page.send('Emulation.setEmulatedMedia', { features: [] }));
    await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'light' }] });
    assert.equal(await page.evaluate(background), 'rgb(250, 250, 250)');
    await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'dark' }] });
    assert.equal(await page.evaluate(background), 'rgb(22, 24, 25)');
});

// Cancel stops at a file's edge: the file in hand finished, the zip ended
// with the files done, every one of them the native bytes.
test('a run shows its rate and time left, and Cancel stops it at a file\'s edge', async (t) => {
    const other = await open_with(t, reads_slowed);
    const names = [...'abcdefghij'];
    const [web, native] = folders(t, Object.fromEntries(names.map((name) => [name, 3000])), 'Secret7');
    await other.type_into('Key', 'Secret7');
    await other.pick('Files', names.map((name) => join(web, name)));
    seen = new Set(browser.started.keys());
    await other.click('Translate');
    await other.wait_for(`document.getElementById('report').textContent.includes('(b)')`);
    assert.match(await other.text('run-status'), /^file \d+ of 10: \w {2}\d+ done {2}[\d.]+ of 0\.03 MiB {2}[\d.]+ MiB\/s {2}(\d+:\d\d|--:--) left/);
    await other.click('Cancel');
    await other.wait_for(`document.getElementById('outcome').textContent`);
    const lines = (await other.text('report')).split('\n').slice(0, -1);
    assert.equal(lines.at(-1), 'Translation interrupted.');
    const done = lines.slice(0, -1).map((line) => line.slice(23, -2));
    assert.deepEqual(done, names.slice(0, done.length));
    assert.ok(done.length >= 2 && done.length < 10, `${done.length} files done`);
    assert.match(await other.text('outcome'), /^Cancelled: the files reported above were translated and downloaded in translated\.zip/);
    await expect_zip('translated.zip', native, done);
});

// What a screen reader hears and where the keyboard is: the outcome is a
// live region and gets the focus; the report is not live.
test('a keyboard-only run ends with the focus on its outcome, a live region', async (t) => {
    const other = await open_with(t, '');
    const [web, , report] = folders(t, { 'k': 10 }, 'Secret7');
    await other.pick('Files', [join(web, 'k')]);
    await other.type_into('Key', 'Secret7');
    seen = new Set(browser.started.keys());
    for (const type of ['keyDown', 'keyUp'])
        await other.send('Input.dispatchKeyEvent', { type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: type === 'keyDown' ? '\r' : undefined });
    await other.wait_for(`document.getElementById('outcome').textContent`);
    assert.equal(await other.text('report'), report);
    assert.equal(await other.evaluate('document.activeElement.id'), 'outcome');
    await next_download(browser, seen);
    const { nodes } = await other.send('Accessibility.getFullAXTree');
    const by_id = new Map(nodes.map((n) => [n.nodeId, n]));
    const is_live = (n) => n !== undefined && (n.properties?.some((p) => p.name === 'live' && p.value.value !== 'off')
                                               || is_live(by_id.get(n.parentId)));
    const outcome = nodes.find((n) => n.role?.value === 'status');
    assert.ok(outcome && is_live(outcome), 'the outcome is a live status');
    const texts = nodes.filter((n) => n.role?.value === 'StaticText');
    assert.ok(texts.some((n) => n.name.value.startsWith('Downloaded') && is_live(n)));
    const report_box = nodes.find((n) => n.role?.value === 'region' && n.name?.value === 'Report');
    assert.ok(report_box && !is_live(report_box), 'the report is a region named Report, not live');
    const lines = texts.filter((n) => n.name.value.startsWith('Translation completed'));
    assert.ok(lines.length > 0 && !lines.some(is_live), 'no report line is live');
    // A wrong key next: its report, and no label left of the run before.
    await other.type_into('Key', 'short');
    await other.click('Translate');
    await other.wait_for(`document.getElementById('outcome').textContent.startsWith('The key must be')`);
    assert.equal(await other.text('form-name'), '');
    assert.equal(await other.evaluate('document.activeElement.id'), 'outcome');
});

test('Translate with nothing picked says File not found. and what to do', async (t) => {
    const other = await open_with(t, '');
    await other.type_into('Key', 'Secret7');
    await other.click('Translate');
    await other.wait_for(`document.getElementById('outcome').textContent`);
    assert.equal(await other.text('report'), 'File not found.\n');
    assert.match(await other.text('outcome'), /^Nothing was picked: choose files or a folder/);
});

// No password field for the password manager to offer, and after a run an
// undo in the key field does not bring the key back.
test('the key field is no password field, and after a run undo does not bring the key back', async (t) => {
    const other = await open_with(t, '');
    const [web] = folders(t, { 'u': 10 }, 'Secret7');
    assert.equal(await other.evaluate(`document.querySelectorAll('input[type=password]').length`), 0);
    const undo = async () => {
        for (const type of ['rawKeyDown', 'keyUp'])
            await other.send('Input.dispatchKeyEvent', { type, key: 'z', code: 'KeyZ', windowsVirtualKeyCode: 90, modifiers: 2 });
    };
    const key_value = `document.getElementById('key').value`;
    // Undo in the field does work: typed, then undone.
    await other.type_into('Key', 'abc');
    await undo();
    assert.equal(await other.evaluate(key_value), '');
    await other.type_into('Key', 'Secret7');
    await other.pick('Files', [join(web, 'u')]);
    seen = new Set(browser.started.keys());
    await other.click('Translate');
    await other.wait_for(`document.getElementById('outcome').textContent`);
    await next_download(browser, seen);
    assert.equal(await other.evaluate(key_value), '');
    assert.equal(await other.text('key-count'), '0 of 7 bytes');
    await other.send('Runtime.evaluate', { expression: `document.getElementById('key').focus()` });
    await undo();
    await undo();
    assert.equal(await other.evaluate(key_value), '');
});

test('names with bidirectional controls show them as ?, as other control characters', async (t) => {
    const names = ['r\u202Eevo.txt', 'i\u2066so', 'm\u200Fark'];
    const [web] = folders(t, Object.fromEntries(names.map((name) => [name, 5])), 'Secret7');
    const lines = await translate('Secret7', 'Files', names.map((name) => join(web, name)));
    assert.equal(lines, 'Translation completed (i?so).\nTranslation completed (m?ark).\nTranslation completed (r?evo.txt).\n');
    await next_download(browser, seen);
});

// The page in a frame of another origin refuses to run; from
// the server script, the browser does not even show it there.
test('framed by another page, the page refuses to run, and web/serve.py forbids the frame', async (t) => {
    const script = join(dirname(fileURLToPath(import.meta.url)), '..', 'serve.py');
    const child = spawn('python3', [script, args.site, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => child.kill());
    const origin = await new Promise((resolve, reject) => {
        child.stdout.on('data', (d) => resolve(String(d).match(/at (http:\/\/\S+)\//)[1]));
        child.on('exit', reject);
    });
    const response = await fetch(`${origin}/`);
    assert.match(response.headers.get('content-security-policy'), /frame-ancestors 'none'/);
    assert.match(response.headers.get('content-security-policy'), /^default-src 'self'; script-src 'self' 'wasm-unsafe-eval';/);
    assert.equal((await fetch(`${origin}/xlat_simd.wasm`)).headers.get('content-type'), 'application/wasm');
    // Served by the script, the page runs as ever.
    const own = await open_page(browser, 'about:blank');
    t.after(() => own.close().catch(() => {}));
    await own.load(`${origin}/`);
    assert.equal(await own.evaluate(`document.getElementById('translate').disabled`), false);
    assert.equal(await own.evaluate(`document.getElementById('framed').hidden`), true);
    const look = `({ framed: document.getElementById('framed')?.hidden === false,
                     translate: document.getElementById('translate')?.disabled ?? null })`;
    // The framing page, served from another port: another origin.
    const framer_dir = temporary_folder(t);
    writeFileSync(join(framer_dir, 'index.html'), '<!DOCTYPE html><script src="frame.js"></script>');
    writeFileSync(join(framer_dir, 'frame.js'), `const f = document.createElement('iframe');
        f.src = decodeURIComponent(location.search.slice(1)) + '/'; f.width = 800; f.height = 600; document.documentElement.append(f);`);
    const framer = await serve(framer_dir);
    t.after(() => framer.close());
    for (const [where, refused] of [[server.origin, true], [origin, false]]) {
        // A frame of another origin is a target of its own, attached to the page's.
        const frames = [];
        browser.cdp.on('Target.attachedToTarget', (p) => p.targetInfo.type === 'iframe' && frames.push(p.sessionId));
        const framing = await open_page(browser, 'about:blank');
        t.after(() => framing.close().catch(() => {}));
        await framing.load(`${framer.origin}/?${encodeURIComponent(where)}`);
        await new Promise((resolve) => setTimeout(resolve, 1000));
        // The frame in the page's own process (same site), or in a target of its own.
        const contexts = [];
        const { frameTree } = await framing.send('Page.getFrameTree');
        for (const child of frameTree.childFrames ?? []) {
            const { executionContextId } = await framing.send('Page.createIsolatedWorld', { frameId: child.frame.id });
            contexts.push((expression) => framing.send('Runtime.evaluate', { expression, returnByValue: true, contextId: executionContextId }));
        }
        for (const session of frames)
            contexts.push((expression) => browser.cdp.send('Runtime.evaluate', { expression, returnByValue: true }, session));
        assert.equal(contexts.length, 1, 'one frame');
        const there = (await contexts[0](look)).result.value;
        assert.deepEqual(there, refused ? { framed: true, translate: true } : { framed: false, translate: null }, where);
    }
});

test('no request leaves the page\'s origin, and the policy is never broken', async () => {
    assert.ok(page.requests.some((url) => url.endsWith('/xlat_simd.wasm')), 'the worker\'s requests are watched');
    const foreign = page.requests.filter((url) => !url.startsWith(`${server.origin}/`) && !url.startsWith('blob:')
                                                  && !url.startsWith('data:') && url !== 'about:blank');
    assert.deepEqual(foreign, []);
    assert.deepEqual(await page.evaluate('csp_violations'), []);
    assert.equal(await page.evaluate(`document.getElementById('unserved').hidden`), true);
    const screenshot = await page.screenshot();
    if (args.keep)
        writeFileSync(args.keep, screenshot);
    assert.ok(screenshot.length > 1000);
});

// A fresh origin (another port): its first visit, then its server gone and
// the browser's HTTP cache bypassed, so that only the service worker's files
// are there for the page, its worker and the modules.
test('after one visit the page works offline, and can be installed', async (t) => {
    const own = await serve(args.site);
    t.after(() => own.close());
    const other = await open_page(browser, 'about:blank');
    t.after(() => other.close().catch(() => {}));
    await other.load(`${own.origin}/`);
    await other.wait_for('navigator.serviceWorker.controller !== null');
    await other.wait_for(`caches.open('xlat-page-1').then((c) => c.keys()).then((k) => k.length === 14)`);
    const manifest = await other.send('Page.getAppManifest');
    assert.deepEqual(manifest.errors, []);
    assert.equal(JSON.parse(manifest.data).name, 'xlat in the browser');
    own.close();
    await other.send('Network.setCacheDisabled', { cacheDisabled: true });
    await other.load(`${own.origin}/`);
    const sizes = { 'a': 70000, 'b': 5 };
    const [web, native, report] = folders(t, sizes, 'Secret7');
    assert.equal(await translate('Secret7', 'Files', Object.keys(sizes).map((name) => join(web, name)), other), report);
    await expect_zip('translated.zip', native, Object.keys(sizes));
});

test('opened from disk, the page says it must be served', async (t) => {
    const disk = await open_page(browser, 'about:blank');
    t.after(() => disk.close());
    await disk.load(`file://${args.site}/index.html`);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(await disk.evaluate(`document.getElementById('unserved').hidden`), false);
});
