// Headless Chromium driven over the DevTools protocol, and a static server
// for the built site, for the page's tests and its benchmark.
import { spawn, execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { open_websocket } from './websocket.mjs';

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
                '.wasm': 'application/wasm', '.png': 'image/png', '.svg': 'image/svg+xml',
                '.webmanifest': 'application/manifest+json' };

// The value of expression once it is truthy, asked through evaluate every
// 50 ms: the DevTools client's pages and the BiDi client's wait alike.
export async function wait_until(evaluate, expression, seconds) {
    for (let i = 0; i < seconds * 20; ++i) {
        const value = await evaluate(expression);
        if (value)
            return value;
        await sleep(50);
    }
    throw new Error(`timed out waiting for ${expression}`);
}

// Serves dir on 127.0.0.1; requests lists every path asked for.
export async function serve(dir) {
    const requests = [];
    const server = createServer((request, response) => {
        const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
        requests.push(path);
        const file = normalize(join(dir, path === '/' ? 'index.html' : path));
        if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream',
                                  'Cache-Control': 'no-store' });
        createReadStream(file).pipe(response);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        origin: `http://127.0.0.1:${server.address().port}`, requests,
        // Gone at once: no new connection, and the open ones closed.
        close: () => {
            server.close();
            server.closeAllConnections();
        },
    };
}

export function find_chromium(given) {
    if (given)
        return given;
    for (const name of ['chromium', 'chromium-browser', 'google-chrome'])
        try {
            return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
        } catch {}
    throw new Error('no chromium on PATH');
}

class devtools {
    constructor(socket) {
        this.socket = socket;
        this.next = 1;
        this.waiting = new Map();
        this.listeners = [];
        socket.addEventListener('message', ({ data }) => {
            const message = JSON.parse(data);
            if (message.id) {
                const { resolve, reject } = this.waiting.get(message.id);
                this.waiting.delete(message.id);
                if (message.error)
                    reject(new Error(`${message.error.message} ${message.error.data ?? ''}`));
                else
                    resolve(message.result);
            } else {
                for (const listener of this.listeners)
                    if (listener.method === message.method)
                        listener.handle(message.params, message.sessionId);
            }
        });
    }

    send(method, params = {}, sessionId) {
        const id = this.next++;
        this.socket.send(JSON.stringify({ id, method, params, sessionId }));
        return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
    }

    on(method, handle) {
        this.listeners.push({ method, handle });
    }
}

// Starts the browser with a fresh profile; downloads land in downloads.
export async function launch(chromium) {
    const profile = mkdtempSync(join(tmpdir(), 'xlat-chromium-'));
    const downloads = join(profile, 'downloads');
    const flags = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                   '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', '--remote-debugging-port=0',
                   `--user-data-dir=${profile}`, '--window-size=1000,1200'];
    if (process.getuid?.() === 0)
        flags.push('--no-sandbox');
    const child = spawn(find_chromium(chromium), [...flags, 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'] });
    const stop = () => child.kill();
    process.on('exit', stop);
    let errors = '';
    child.stderr.on('data', (d) => { errors += d; });
    const port_file = join(profile, 'DevToolsActivePort');
    let socket;
    try {
        for (let i = 0; !existsSync(port_file) || readFileSync(port_file, 'utf8').split('\n').length < 2; ++i) {
            if (i > 200 || child.exitCode !== null)
                throw new Error(`chromium did not start: ${errors}`);
            await sleep(50);
        }
        const [port, path] = readFileSync(port_file, 'utf8').split('\n');
        socket = await open_websocket(`ws://127.0.0.1:${port}${path}`);
    } catch (error) {
        child.kill();
        rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
        throw error;
    }
    const cdp = new devtools(socket);
    const started = new Map();  // download guid: suggested name
    const finished = new Map();  // download guid: state
    cdp.on('Browser.downloadWillBegin', (p) => started.set(p.guid, p.suggestedFilename));
    cdp.on('Browser.downloadProgress', (p) => {
        if (p.state !== 'inProgress')
            finished.set(p.guid, p.state);
    });
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
    return {
        cdp, downloads, started, finished,
        async close() {
            const exited = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
            await Promise.race([cdp.send('Browser.close').catch(() => {}), sleep(2000)]);
            socket.close();
            if (await Promise.race([exited.then(() => true), sleep(3000).then(() => false)]) === false) {
                child.kill();
                await exited;
            }
            process.off('exit', stop);
            rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
        },
    };
}

// A page at url, with every request it and its workers make noted, and the
// Content-Security-Policy violations it reports. before_load runs in each
// document before its scripts, in_worker in each dedicated worker.
export async function open_page(browser, url, { before_load = '', in_worker = '' } = {}) {
    const { cdp } = browser;
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    const requests = [];
    const sessions = new Set([sessionId]);
    cdp.on('Network.requestWillBeSent', (p, from) => {
        if (sessions.has(from))
            requests.push(p.request.url);
    });
    cdp.on('Target.attachedToTarget', async (p, from) => {
        if (!sessions.has(from))
            return;
        sessions.add(p.sessionId);
        if (in_worker && p.targetInfo.type === 'worker')
            await cdp.send('Runtime.evaluate', { expression: in_worker }, p.sessionId);
        // Sent together: a paused service worker answers Network.enable
        // only once it runs.
        await Promise.all([cdp.send('Network.enable', {}, p.sessionId).catch(() => {}),
                           cdp.send('Runtime.runIfWaitingForDebugger', {}, p.sessionId).catch(() => {})]);
    });
    const send = (method, params) => cdp.send(method, params, sessionId);
    await send('Network.enable');
    await send('Page.enable');
    await send('Runtime.enable');
    await send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
    await send('Page.addScriptToEvaluateOnNewDocument', { source: `
        window.csp_violations = [];
        document.addEventListener('securitypolicyviolation', (e) => csp_violations.push(e.blockedURI + ' ' + e.violatedDirective));
        ${before_load}` });
    const page = {
        requests, send,
        async evaluate(expression) {
            const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
            if (r.exceptionDetails)
                throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
            return r.result.value;
        },
        async load(to) {
            const loaded = new Promise((resolve) => cdp.on('Page.loadEventFired', (p, from) => from === sessionId && resolve()));
            await send('Page.navigate', { url: to });
            await loaded;
        },
        // The control a label names, as a remote object.
        async control(label) {
            const r = await send('Runtime.evaluate', { expression: `(() => {
                const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === ${JSON.stringify(label)});
                return label && document.getElementById(label.htmlFor);
            })()` });
            if (!r.result.objectId)
                throw new Error(`no control labelled ${label}`);
            return r.result.objectId;
        },
        async type_into(label, text) {
            const objectId = await page.control(label);
            await send('Runtime.callFunctionOn', { objectId, functionDeclaration: 'function() { this.focus(); this.select(); }' });
            if (text === '')
                await send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8 });
            else
                await send('Input.insertText', { text });
        },
        async pick(label, paths) {
            await send('DOM.setFileInputFiles', { objectId: await page.control(label), files: paths });
        },
        // Clicks the button showing this text, with the mouse.
        async click(text) {
            const box = await page.evaluate(`(() => {
                const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(text)});
                const r = b.getBoundingClientRect();
                return b.disabled || b.offsetParent === null ? null : { x: r.x + r.width / 2, y: r.y + r.height / 2 };
            })()`);
            if (!box)
                throw new Error(`no button ${text} to click`);
            for (const type of ['mousePressed', 'mouseReleased'])
                await send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
        },
        text: (id) => page.evaluate(`document.getElementById(${JSON.stringify(id)}).textContent`),
        wait_for: (expression, seconds = 30) => wait_until(page.evaluate, expression, seconds),
        async screenshot() {
            return Buffer.from((await send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true })).data, 'base64');
        },
        close: () => cdp.send('Target.closeTarget', { targetId }),
    };
    return page;
}

// A download that began after the known ones, once it ended, whichever way:
// { name, state ('completed' or 'canceled'), path, guid }.
export async function next_ended(browser, known, seconds = 60) {
    for (let i = 0; i < seconds * 20; ++i) {
        for (const [guid, name] of browser.started)
            if (!known.has(guid) && browser.finished.has(guid)) {
                known.add(guid);
                return { name, state: browser.finished.get(guid), path: join(browser.downloads, guid), guid };
            }
        await sleep(50);
    }
    throw new Error('no download ended');
}

// The file of a download that began after the known ones, once complete.
export async function next_download(browser, known, seconds = 60) {
    const download = await next_ended(browser, known, seconds);
    if (download.state !== 'completed')
        throw new Error(`download of ${download.name}: ${download.state}`);
    return download;
}
