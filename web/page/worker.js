// The page's work, off its thread: loads the cipher module, then runs each
// request the page posts, either into a download (one file as itself,
// several as one zip) or in place in a folder the page was given.
import { load_cipher, module_names, pick_module } from './cipher.js';
import { file_source, messages, run_order, shown_name, translate_run } from './run.js';
import { zip_writer } from './zip.js';

let cipher_loading = null;

async function fetch_bytes(name) {
    const response = await fetch(name);
    if (!response.ok)
        throw new Error(`${name}: ${response.status}`);
    return new Uint8Array(await response.arrayBuffer());
}

// SIMD where the engine validates the SIMD module, the compact form elsewhere.
function cipher() {
    cipher_loading ??= (async () => {
        const simd = await fetch_bytes(module_names.simd);
        return load_cipher(pick_module(simd) === 'simd' ? simd : await fetch_bytes(module_names.compact));
    })();
    return cipher_loading;
}
cipher().catch(() => {});  // loaded now, before the first request; a failure is the request's

// Small pieces gathered into one of a MiB before they go on: a zip of many
// small files is three pieces a file, and each piece sent is a message (to
// the service worker) or a blob (to the browser). send(bytes, owned) takes
// them; owned bytes are the sender's to keep, others only until it returns.
const gathered_size = 1048576;

// The first piece goes at once (the browser begins the download with it),
// and none waits more than about a tenth of a second: a timer rather than a
// look at the clock for each piece, which costs about what a small piece's
// copy does.
function gathered(send) {
    let buffer = new Uint8Array(gathered_size);
    let used = 0;
    let first = true;
    let timer = null;
    const flush = () => {
        clearTimeout(timer);
        timer = null;
        if (used > 0)
            send(buffer.subarray(0, used), true);
        buffer = new Uint8Array(gathered_size);
        used = 0;
    };
    return {
        // spare, if given, is bytes's length and the pusher's no more.
        push(bytes, spare) {
            if (bytes.length >= gathered_size / 4) {
                flush();
                if (spare) {
                    spare.set(bytes);
                    send(spare, true);
                } else {
                    send(bytes, false);
                }
                return;
            }
            if (used + bytes.length > gathered_size)
                flush();
            buffer.set(bytes, used);
            used += bytes.length;
            if (first)
                flush();
            else
                timer ??= setTimeout(flush, 100);
            first = false;
        },
        flush,
    };
}

// The output, built as a blob a few pieces at a time: the browser keeps a
// blob's bytes out of the worker's memory (Chromium on disk when it is
// large), so no file is held whole here. Where the page has its service
// worker, stream_sink passes the pieces on to the download instead.
function blob_sink() {
    let blob = new Blob([]);
    let parts = [];
    let held = 0;
    const merge = () => {
        blob = new Blob([blob, ...parts]);
        parts = [];
        held = 0;
    };
    // Copied where not owned: the bytes are the module's memory.
    const pieces = gathered((bytes) => {
        parts.push(new Blob([bytes]));
        held += bytes.length;
        if (held >= 16 * 1048576)
            merge();
    });
    return {
        push: (bytes, spare) => pieces.push(bytes, spare),
        drain: async () => {},
        finish(type) {
            pieces.flush();
            merge();
            return new Blob([blob], { type });
        },
        fail() {},
    };
}

// Pieces go out on the port as the service worker's stream asks for them,
// four ahead; a download cancelled in the browser fails the next write.
function stream_sink(port) {
    let credit = 4;
    let cancelled = false;
    let wake = null;
    port.onmessage = ({ data }) => {
        if (data === 'cancel')
            cancelled = true;
        else
            ++credit;
        wake?.();
        wake = null;
    };
    const pieces = gathered((bytes, owned) => {
        // Moved, not copied, to the service worker: a gathered buffer whole,
        // the module's bytes as a copy.
        const out = owned ? bytes : bytes.slice();
        --credit;
        port.postMessage({ bytes: out.buffer, length: out.length }, [out.buffer]);
    });
    return {
        get cancelled() { return cancelled; },
        push: (bytes, spare) => pieces.push(bytes, spare),
        async drain() {
            while (credit <= 0 && !cancelled)
                await new Promise((resolve) => { wake = resolve; });
            if (cancelled)
                throw new Error('the download was cancelled');
        },
        finish() {
            pieces.flush();
            port.postMessage({ end: true });
            return null;
        },
        fail(reason) {
            port.postMessage({ error: reason });
        },
    };
}

function single_target(sink) {
    return {
        open: async () => ({
            write: async (bytes, spare) => {
                sink.push(bytes, spare);
                await sink.drain();
            },
            close: async () => {},
            abort: async () => {},
        }),
    };
}

function zip_target(sink) {
    const zip = new zip_writer((bytes, spare) => sink.push(bytes, spare));
    return {
        zip,
        open: async (file) => {
            zip.begin(file.name, file.size, new Date(file.modified));
            await sink.drain();
            return {
                write: async (bytes, spare) => {
                    zip.data(bytes, spare);
                    await sink.drain();
                },
                close: async () => zip.end(),
                abort: async () => {},
            };
        },
    };
}

// Each file through a writable of its own, which the browser swaps in for
// the file when it closes; aborted, the file is left as it was.
const in_place_target = {
    open: async (file) => {
        if (file.size === 0)
            return { write: async () => {}, close: async () => {}, abort: async () => {} };
        const writable = await file.handle.createWritable({ keepExistingData: false });
        return {
            write: (bytes) => writable.write(bytes),
            close: () => writable.close(),
            abort: () => writable.abort(),
        };
    },
};

// A blob past what the browser can hold fails its reads (Chromium: past a
// few hundred MiB in all, where it does not page them to disk); its download
// would be cancelled without a word.
async function readable(blob) {
    try {
        await blob.slice(0, 1).arrayBuffer();
        await blob.slice(Math.max(blob.size - 1, 0)).arrayBuffer();
        return true;
    } catch {
        return false;
    }
}

async function folder_files(folder) {
    const entries = [];
    for await (const [name, handle] of folder.entries())
        entries.push({ name, kind: handle.kind, handle });
    const files = [];
    for (const entry of run_order(entries))
        files.push({ ...file_source(await entry.handle.getFile(), entry.name), handle: entry.handle });
    return files;
}

// The run's report, kept as it is said in last-run.txt of the page's
// origin-private folder, so that a run cut short by the page going away
// leaves a trace of how far it got. Not kept where that folder is not to be
// had (another tab's run holding it).
async function report_keeper() {
    let handle = null;
    try {
        const root = await navigator.storage.getDirectory();
        handle = await (await root.getFileHandle('last-run.txt', { create: true })).createSyncAccessHandle();
        handle.truncate(0);
    } catch {
        handle?.close();
        return { line() {}, write() {}, close() {}, kept: false };
    }
    const encoder = new TextEncoder();
    let at = 0;
    let waiting = '';
    const write = () => {
        if (waiting !== '')
            at += handle.write(encoder.encode(waiting), { at });
        waiting = '';
    };
    return {
        line(text) {
            waiting += `${text}\n`;
        },
        // With each status the page is sent: what it shows is what is kept.
        write,
        close() {
            write();
            handle.flush();
            handle.close();
        },
        kept: true,
    };
}

async function run(request) {
    const x = await cipher();
    const keeper = await report_keeper();
    try {
        return { ...(await run_with(x, request, keeper)), kept: keeper.kept };
    } finally {
        keeper.close();
    }
}

// What the page shows of the run: the lines said, the file in hand and the
// bytes done, posted at most ten times a second (and at the end), so that a
// folder of many small files is not a message a file for the page.
function status_poster(keeper, files) {
    let lines = [];
    let index = 0;
    let in_file = 0;
    let before = 0;  // the bytes of the files done
    let last = 0;
    let timer = null;
    const flush = () => {
        clearTimeout(timer);
        timer = null;
        keeper.write();
        postMessage({ kind: 'status', lines, index, name: index < files.length ? shown_name(files[index].name) : '',
                      bytes: before + in_file, files: index });
        lines = [];
        last = performance.now();
    };
    // Due now, or once the tenth of a second is over, though the run waits.
    const soon = () => {
        if (timer !== null)
            return;
        const since = performance.now() - last;
        if (since >= 100)
            flush();
        else
            timer = setTimeout(flush, 100 - since);
    };
    return {
        line(text) {
            keeper.line(text);
            const completed = text.startsWith('Translation completed');
            lines.push([text, !completed]);
            if (completed) {
                before += files[index].size;
                in_file = 0;
                ++index;
            }
            soon();
        },
        progress(at, done) {
            index = at;
            in_file = done;
            soon();
        },
        flush,
    };
}

let cancel_asked = false;
let feeding = null;  // the run's files still to come from the page: { id, files, next }

// A download's files come from the page after the request, in run order, a
// batch at a time (the page's thread pays for each picked file's size as it
// sends it): each waits, named, until its File is here.
function awaited_files(request) {
    const order = run_order(request.entries.map(({ name, depth }, index) => ({ name, depth, kind: 'file', index })));
    postMessage({ kind: 'order', id: request.id, order: order.map(({ index }) => index) });
    const files = order.map(({ name }) => {
        const file = { name, size: undefined };
        file.ready = new Promise((resolve) => { file.arrived = resolve; });
        return file;
    });
    feeding = { id: request.id, files, next: 0 };
    return files;
}

function take_batch({ id, batch }) {
    if (feeding?.id !== id)
        return;
    for (const { file, size, modified } of batch) {
        const waiting = feeding.files[feeding.next++];
        Object.assign(waiting, file_source(file, waiting.name), { size, modified });
        delete waiting.ready;
        waiting.arrived();
    }
    if (feeding.next === feeding.files.length) {
        postMessage({ kind: 'total', total: feeding.files.reduce((sum, f) => sum + f.size, 0) });
        feeding = null;
    }
}

async function run_with(x, request, keeper) {
    let files;
    try {
        files = request.kind === 'in_place' ? await folder_files(request.folder) : request.awaited;
    } catch (error) {
        request.key?.fill(0);
        const status = status_poster(keeper, []);
        status.line(messages.not_found);
        status.flush();
        return { ok: false, reason: String(error) };
    }
    const download_name = files.length === 1 ? files[0].name : request.zip_name;
    // A download's total is known once the page has handed every file over.
    const total = request.kind === 'in_place' ? files.reduce((sum, f) => sum + f.size, 0) : null;
    postMessage({ kind: 'files', count: files.length, total, simd: x.simd,
                  download_name: files.length > 0 && request.kind === 'download' ? download_name : null });
    const sink = request.port && files.length > 0 ? stream_sink(request.port) : blob_sink();
    const target = request.kind === 'in_place' ? in_place_target : files.length === 1 ? single_target(sink) : zip_target(sink);
    const status = status_poster(keeper, files);
    const events = {
        line: (text) => status.line(text),
        progress: (index, done) => status.progress(index, done),
        cancelled: () => cancel_asked,
    };
    const result = await translate_run(x, request.key, files, target, events);
    status.flush();
    if (files.length === 0)
        return { ok: false, no_files: true, picked: request.entries?.length ?? 0 };
    const interrupted = result.interrupted === true;
    if (!result.ok && !(interrupted && result.done > 0 && request.kind === 'download')) {
        sink.fail('the run failed');
        return { ok: false, cancelled: sink.cancelled, interrupted };
    }
    if (request.kind === 'in_place')
        return { ok: true };
    target.zip?.finish();
    const blob = sink.finish(target.zip ? 'application/zip' : 'application/octet-stream');
    if (blob && !(await readable(blob))) {
        status.line(messages.unable_to_write);
        status.flush();
        return { ok: false, too_large: true };
    }
    return { ok: !interrupted, interrupted, download: { name: download_name, blob } };
}

onmessage = async ({ data }) => {
    if (data.kind === 'cancel') {
        cancel_asked = true;
        return;
    }
    if (data.kind === 'more') {
        take_batch(data);
        return;
    }
    cancel_asked = false;
    if (data.kind === 'download')
        data.awaited = awaited_files(data);
    try {
        postMessage({ kind: 'done', ...(await run(data)) });
    } catch (error) {
        data.key?.fill(0);
        postMessage({ kind: 'done', ok: false, reason: String(error) });
    }
};
