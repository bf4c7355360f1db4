// Shared by the web tests: arguments, the fixed file content of the
// known-answer vectors, the native xlat, and temporary folders.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

export const args = parseArgs({
    options: {
        site: { type: 'string' },
        xlat: { type: 'string' },
        vectors: { type: 'string' },
        chromium: { type: 'string' },
        keep: { type: 'string' },
    },
}).values;

// Byte i is i mod 251, offset by seed: the vectors' input for seed 0.
export function pattern_bytes(size, seed = 0) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; ++i)
        bytes[i] = (i + seed) % 251;
    return bytes;
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

export function temporary_folder(t) {
    const dir = mkdtempSync(join(tmpdir(), 'xlat-web-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    return dir;
}

// The native xlat over every match of dir/*, as the README runs it.
export function native_xlat(dir, key) {
    return execFileSync(args.xlat, [`${dir}/*`, key], { encoding: 'utf8' });
}

export function parse_vectors(text) {
    const vectors = [];
    let note = '';
    for (const line of text.split('\n')) {
        if (line.startsWith('# ')) {
            note = line.slice(2);
            continue;
        }
        const [word, key_hex, ...files] = line.trim().split(/\s+/);
        if (word !== 'vector')
            continue;
        vectors.push({
            note,
            key: Buffer.from(key_hex, 'hex'),
            files: files.map((f) => ({ size: Number(f.split(':')[0]), digest: f.split(':')[1] })),
        });
    }
    return vectors;
}

// The entries of a stored zip archive, [name, bytes] in order, from its
// central directory (ZIP64 fields included).
export function read_zip(buffer) {
    const view = new DataView(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    let end = buffer.length - 22;
    while (view.getUint32(end, true) !== 0x06054b50)
        --end;
    let count = view.getUint16(end + 10, true);
    let at = view.getUint32(end + 16, true);
    if (at === 0xFFFFFFFF) {
        const record = Number(view.getBigUint64(end - 20 + 8, true));
        count = Number(view.getBigUint64(record + 32, true));
        at = Number(view.getBigUint64(record + 48, true));
    }
    const entries = [];
    for (let i = 0; i < count; ++i) {
        let size = view.getUint32(at + 24, true);
        let offset = view.getUint32(at + 42, true);
        const name_length = view.getUint16(at + 28, true);
        const extra_length = view.getUint16(at + 30, true);
        const name = buffer.subarray(at + 46, at + 46 + name_length).toString('utf8');
        let x = at + 46 + name_length;
        if (extra_length && view.getUint16(x, true) === 1) {
            x += 4;
            if (size === 0xFFFFFFFF) {
                size = Number(view.getBigUint64(x, true));
                x += 16;
            }
            if (offset === 0xFFFFFFFF)
                offset = Number(view.getBigUint64(x, true));
        }
        const data = offset + 30 + view.getUint16(offset + 26, true) + view.getUint16(offset + 28, true);
        entries.push([name, buffer.subarray(data, data + size)]);
        at += 46 + name_length + extra_length + view.getUint16(at + 32, true);
    }
    return entries;
}
