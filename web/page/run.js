// The run loop of the page, without the DOM: which files a run takes, in
// which order, under which key, and the lines it reports, as the command
// line `xlat 'FOLDER/*' KEY` does. The page's worker and the tests share it.

export const key_length = 7;

export const messages = {
    invalid_key: 'Invalid key.',
    not_found: 'File not found.',
    unable_to_open: 'Unable to open file.',
    unable_to_read: 'Unable to read file.',
    unable_to_write: 'Unable to write file.',
    unable_to_close: 'Unable to close file.',
    interrupted: 'Translation interrupted.',
};

const encoder = new TextEncoder();

// The key's bytes, or null unless it is exactly seven bytes of UTF-8 (a
// command line cannot carry a NUL byte, so neither can the key).
export function key_bytes(text) {
    const bytes = encoder.encode(text);
    if (bytes.length !== key_length || bytes.includes(0)) {
        bytes.fill(0);
        return null;
    }
    return bytes;
}

export function key_byte_count(text) {
    return encoder.encode(text).length;
}

// Ascending order of the names' UTF-8 bytes, the order of every xlat host.
// JavaScript compares UTF-16 units, which puts U+10000 and up (a surrogate
// pair, from 0xD800) before U+E000 to U+FFFF: not the bytes' order.
export function compare_names(a, b) {
    return compare_bytes(encoder.encode(a), encoder.encode(b));
}

function compare_bytes(x, y) {
    const n = Math.min(x.length, y.length);
    for (let i = 0; i < n; ++i)
        if (x[i] !== y[i])
            return x[i] - y[i];
    return x.length - y.length;
}

// What a run takes of the entries picked: files only, directly in the folder
// (depth 0; a folder input gives each file's path below the chosen folder),
// no name beginning with '.', in byte order. Each entry is
// { name, kind: 'file' | 'directory', depth }.
export function run_order(entries) {
    // Each name's bytes once, not once a comparison: 20,000 names are some
    // 300,000 comparisons.
    const keyed = entries
        .filter((entry) => entry.kind === 'file' && (entry.depth ?? 0) === 0 && !entry.name.startsWith('.'))
        .map((entry) => ({ entry, bytes: encoder.encode(entry.name) }));
    keyed.sort((a, b) => compare_bytes(a.bytes, b.bytes));
    return keyed.map(({ entry }) => entry);
}

// The report line, with the name's control characters (C0, DEL, C1) shown
// as '?' as the command line shows them, and so are the bidirectional
// controls (marks, embeddings, overrides, isolates), which would show the
// rest of the line reversed.
export function shown_name(name) {
    return name.replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, '?');
}

export function completed_line(name) {
    return `Translation completed (${shown_name(name)}).`;
}

class run_failure extends Error {}

// Not an async function: a frame and a promise fewer for each step, which
// a folder of small files takes four of a file.
function step(message, work) {
    const failed = (error) => Promise.reject(Object.assign(new run_failure(message), { cause: error }));
    try {
        return Promise.resolve(work()).catch(failed);
    } catch (error) {
        return failed(error);
    }
}

// Translates the files of one run, in run order, with the cipher module
// (cipher.js). Each file is { name, size, read(position, length) }, where
// read gives a promise of exactly those bytes; target.open(file) gives
// { write(bytes), close(), abort() }, each a promise; write's bytes are the
// module's own memory, valid until its promise settles (write(bytes, spare)
// may keep spare, a buffer of the same length, in place of a copy).
// events.line(text) gets
// each report line and the failure message; events.progress(index, done)
// gets each file's bytes done; events.cancelled(), asked before each file,
// ends the run there, as Ctrl-C does the command line's: the file in hand is
// finished, the rest not begun. Returns { ok, lines, interrupted, done },
// done the count of files translated.
export async function translate_run(cipher, key, files, target, events = {}) {
    const lines = [];
    const say = (line) => {
        lines.push(line);
        events.line?.(line);
    };
    if (key === null) {
        say(messages.invalid_key);
        return { ok: false, lines };
    }
    if (files.length === 0) {
        key.fill(0);
        say(messages.not_found);
        return { ok: false, lines };
    }
    cipher.start_run(key);
    key.fill(0);
    let index = 0;
    try {
        for (; index < files.length; ++index) {
            if (events.cancelled?.()) {
                say(messages.interrupted);
                return { ok: false, lines, interrupted: true, done: index };
            }
            // A file may be handed over after the run began (the page's feed
            // of a large folder), and the small ones after it are asked for
            // now: each read is a round trip to the browser.
            if (files[index].ready)
                await files[index].ready;
            read_ahead(files, index, cipher.piece_size);
            await translate_file(cipher, files[index], target, (done) => events.progress?.(index, done));
            say(completed_line(files[index].name));
        }
        return { ok: true, lines, done: index };
    } catch (error) {
        if (!(error instanceof run_failure))
            throw error;
        events.failure?.(index, error.cause);
        say(error.message);
        return { ok: false, lines, failed: index, done: index };
    } finally {
        cipher.forget();
    }
}

const pieces_ahead = 2;
const files_ahead = 32;
const bytes_ahead = 4 * 1048576;

function read_ahead(files, index, piece_size) {
    let bytes = 0;
    // This file's own first, so that the browser takes the reads in order.
    for (let i = index; i < files.length && i <= index + files_ahead; ++i) {
        const file = files[i];
        if (!file.prefetch || file.size === undefined || (bytes += file.size) > bytes_ahead)
            return;
        file.prefetch(Math.min(file.size, piece_size));
    }
}

async function translate_file(cipher, file, target, progress) {
    // The table first, as the command line builds it before the open: a file
    // that fails to open has still drawn from the source.
    cipher.start_file();
    const out = await step(messages.unable_to_open, () => target.open(file));
    try {
        // An empty file is read all the same: in Chromium a picked file gone
        // since has the size 0, and only a read tells it from an empty one.
        if (file.size === 0 && (await step(messages.unable_to_read, () => file.read(0, 0))).length !== 0)
            throw new run_failure(messages.unable_to_read);
        // Pieces ahead are read while this one is translated and written:
        // the browser reads a file fastest with a few large reads in flight.
        const ahead = [];
        let asked = 0;
        const ask = () => {
            for (; ahead.length < pieces_ahead && asked < file.size; asked += ahead.at(-1).length) {
                const length = Math.min(cipher.piece_size, file.size - asked);
                const bytes = file.read(asked, length);
                bytes.catch(() => {});  // seen when awaited
                ahead.push({ bytes, length });
            }
        };
        for (let position = 0; position < file.size;) {
            ask();
            const { bytes: next, length } = ahead.shift();
            const bytes = await step(messages.unable_to_read, () => next);
            if (bytes.length !== length)
                throw new run_failure(messages.unable_to_read);
            ask();
            const view = cipher.piece(length);
            view.set(bytes);
            cipher.translate(length);
            // The target copies what it keeps before it returns, into the
            // piece as read if it likes, which is then its own: a new buffer
            // of 16 MiB costs more than the copy.
            await step(messages.unable_to_write, () => out.write(view, bytes));
            view.fill(0);
            position += length;
            progress(position);
        }
        await step(messages.unable_to_close, () => out.close());
    } catch (error) {
        // A failed file is left as it was: nothing of it is kept.
        await out.abort().catch(() => {});
        throw error;
    }
}

// A picked File, read in pieces. A read of nothing reads the whole file,
// which fails if it is gone, where a slice of nothing would not look; so
// does a read of all of it, with no slice, which Chromium makes a new blob of
// at the cost of a round trip to the browser.
// prefetch(length) asks for the first length bytes early; they are handed
// over once.
export function file_source(file, name = file.name) {
    const whole = (position, length) => length === 0 || (position === 0 && length === file.size);
    const read = async (position, length) =>
        new Uint8Array(await (whole(position, length) ? file : file.slice(position, position + length)).arrayBuffer());
    let early = null;
    return {
        name,
        size: file.size,
        prefetch(length) {
            if (early === null) {
                early = { length, bytes: read(0, length) };
                early.bytes.catch(() => {});  // seen when asked for
            }
        },
        read(position, length) {
            if (early && position === 0 && length === early.length) {
                const { bytes } = early;
                early = undefined;
                return bytes;
            }
            return read(position, length);
        },
    };
}
