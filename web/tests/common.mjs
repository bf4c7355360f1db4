// Shared by the web tests: arguments, the fixed file content of the
// known-answer vectors, the native xlat, temporary folders, and the folders
// of files both the page and xlat translate.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

export const args = parseArgs({
    options: {
        site: { type: 'string' },
        xlat: { type: 'string' },
        vectors: { type: 'string' },
        chromium: { type: 'string' },
        firefox: { type: 'string' },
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

// Files of these sizes in a new folder, and the same translated by the native
// xlat in another: [web's folder, native's folder, native's report].
export function folders(t, files, key) {
    const root = temporary_folder(t);
    const web = join(root, 'web', 'picked');
    mkdirSync(web, { recursive: true });
    Object.entries(files).forEach(([name, size], i) => {
        mkdirSync(join(web, name, '..'), { recursive: true });
        writeFileSync(join(web, name), pattern_bytes(size, i));
    });
    const native = join(root, 'native');
    cpSync(web, native, { recursive: true });
    return [web, native, native_xlat(native, key)];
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

export { read_zip } from './zip_reader.mjs';
