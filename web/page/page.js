// The page: the key, the picked or dropped files, the run's progress and its
// report. The work is done in worker.js; the rules of a run are run.js's.
import { key_byte_count, key_bytes, key_length, messages } from './run.js';

const $ = (id) => document.getElementById(id);
let key = $('key');
let chosen = null;  // { entries: [{ file, depth }], zip_name, what }
let worker = null;
let busy = false;
let last_url = null;
let last_frame = null;
let release_lock = null;
let feeding = 0;  // the run whose files are being handed to the worker
const last_run_key = 'xlat-last-run';

// The report: its lines as text, drawn only where the box shows them, so
// that a run of 70,000 files is 70,000 strings, not as many elements.
const report = {
    lines: [],
    failures: new Set(),  // indexes of lines said as failures
    drawn: null,
    line_height: 0,
    follow: true,
    add(text, failure) {
        if (failure)
            this.failures.add(this.lines.length);
        this.lines.push(text);
        this.schedule();
    },
    clear() {
        this.lines = [];
        this.failures.clear();
        this.follow = true;
        $('report').scrollTop = 0;
        this.schedule();
    },
    schedule() {
        this.drawn ??= requestAnimationFrame(() => this.draw());
    },
    draw() {
        this.drawn = null;
        const box = $('report');
        this.line_height ||= parseFloat(getComputedStyle($('report-lines')).lineHeight) || 20;
        $('report-size').style.height = `${this.lines.length * this.line_height}px`;
        if (this.follow)
            box.scrollTop = box.scrollHeight;
        const first = Math.max(Math.floor(box.scrollTop / this.line_height) - 5, 0);
        const last = Math.min(first + Math.ceil(box.clientHeight / this.line_height) + 10, this.lines.length);
        const shown = $('report-lines');
        shown.style.top = `${first * this.line_height}px`;
        const spans = [];
        for (let i = first; i < last; ++i) {
            const line = document.createElement('span');
            line.textContent = `${this.lines[i]}\n`;
            if (this.failures.has(i))
                line.className = 'failure';
            spans.push(line);
        }
        shown.replaceChildren(...spans);
        $('save-report').hidden = this.lines.length === 0;
    },
    text() {
        return this.lines.map((line) => `${line}\n`).join('');
    },
};

function show_key_count() {
    const count = key_byte_count(key.value);
    $('key-count').textContent = `${count} of ${key_length} bytes`;
    $('key-count').classList.toggle('wrong', count !== key_length);
}

// A key field of plain text, its letters hidden by the style sheet where the
// browser can: a password field would be offered to the password manager.
function hide_key(hidden) {
    if (CSS.supports('-webkit-text-security', 'disc'))
        key.classList.toggle('hidden-key', hidden);
    else
        key.type = hidden ? 'password' : 'text';
}

// A new, empty field in place of the one that held the key, so that no undo
// history brings the key back.
function replace_key_field() {
    const fresh = document.createElement('input');
    for (const { name, value } of key.attributes)
        fresh.setAttribute(name, value);
    fresh.className = key.className;
    fresh.type = key.type;
    fresh.disabled = key.disabled;
    fresh.addEventListener('input', show_key_count);
    key.replaceWith(fresh);
    key = fresh;
    show_key_count();
}

function say(text, failure = false) {
    report.add(text, failure);
}

function set_outcome(text, focus = true) {
    // The report drawn first, so that it is whole once the outcome is there.
    if (report.drawn !== null) {
        cancelAnimationFrame(report.drawn);
        report.draw();
    }
    $('outcome').textContent = text;
    // Translate is disabled during a run: focus goes to what the run said.
    if (focus && text)
        $('outcome').focus();
}

function clear_run() {
    report.clear();
    $('run-progress').value = 0;
    $('run-status').textContent = '';
    $('form-name').textContent = '';
    set_outcome('', false);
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
    $('cancel').hidden = !on;
    $('cancel').disabled = false;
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
    let kept;
    try {
        kept = await kept_report();
    } catch {
        kept = null;
    }
    const when = new Date(last.started).toLocaleString();
    const lines = kept ? (await kept.text()).split('\n').filter((l) => l).length : 0;
    const its = `Its report${kept ? ` (${lines} lines)` : ' (not kept)'}`;
    $('last-run-text').textContent = last.kind === 'in_place'
        ? `The last run, in place in the folder ${last.name} (${when}), did not end: the page was closed or reloaded during it. `
          + `${its} lists the files it translated; the file after the last one listed was left as it was, and the files after `
          + 'that were not touched. To undo that run, move the files it did not list out of the folder, translate the folder '
          + 'with the same key, and move them back.'
        : `The last run (${when}) did not end: the page was closed or reloaded during it, and its download was cut short. `
          + `${its} says how far it got. The picked files were not changed.`;
    $('save-last-run').hidden = kept === null;
    $('last-run').hidden = false;
}

// Started once files are chosen, so that its modules and the cipher are
// loaded before Translate. One that fails before a run is started again by
// the run, which then hears why.
function start_worker() {
    if (!worker) {
        worker = new Worker(new URL('worker.js', import.meta.url), { type: 'module' });
        worker.onerror = (event) => {
            event.preventDefault();
            worker = null;
        };
    }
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

const mib = (bytes) => (bytes / 1048576).toFixed(bytes < 10 * 1048576 ? 2 : 1);

function time_left(seconds) {
    const s = Math.round(seconds);
    const two = (n) => String(n).padStart(2, '0');
    return s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}` : `${Math.floor(s / 60)}:${two(s % 60)}`;
}

// The run's line, as the command line's progress shows it: the file in hand,
// the counts, the bytes, the rate and the time left.
// Until the page has handed every file to the worker, the run's bytes are
// not known: the time left is then the files'.
function show_status(run, status) {
    const elapsed = (performance.now() - run.started) / 1000;
    const rate = elapsed > 0 ? status.bytes / elapsed : 0;
    const left = run.total === null
        ? (status.files > 0 && status.files < run.count ? time_left((run.count - status.files) * elapsed / status.files) : '--:--')
        : status.bytes > 0 && status.bytes < run.total ? time_left((run.total - status.bytes) / rate) : '--:--';
    const file = status.index < run.count ? `file ${status.index + 1} of ${run.count}: ${status.name}` : `${run.count} files`;
    if (run.total !== null)
        $('run-progress').value = status.bytes;
    else
        $('run-progress').value = $('run-progress').max * status.files / run.count;
    $('run-status').textContent = `${file}  ${status.files} done  ${mib(status.bytes)} of ${run.total === null ? '…' : mib(run.total)} MiB  `
        + `${(rate / 1048576).toFixed(1)} MiB/s  ${left} left`;
}

// A task of its own, queued after the messages already waiting (the
// worker's, the service worker's, which the download needs to begin):
// scheduler.yield() would come back before them, and a timer of 0 waits
// 4 ms once nested.
const yielder = new MessageChannel();
const next_task = () => new Promise((resolve) => {
    yielder.port1.onmessage = () => resolve();
    yielder.port2.postMessage(null);
});

// The picked files to the worker, in run order, a batch at a time: the
// first look at a picked file's size asks the browser for it, a wait of the
// page's thread, so each batch takes about 20 ms and the page stays
// responsive between them. The worker begins on the first batch.
async function feed(w, id, files) {
    for (let i = 0; i < files.length && feeding === id;) {
        const batch = [];
        const until = performance.now() + 20;
        do {
            const file = files[i++];
            batch.push({ file, size: file.size, modified: file.lastModified });
        } while (i < files.length && performance.now() < until);
        w.postMessage({ kind: 'more', id, batch });
        await next_task();
    }
}

function outcome_of(request, data, run) {
    if (data.interrupted)
        return request.kind === 'in_place'
            ? 'Cancelled: the files reported above were translated in place, and the rest were not touched.'
            : data.download
            ? `Cancelled: the files reported above were translated and downloaded in ${data.download.name}; the rest were not.`
            : 'Cancelled before a file was translated: nothing was downloaded.';
    if (data.download)
        return `Downloaded ${data.download.name}.`;
    if (data.ok)
        return 'The folder was translated in place.';
    if (data.no_files)
        return request.kind === 'in_place'
            ? 'The folder holds no file the run takes (files directly in it, their names not beginning with a dot): nothing was translated.'
            : data.picked > 0
            ? 'None of the files picked is one the run takes (files directly in the folder, their names not beginning with a dot): nothing was translated.'
            : 'Nothing was picked: choose files or a folder above (or drop them on the page), then Translate.';
    if (data.too_large)
        return 'The browser could not hold the output to download it: serve the page over https or from localhost, where downloads are streamed to the disk as they are made.';
    if (data.cancelled)
        return 'The download was cancelled in the browser, and the run stopped there: nothing was downloaded.';
    if (request.kind === 'in_place')
        return 'The run stopped: the files reported above were translated in place, the one that failed is as it was, and the rest were not touched.';
    return run.streamed ? 'The run stopped: the download was cut short, and the browser shows it as failed.'
        : 'The run stopped: nothing was downloaded.';
}

function run(request, transfer) {
    begin_run(request);
    const stream = stream_channel(request, transfer);
    // A service worker left without events is stopped, stream or not.
    const keep_alive = stream && setInterval(() => navigator.serviceWorker.controller?.postMessage({ kind: 'alive' }), 10000);
    const state = { started: performance.now(), total: null, count: 0, streamed: false };
    const w = start_worker();
    w.onmessage = ({ data }) => {
        if (data.kind === 'files') {
            // The total may have come first, once the page's files were all handed over.
            state.total ??= data.total;
            state.count = data.count;
            $('run-progress').max = Math.max(state.total ?? data.count, 1);
            $('form-name').textContent = data.simd ? 'WebAssembly SIMD' : 'WebAssembly, without SIMD';
            if (stream && data.download_name) {
                state.streamed = true;
                start_stream(stream, data.download_name);
            }
        } else if (data.kind === 'order' && data.id === feeding) {
            feed(w, data.id, data.order.map((i) => files[i]));
        } else if (data.kind === 'total') {
            state.total = data.total;
            $('run-progress').max = Math.max(data.total, 1);
        } else if (data.kind === 'status') {
            for (const [text, failure] of data.lines)
                say(text, failure);
            if (state.count > 0)
                show_status(state, data);
        } else if (data.kind === 'done') {
            feeding = 0;
            end_run();
            if (keep_alive)
                clearInterval(keep_alive);
            if (data.ok && !state.total)
                $('run-progress').value = $('run-progress').max;
            if (data.download?.blob)
                download(data.download.name, data.download.blob);
            set_outcome(outcome_of(request, data, state));
            if (data.reason)
                console.warn(data.reason);
        }
    };
    // The worker or a module that failed to load: the run is over.
    w.onerror = (event) => {
        event.preventDefault();
        feeding = 0;
        end_run();
        if (keep_alive)
            clearInterval(keep_alive);
        worker = null;
        set_outcome(`The page could not run: ${event.message || 'its worker failed to start'}.`);
    };
    // The worker puts the picked files in run order from their names, off
    // this thread, and the page then hands them over in that order.
    const files = request.files?.map(({ file }) => file);
    if (files) {
        request.id = ++run_count;
        request.entries = request.files.map(({ file, depth }) => ({ name: file.name, depth }));
        delete request.files;
        feeding = request.id;
    }
    w.postMessage(request, transfer);
}

let run_count = 0;

function choose(entries, zip_name, what) {
    chosen = { entries, zip_name, what };
    $('chosen').textContent = what;
    start_worker();
}

function pick(input, from_folder) {
    const other = from_folder ? $('files') : $('folder');
    other.value = '';
    const files = [...input.files];
    // A folder input names each file by its path below the chosen folder's
    // parent, and Chromium turns a backslash of a name into '/' there (Firefox
    // keeps it): a file directly in the folder is "folder/" and its name,
    // as it is or so turned.
    const folder_name = from_folder && files.length ? files[0].webkitRelativePath.split('/')[0] : 'translated';
    const own = (file) => [file.name, file.name.replaceAll('\\', '/')].some((name) => file.webkitRelativePath === `${folder_name}/${name}`);
    const entries = files.map((file) => ({ file, depth: from_folder && !own(file) ? 1 : 0 }));
    choose(entries, `${folder_name}.zip`, from_folder ? `The folder ${folder_name}.` : files.length === 1 ? 'One file.' : `${files.length} files.`);
}

// Dropped on the page: one folder (its own files, as the Folder input takes
// it), or files. A folder among other things is refused, not passed over.
async function drop_entries(entries) {
    const file_of = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
    if (entries.length === 1 && entries[0].isDirectory) {
        const reader = entries[0].createReader();
        const listed = [];
        for (let batch; (batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject))).length > 0;)
            listed.push(...batch);
        const files = [];
        for (const entry of listed)
            if (entry.isFile)
                files.push({ file: await file_of(entry), depth: 0 });
        choose(files, `${entries[0].name}.zip`, `The folder ${entries[0].name} (dropped).`);
    } else if (entries.some((entry) => !entry.isFile)) {
        chosen = null;
        $('chosen').textContent = '';
        set_outcome('Drop one folder alone, or files: a folder dropped with other things is not taken. Nothing was picked.');
    } else {
        const files = await Promise.all(entries.map(async (entry) => ({ file: await file_of(entry), depth: 0 })));
        choose(files, 'translated.zip', files.length === 1 ? 'One file (dropped).' : `${files.length} files (dropped).`);
    }
    $('files').value = '';
    $('folder').value = '';
}

function listen_for_drops() {
    let depth = 0;
    const over = (on) => document.body.classList.toggle('dropping', on);
    document.addEventListener('dragenter', (event) => {
        event.preventDefault();
        over(++depth > 0 && !busy);
    });
    document.addEventListener('dragleave', () => over(--depth > 0 && !busy));
    document.addEventListener('dragover', (event) => {
        event.preventDefault();
        event.dataTransfer.dropEffect = busy ? 'none' : 'copy';
    });
    document.addEventListener('drop', (event) => {
        event.preventDefault();
        depth = 0;
        over(false);
        if (busy)
            return;
        // The entries now: the drop's items are gone once the event is over.
        const entries = [...event.dataTransfer.items].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
        clear_run();
        drop_entries(entries).catch((error) => set_outcome(`The dropped files could not be read: ${error.message}`));
    });
}

function start_page() {
    key.addEventListener('input', show_key_count);
    hide_key(true);
    $('show-key').addEventListener('change', () => hide_key(!$('show-key').checked));
    $('files').addEventListener('change', () => pick($('files'), false));
    $('folder').addEventListener('change', () => pick($('folder'), true));
    $('cancel').addEventListener('click', () => {
        $('cancel').disabled = true;
        $('run-status').textContent += '  (cancelling at the end of this file)';
        worker?.postMessage({ kind: 'cancel' });
    });
    $('save-report').addEventListener('click', () => download('report.txt', new Blob([report.text()], { type: 'text/plain' })));
    $('save-last-run').addEventListener('click', async () => download('last run report.txt', await kept_report()));
    $('forget-last-run').addEventListener('click', () => {
        $('last-run').hidden = true;
        note_run_ended();
    });
    $('report').addEventListener('scroll', () => {
        const box = $('report');
        report.follow = box.scrollTop + box.clientHeight >= box.scrollHeight - report.line_height;
        report.schedule();
    });
    listen_for_drops();

    $('form').addEventListener('submit', (event) => {
        event.preventDefault();
        if (busy)
            return;
        clear_run();
        const bytes = take_key();
        if (bytes === null)
            return;
        replace_key_field();
        run({ kind: 'download', key: bytes, files: chosen?.entries ?? [], zip_name: chosen?.zip_name ?? 'translated.zip' }, [bytes.buffer]);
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
            if (bytes === null)
                return;
            replace_key_field();
            run({ kind: 'in_place', key: bytes, folder }, [bytes.buffer]);
        });
    }

    if (window.isSecureContext)
        navigator.serviceWorker?.register('sw.js').catch(() => {});
    show_key_count();
    show_last_run();
}

// Shown until here: opened from disk, the browser does not run this module.
$('unserved').hidden = location.protocol === 'file:' ? false : true;
let framed;
try {
    framed = window.top !== window.self;
} catch {
    framed = true;
}
if (location.protocol === 'file:' || framed) {
    // Framed, another page could draw over this one and steer its clicks.
    $('framed').hidden = !framed;
    set_busy(true);
    $('cancel').hidden = true;
    key.disabled = true;
} else {
    start_page();
}
