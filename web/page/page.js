// The page: the key, the picked files, progress and the report. The work is
// done in worker.js; the rules of a run are run.js's.
import { key_byte_count, key_bytes, key_length, messages } from './run.js';

const $ = (id) => document.getElementById(id);
const key = $('key');
let chosen = null;  // { entries: [{ file, depth }], zip_name }
let worker = null;
let busy = false;
let last_url = null;
let last_frame = null;
let report_lines = [];
let release_lock = null;
const last_run_key = 'xlat-last-run';

function show_key_count() {
    const count = key_byte_count(key.value);
    $('key-count').textContent = `${count} of ${key_length} bytes`;
    $('key-count').classList.toggle('wrong', count !== key_length);
}

function say(text, failure = false) {
    report_lines.push(text);
    $('save-report').hidden = false;
    const line = document.createElement('span');
    line.textContent = `${text}\n`;
    line.classList.toggle('failure', failure);
    $('report').append(line);
}

function set_outcome(text) {
    $('outcome').textContent = text;
}

function clear_run() {
    report_lines = [];
    $('save-report').hidden = true;
    $('report').replaceChildren();
    $('file-progress').replaceChildren();
    $('run-progress').value = 0;
    set_outcome('');
}

// The key's bytes, or null once the refusal is said.
function take_key() {
    const bytes = key_bytes(key.value);
    if (bytes === null) {
        say(messages.invalid_key, true);
        set_outcome(`The key must be exactly ${key_length} bytes of UTF-8; it is ${key_byte_count(key.value)}. Nothing was translated.`);
    }
    return bytes;
}

function set_busy(on) {
    busy = on;
    for (const id of ['translate', 'in-place', 'files', 'folder'])
        $(id).disabled = on;
}

// While a run goes, the browser asks before the page is closed or reloaded.
function ask_before_leaving(event) {
    event.preventDefault();
    event.returnValue = '';
}

// What the last run was, kept until the next: { state: 'running' or
// 'ended', kind, name, started }. One that is still 'running' when the page
// opens was cut short by the page going away, unless another tab's run holds
// the lock.
function note_run(state, request) {
    try {
        const name = request.kind === 'in_place' ? request.folder.name : request.zip_name;
        localStorage.setItem(last_run_key, JSON.stringify({ state, kind: request.kind, name, started: Date.now() }));
    } catch {}
}

function note_run_ended() {
    try {
        const last = JSON.parse(localStorage.getItem(last_run_key));
        localStorage.setItem(last_run_key, JSON.stringify({ ...last, state: 'ended' }));
    } catch {}
}

function begin_run(request) {
    set_busy(true);
    window.addEventListener('beforeunload', ask_before_leaving);
    note_run('running', request);
    $('last-run').hidden = true;
    navigator.locks?.request('xlat-run', () => new Promise((resolve) => { release_lock = resolve; }));
}

function end_run() {
    set_busy(false);
    window.removeEventListener('beforeunload', ask_before_leaving);
    note_run_ended();
    release_lock?.();
    release_lock = null;
}

async function kept_report() {
    const root = await navigator.storage.getDirectory();
    return (await root.getFileHandle('last-run.txt')).getFile();
}

async function show_last_run() {
    let last = null;
    try {
        last = JSON.parse(localStorage.getItem(last_run_key));
    } catch {}
    if (last?.state !== 'running')
        return;
    if (navigator.locks && !(await navigator.locks.request('xlat-run', { ifAvailable: true }, (lock) => lock !== null)))
        return;
    let report;
    try {
        report = await kept_report();
    } catch {
        report = null;
    }
    const when = new Date(last.started).toLocaleString();
    const lines = report ? (await report.text()).split('\n').filter((l) => l).length : 0;
    $('last-run-text').textContent = last.kind === 'in_place'
        ? `The last run, in place in the folder ${last.name} (${when}), did not end: the page was closed or reloaded during it. `
          + `Its report${report ? ` (${lines} lines)` : ' (not kept)'} lists the files it translated; the file after the last one listed `
          + 'was left as it was, and the files after that were not touched. To undo that run, move the files it did not list out of '
          + 'the folder, translate the folder with the same key, and move them back.'
        : `The last run (${when}) did not end: the page was closed or reloaded during it, and its download was cut short. `
          + `Its report${report ? ` (${lines} lines)` : ' (not kept)'} says how far it got. The picked files were not changed.`;
    $('save-last-run').hidden = report === null;
    $('last-run').hidden = false;
}

function start_worker() {
    worker ??= new Worker(new URL('worker.js', import.meta.url), { type: 'module' });
    return worker;
}

function download(name, blob) {
    if (last_url)
        URL.revokeObjectURL(last_url);
    last_url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = last_url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
}

// Where the service worker controls the page, a download is streamed
// through it (sw.js); elsewhere it is a blob made whole first.
function stream_channel(request, transfer) {
    if (request.kind !== 'download' || !navigator.serviceWorker?.controller)
        return null;
    const channel = new MessageChannel();
    request.port = channel.port2;
    transfer.push(channel.port2);
    return { id: crypto.randomUUID(), port: channel.port1 };
}

async function start_stream(stream, name) {
    const sw = navigator.serviceWorker;
    const announced = new Promise((resolve) => {
        const heard = ({ data }) => {
            if (data?.kind === 'announced' && data.id === stream.id) {
                sw.removeEventListener('message', heard);
                resolve();
            }
        };
        sw.addEventListener('message', heard);
    });
    sw.controller.postMessage({ kind: 'download', id: stream.id, name }, [stream.port]);
    await announced;
    // A navigation, which the service worker sees; a link with a download
    // attribute would be fetched by the browser past it.
    last_frame?.remove();
    last_frame = document.createElement('iframe');
    last_frame.hidden = true;
    last_frame.src = `download/${stream.id}`;
    document.body.append(last_frame);
}

function run(request, transfer) {
    begin_run(request);
    const stream = stream_channel(request, transfer);
    // A service worker left without events is stopped, stream or not.
    const keep_alive = stream && setInterval(() => navigator.serviceWorker.controller?.postMessage({ kind: 'alive' }), 10000);
    const sizes = [];
    let total = 0;
    const done = [];
    const rows = [];
    let finished = 0;
    const w = start_worker();
    w.onmessage = ({ data }) => {
        if (data.kind === 'files') {
            data.names.forEach((name, i) => {
                const li = document.createElement('li');
                const label = document.createElement('span');
                label.textContent = name;
                const bar = document.createElement('progress');
                bar.max = Math.max(data.sizes[i], 1);
                bar.value = 0;
                bar.setAttribute('aria-label', name);
                li.append(label, bar);
                rows.push(bar);
                $('file-progress').append(li);
                sizes.push(data.sizes[i]);
                done.push(0);
            });
            total = sizes.reduce((a, b) => a + b, 0);
            $('run-progress').max = Math.max(total, 1);
            $('form-name').textContent = data.simd ? 'WebAssembly SIMD' : 'WebAssembly, without SIMD';
            if (stream && data.download_name)
                start_stream(stream, data.download_name);
        } else if (data.kind === 'progress') {
            done[data.index] = data.done;
            rows[data.index].value = data.done;
            $('run-progress').value = done.reduce((a, b) => a + b, 0);
        } else if (data.kind === 'line') {
            const completed = data.text.startsWith('Translation completed');
            say(data.text, !completed);
            if (completed && rows[finished])
                rows[finished].value = rows[finished].max;
            finished += completed ? 1 : 0;
        } else if (data.kind === 'done') {
            end_run();
            if (keep_alive)
                clearInterval(keep_alive);
            if (data.ok && total === 0)
                $('run-progress').value = $('run-progress').max;
            if (data.download) {
                if (data.download.blob)
                    download(data.download.name, data.download.blob);
                set_outcome(`Downloaded ${data.download.name}.`);
            } else if (data.ok) {
                set_outcome('The folder was translated in place.');
            } else {
                set_outcome(data.too_large
                    ? 'The browser could not hold the output to download it: serve the page over https or from localhost, where downloads are streamed to the disk as they are made.'
                    : data.cancelled
                    ? 'The download was cancelled in the browser, and the run stopped there: nothing was downloaded.'
                    : request.kind === 'in_place'
                    ? 'The run stopped: the files reported above were translated in place, the one that failed is as it was, and the rest were not touched.'
                    : stream && rows.length > 0 ? 'The run stopped: the download was cut short, and the browser shows it as failed.'
                    : 'The run stopped: nothing was downloaded.');
                if (data.reason)
                    console.warn(data.reason);
            }
        }
    };
    // The worker or a module that failed to load: the run is over.
    w.onerror = (event) => {
        event.preventDefault();
        end_run();
        if (keep_alive)
            clearInterval(keep_alive);
        worker = null;
        set_outcome(`The page could not run: ${event.message || 'its worker failed to start'}.`);
    };
    w.postMessage(request, transfer);
}

function pick(input, from_folder) {
    const other = from_folder ? $('files') : $('folder');
    other.value = '';
    const files = [...input.files];
    // A folder input names each file by its path below the chosen folder's
    // parent, and Chromium turns a backslash of a name into '/' there: a
    // file directly in the folder is "folder/" and its name so turned.
    const folder_name = from_folder && files.length ? files[0].webkitRelativePath.split('/')[0] : 'translated';
    const entries = files.map((file) => ({
        file, depth: from_folder && file.webkitRelativePath !== `${folder_name}/${file.name.replaceAll('\\', '/')}` ? 1 : 0,
    }));
    chosen = { entries, zip_name: `${folder_name}.zip` };
}

key.addEventListener('input', show_key_count);
$('save-report').addEventListener('click', () => download('report.txt', new Blob([report_lines.map((l) => `${l}\n`).join('')], { type: 'text/plain' })));
$('save-last-run').addEventListener('click', async () => download('last run report.txt', await kept_report()));
$('forget-last-run').addEventListener('click', () => {
    $('last-run').hidden = true;
    note_run_ended();
});
$('show-key').addEventListener('change', () => { key.type = $('show-key').checked ? 'text' : 'password'; });
$('files').addEventListener('change', () => pick($('files'), false));
$('folder').addEventListener('change', () => pick($('folder'), true));

$('form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (busy)
        return;
    clear_run();
    const bytes = take_key();
    if (bytes === null)
        return;
    const entries = chosen?.entries ?? [];
    run({ kind: 'download', key: bytes, files: entries, zip_name: chosen?.zip_name ?? 'translated.zip' }, [bytes.buffer]);
});

if ('showDirectoryPicker' in window) {
    $('in-place-box').hidden = false;
    $('in-place').addEventListener('click', async () => {
        if (busy)
            return;
        clear_run();
        if (key_byte_count(key.value) !== key_length) {
            take_key();
            return;
        }
        let folder;
        try {
            folder = await window.showDirectoryPicker({ id: 'xlat', mode: 'readwrite' });
        } catch {
            set_outcome('No folder was chosen.');
            return;
        }
        const bytes = take_key();
        if (bytes !== null)
            run({ kind: 'in_place', key: bytes, folder }, [bytes.buffer]);
    });
}

if (window.isSecureContext)
    navigator.serviceWorker?.register('sw.js').catch(() => {});
// Shown until here: opened from disk, the browser does not run this module.
$('unserved').hidden = location.protocol === 'file:' ? false : true;
if (location.protocol === 'file:')
    set_busy(true);
show_key_count();
show_last_run();
