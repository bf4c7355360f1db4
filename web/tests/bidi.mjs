// Headless Firefox driven over WebDriver BiDi, for the page's Firefox tests
// and its Firefox benchmark: a fresh profile whose prefs send downloads to
// a folder of it without asking, the page's controls found by their labels,
// the key typed and the buttons clicked as input actions, files set with
// input.setFiles, a folder picked by clicking the Folder input (the test's
// file picker answering in the browser's own window), downloads followed by
// BiDi's download events.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { wait_until } from './browser.mjs';
import { open_websocket } from './websocket.mjs';

export function find_firefox(given) {
    if (given)
        return given;
    for (const name of ['firefox-esr', 'firefox'])
        try {
            return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
        } catch {}
    throw new Error('no firefox-esr or firefox on PATH');
}

// Downloads to the profile's folder, never a dialog, and none of the
// browser's own traffic (updates, telemetry, remote settings, safe
// browsing), which would be slow offline and is no part of the page.
function prefs(downloads) {
    const set = {
        'browser.download.dir': downloads,
        'browser.download.folderList': 2,
        'browser.download.useDownloadDir': true,
        'browser.download.always_ask_before_handling_new_types': false,
        'browser.download.start_downloads_in_tmp_dir': false,
        'browser.download.alwaysOpenPanel': false,
        'browser.download.panel.shown': true,
        'browser.download.manager.addToRecentDocs': false,
        'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream,application/zip,text/plain',
        'browser.shell.checkDefaultBrowser': false,
        'browser.startup.homepage_override.mstone': 'ignore',
        'browser.startup.page': 0,
        'browser.newtabpage.enabled': false,
        'browser.aboutwelcome.enabled': false,
        'browser.tabs.warnOnClose': false,
        'browser.sessionstore.resume_from_crash': false,
        'browser.safebrowsing.malware.enabled': false,
        'browser.safebrowsing.phishing.enabled': false,
        'browser.safebrowsing.downloads.enabled': false,
        'browser.safebrowsing.blockedURIs.enabled': false,
        'browser.safebrowsing.update.enabled': false,
        'browser.region.update.enabled': false,
        'browser.region.network.url': '',
        'browser.topsites.contile.enabled': false,
        'app.update.disabledForTesting': true,
        'app.update.auto': false,
        'app.normandy.enabled': false,
        'app.shield.optoutstudies.enabled': false,
        'datareporting.policy.dataSubmissionEnabled': false,
        'datareporting.healthreport.uploadEnabled': false,
        'toolkit.telemetry.enabled': false,
        'toolkit.telemetry.server': '',
        'extensions.update.enabled': false,
        'extensions.getAddons.cache.enabled': false,
        'extensions.blocklist.enabled': false,
        'services.settings.server': 'http://127.0.0.1:1/',
        'network.captive-portal-service.enabled': false,
        'network.connectivity-service.enabled': false,
        'network.dns.disablePrefetch': true,
        'network.prefetch-next': false,
        'dom.disable_beforeunload': false,
        'remote.prefs.recommended': true,
        'browser.backup.enabled': false,
        'browser.backup.scheduled.enabled': false,
    };
    return Object.entries(set).map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});\n`).join('');
}

class bidi {
    constructor(socket) {
        this.socket = socket;
        this.next = 1;
        this.waiting = new Map();
        this.listeners = [];
        socket.addEventListener('message', ({ data }) => {
            const message = JSON.parse(data);
            if (message.type === 'event') {
                for (const listener of this.listeners)
                    if (listener.method === message.method)
                        listener.handle(message.params);
                return;
            }
            const waiting = this.waiting.get(message.id);
            if (!waiting)
                return;
            this.waiting.delete(message.id);
            if (message.type === 'error')
                waiting.reject(new Error(`${waiting.method}: ${message.error}: ${message.message}`));
            else
                waiting.resolve(message.result);
        });
    }

    send(method, params = {}) {
        const id = this.next++;
        this.socket.send(JSON.stringify({ id, method, params }));
        return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject, method }));
    }

    on(method, handle) {
        const listener = { method, handle };
        this.listeners.push(listener);
        return () => this.listeners.splice(this.listeners.indexOf(listener), 1);
    }
}

// A BiDi remote value as plain data (what the page's expressions give:
// strings, numbers, booleans, arrays and objects of those, null).
function value_of(remote) {
    switch (remote.type) {
    case 'undefined': case 'null': return remote.type === 'null' ? null : undefined;
    case 'string': case 'boolean': return remote.value;
    case 'number': return typeof remote.value === 'number' ? remote.value : Number(remote.value);
    case 'bigint': return BigInt(remote.value);
    case 'array': return remote.value.map(value_of);
    case 'object': return Object.fromEntries(remote.value.map(([k, v]) => [typeof k === 'string' ? k : value_of(k), value_of(v)]));
    default: return remote;
    }
}

// In the browser's own window: a file picker that answers with the folder
// the test put in xlat_picked (once; cancelled when there is none), and
// Firefox's question before a folder's files go to a page ("Confirm
// Upload") answered Upload, each question kept in xlat_asked.
const picker_script = `(() => {
    globalThis.xlat_picked = null;
    globalThis.xlat_asked = [];
    function picker() {}
    picker.prototype = {
        QueryInterface: ChromeUtils.generateQI(['nsIFilePicker']),
        init(context, title, mode) { this.mode = mode; },
        appendFilters() {}, appendFilter() {}, appendRawFilter() {},
        defaultString: '', defaultExtension: '', filterIndex: 0, displayDirectory: null, displaySpecialDirectory: '',
        addToRecentDocs: false, okButtonLabel: '', capture: 0,
        get file() {
            const file = Cc['@mozilla.org/file/local;1'].createInstance(Ci.nsIFile);
            file.initWithPath(this.picked);
            return file;
        },
        get fileURL() { return Services.io.newFileURI(this.file); },
        get files() { return [this.file][Symbol.iterator](); },
        open(shown) {
            this.picked = globalThis.xlat_picked;
            globalThis.xlat_picked = null;
            Services.tm.dispatchToMainThread(() => shown.done(this.picked ? Ci.nsIFilePicker.returnOK : Ci.nsIFilePicker.returnCancel));
        },
        close() {},
        isModeSupported: () => Promise.resolve(true),
    };
    const registrar = Components.manager.QueryInterface(Ci.nsIComponentRegistrar);
    registrar.registerFactory(Services.uuid.generateUUID(), 'xlat test picker', '@mozilla.org/filepicker;1',
        { createInstance: (iid) => new picker().QueryInterface(iid), QueryInterface: ChromeUtils.generateQI(['nsIFactory']) });
    const { PromptParent } = ChromeUtils.importESModule('resource:///actors/PromptParent.sys.mjs');
    const open = PromptParent.prototype.openPromptWithTabDialogBox;
    const title = Services.strings.createBundle('chrome://global/locale/dom/dom.properties').GetStringFromName('FolderUploadPrompt.title');
    PromptParent.prototype.openPromptWithTabDialogBox = function (args) {
        if (args.title !== title)
            return open.call(this, args);
        globalThis.xlat_asked.push(args.text);
        return Promise.resolve({ ...args, ok: true, buttonNumClicked: 0, promptAborted: false });
    };
})()`;

// A process ended (a zombie not yet reaped by node counts) or not there.
function gone(pid) {
    try {
        return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').at(-1)[0] === 'Z';
    } catch {
        return true;
    }
}

// Starts the browser with a fresh profile; downloads land in downloads.
// The profile goes with the browser, whatever way the test ends.
export async function launch(firefox) {
    const profile = mkdtempSync(join(tmpdir(), 'xlat-firefox-'));
    const downloads = join(profile, 'downloads');
    mkdirSync(downloads);
    writeFileSync(join(profile, 'user.js'), prefs(downloads));
    // HOME and the runtime folder are the profile's, so that nothing of the
    // caller's (~/.mozilla, ~/.cache, a running Firefox) is touched; as
    // root, Firefox also refuses a HOME that is another user's.
    const env = { ...process.env, HOME: profile, XDG_RUNTIME_DIR: profile, MOZ_CRASHREPORTER_DISABLE: '1' };
    // System access: the browser's own window runs the test's file picker.
    const flags = ['--headless', '--no-remote', '--remote-debugging-port=0', '--remote-allow-system-access',
                   '--profile', profile, '--width', '1000', '--height', '1200', 'about:blank'];
    const binary = find_firefox(firefox);
    // A process group of its own, so that its content processes go with it.
    const child = spawn(binary, flags, { stdio: ['ignore', 'ignore', 'pipe'], env, detached: true });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    const remove_profile = () => rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    // At the process's exit nothing can be awaited: the browser is killed
    // and waited for at once, so that it writes nothing more in the profile.
    const stop = () => {
        try {
            process.kill(-child.pid, 'SIGKILL');
        } catch {}
        for (let i = 0; i < 100 && !gone(child.pid); ++i)
            Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
        remove_profile();
    };
    // Stopped by a signal (a timeout, Ctrl-C), the test takes its browser
    // and profile with it, then ends by that signal.
    const on_signal = (signal) => {
        stop();
        process.off('exit', stop);
        process.kill(process.pid, signal);
    };
    const signals = ['SIGINT', 'SIGTERM', 'SIGHUP'];
    const forget_signals = () => signals.forEach((signal) => process.off(signal, on_signal));
    signals.forEach((signal) => process.once(signal, on_signal));
    process.on('exit', stop);
    let errors = '';
    let socket;
    try {
        const address = await new Promise((resolve, reject) => {
            child.stderr.on('data', (d) => {
                errors += d;
                const found = errors.match(/WebDriver BiDi listening on (ws:\/\/\S+)/);
                if (found)
                    resolve(found[1]);
            });
            child.on('exit', (code) => reject(new Error(`firefox ended (${code}) before listening: ${errors.slice(-2000)}`)));
            setTimeout(() => reject(new Error(`firefox did not listen within 30 s: ${errors.slice(-2000)}`)), 30000).unref();
        });
        socket = await open_websocket(`${address}/session`);
    } catch (error) {
        stop();
        await exited;
        process.off('exit', stop);
        forget_signals();
        remove_profile();
        throw error;
    }
    child.stderr.removeAllListeners('data');
    // XLAT_FIREFOX_LOG=1 shows what the browser says, for a test that fails.
    if (process.env.XLAT_FIREFOX_LOG)
        child.stderr.pipe(process.stderr);
    else
        child.stderr.resume();
    const session = new bidi(socket);
    // A browser gone (a crash) fails what waits for its answer.
    exited.then((code) => {
        for (const { reject, method } of session.waiting.values())
            reject(new Error(`${method}: firefox ended (${code})`));
        session.waiting.clear();
    });
    const started = new Map();  // navigation id: { name, url, context }
    const finished = new Map();  // navigation id: { status, path }
    // The .part files there before a download began: a failed one's stays.
    const parts = () => new Set(readdirSync(downloads).filter((file) => file.endsWith('.part')));
    session.on('browsingContext.downloadWillBegin', (p) => started.set(p.navigation, { name: p.suggestedFilename, url: p.url,
                                                                                        context: p.context, parts: parts() }));
    session.on('browsingContext.downloadEnd', (p) => finished.set(p.navigation, { status: p.status, path: p.filepath ?? null }));
    let window_context = null;  // the browser's own window
    const browser = {
        session, downloads, started, finished, binary,
        send: (method, params) => session.send(method, params),
        on: (method, handle) => session.on(method, handle),
        // An expression's value in the browser's own window, once settled.
        async in_window(expression) {
            const r = await session.send('script.evaluate', {
                expression: `(async () => JSON.stringify(await (${expression})) ?? 'null')()`,
                target: { context: window_context }, awaitPromise: true, resultOwnership: 'none',
            });
            if (r.type === 'exception')
                throw new Error(`${expression}: ${r.exceptionDetails.text}`);
            return JSON.parse(r.result.value);
        },
        // Every download in progress cancelled as the browser's list of
        // downloads cancels one: stopped, and its partial data removed.
        cancel_downloads: () => browser.in_window(`(async () => {
            const { Downloads } = ChromeUtils.importESModule('resource://gre/modules/Downloads.sys.mjs');
            for (const download of await (await Downloads.getList(Downloads.ALL)).getAll())
                if (!download.stopped) {
                    await download.cancel();
                    await download.removePartialData();
                }
        })()`),
        async close() {
            await Promise.race([session.send('browser.close').catch(() => {}), sleep(3000)]);
            socket.close();
            if (await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]) === false) {
                stop();
                await exited;
            }
            process.off('exit', stop);
            forget_signals();
            remove_profile();
        },
    };
    try {
        await session.send('session.new', { capabilities: { alwaysMatch: { acceptInsecureCerts: false, unhandledPromptBehavior: { default: 'ignore' } } } });
        await session.send('session.subscribe', { events: ['browsingContext.downloadWillBegin', 'browsingContext.downloadEnd'] });
        const { contexts } = await session.send('browsingContext.getTree', { 'moz:scope': 'chrome', maxDepth: 0 });
        window_context = contexts.find((c) => c.url === 'chrome://browser/content/browser.xhtml').context;
        await browser.in_window(picker_script);
    } catch (error) {
        await browser.close();
        throw error;
    }
    return browser;
}

// A new tab, at about:blank until load() takes it somewhere.
export async function open_page(browser) {
    const { context } = await browser.send('browsingContext.create', { type: 'tab' });
    const target = { context };
    const page = {
        context,
        async evaluate(expression) {
            const r = await browser.send('script.evaluate', {
                expression: `(async () => JSON.stringify(await (${expression})) ?? 'undefined')()`,
                target, awaitPromise: true, resultOwnership: 'none',
            });
            if (r.type === 'exception')
                throw new Error(`${expression}: ${r.exceptionDetails.text}`);
            const text = value_of(r.result);
            return text === 'undefined' ? undefined : JSON.parse(text);
        },
        async load(to) {
            await browser.send('browsingContext.navigate', { context, url: to, wait: 'complete' });
        },
        // The control a label names, as a shared reference to its node.
        async control(label) {
            const r = await browser.send('script.evaluate', {
                expression: `(() => {
                    const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === ${JSON.stringify(label)});
                    return label && document.getElementById(label.htmlFor);
                })()`,
                target, awaitPromise: false, resultOwnership: 'none',
            });
            if (r.type === 'exception' || !r.result.sharedId)
                throw new Error(`no control labelled ${label}`);
            return { sharedId: r.result.sharedId };
        },
        // The field's text selected, then replaced by the text typed, a key
        // at a time; Backspace where the text is empty.
        async type_into(label, text) {
            const element = await page.control(label);
            await browser.send('script.callFunction', {
                functionDeclaration: 'function (field) { field.focus(); field.select(); }',
                arguments: [element], target, awaitPromise: false,
            });
            const keys = text === '' ? ['\uE003'] : [...text];
            await browser.send('input.performActions', {
                context,
                actions: [{ type: 'key', id: 'keyboard', actions: keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]) }],
            });
        },
        // Files set in the input, as a person picks them; the input emptied
        // first, since Firefox takes the files of the same names and sizes
        // as those it holds for the same (and says nothing).
        async pick(label, paths) {
            const element = await page.control(label);
            await browser.send('script.callFunction', {
                functionDeclaration: 'function (input) { input.value = ""; }', arguments: [element], target, awaitPromise: false,
            });
            await browser.send('input.setFiles', { context, element, files: paths });
        },
        // A folder picked with the mouse: the input clicked, the picker
        // answering with dir, Firefox's question answered Upload. Firefox's
        // input.setFiles takes no folder (nor more than one file for an
        // input without "multiple"). What Firefox asked comes back.
        async pick_folder(label, dir) {
            const element = await page.control(label);
            const asked = (await browser.in_window('xlat_asked')).length;
            await browser.in_window(`xlat_picked = ${JSON.stringify(dir)}`);
            const box = await browser.send('script.callFunction', {
                functionDeclaration: `function (input) {
                    input.scrollIntoView({ block: 'center' });
                    const r = input.getBoundingClientRect();
                    return [Math.round(r.x + Math.min(20, r.width / 2)), Math.round(r.y + r.height / 2)];
                }`,
                arguments: [element], target, awaitPromise: false,
            });
            const [x, y] = value_of(box.result);
            await page.mouse_click(x, y);
            for (let i = 0; i < 200 && (await browser.in_window('xlat_asked')).length === asked; ++i)
                await sleep(50);
            return (await browser.in_window('xlat_asked')).slice(asked);
        },
        async mouse_click(x, y) {
            await browser.send('input.performActions', {
                context,
                actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
                    { type: 'pointerMove', x, y, origin: 'viewport' },
                    { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }],
            });
            await browser.send('input.releaseActions', { context });
        },
        // Clicks the button showing this text, with the mouse.
        async click(text) {
            const box = await page.evaluate(`(() => {
                const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(text)});
                if (!b || b.disabled || b.offsetParent === null)
                    return null;
                b.scrollIntoView({ block: 'center' });
                const r = b.getBoundingClientRect();
                return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
            })()`);
            if (!box)
                throw new Error(`no button ${text} to click`);
            await page.mouse_click(box.x, box.y);
        },
        text: (id) => page.evaluate(`document.getElementById(${JSON.stringify(id)}).textContent`),
        wait_for: (expression, seconds = 30) => wait_until(page.evaluate, expression, seconds),
        close: () => browser.send('browsingContext.close', { context, promptUnload: false }),
    };
    return page;
}

// A download that began after the known ones, once it ended, whichever way:
// { name, status ('complete' or 'canceled'), path, url }. A completed one
// is waited for until its file is in place, with no partial file beside it.
export async function next_ended(browser, known, seconds = 60) {
    for (let i = 0; i < seconds * 20; ++i) {
        for (const [id, begun] of browser.started)
            if (!known.has(id) && browser.finished.has(id)) {
                const { status, path } = browser.finished.get(id);
                if (status === 'complete' && !(path && existsSync(path) && !partial(browser.downloads, begun)))
                    continue;
                known.add(id);
                const { parts, ...download } = begun;
                return { ...download, status, path };
            }
        await sleep(50);
    }
    throw new Error('no download ended');
}

// Firefox writes NAME.EXT as NAME.XXXXXXXX.EXT.part until it is whole; one
// that failed leaves its .part behind (and an empty NAME.EXT).
function partial(dir, { name, parts }) {
    const stem = name.includes('.') ? name.slice(0, name.lastIndexOf('.')) : name;
    return readdirSync(dir).some((file) => file.endsWith('.part') && file.startsWith(`${stem}.`) && !parts.has(file));
}

// The file of a download that began after the known ones, once complete.
export async function next_download(browser, known, seconds = 60) {
    const download = await next_ended(browser, known, seconds);
    if (download.status !== 'complete')
        throw new Error(`download of ${download.name}: ${download.status}`);
    return download;
}
