// Both cipher modules in node against the known-answer vectors and the
// native xlat, and the run loop's rules (order, key, failures).
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { args, native_xlat, parse_vectors, pattern_bytes, sha256, temporary_folder } from './common.mjs';
import { load_cipher, module_names } from '../page/cipher.js';
import { completed_line, key_bytes, run_order, translate_run } from '../page/run.js';

const modules = {};
for (const [form, file] of Object.entries(module_names))
    modules[form] = await load_cipher(readFileSync(join(args.site, file)));

function memory_file(name, bytes) {
    return { name, size: bytes.length, read: async (at, length) => bytes.slice(at, at + length) };
}

// Collects each file's output, as the page's download does.
function memory_target() {
    const written = new Map();
    return {
        written,
        open: async (file) => {
            const parts = [];
            return {
                write: async (bytes) => parts.push(Buffer.from(bytes)),
                close: async () => written.set(file.name, Buffer.concat(parts)),
                abort: async () => {},
            };
        },
    };
}

async function run_in_memory(cipher, key, files) {
    const target = memory_target();
    const result = await translate_run(cipher, new Uint8Array(key), files, target);
    return { ...result, written: target.written };
}

test('the SIMD module takes the SIMD form, the compact one does not', () => {
    assert.equal(modules.simd.simd, true);
    assert.equal(modules.compact.simd, false);
    for (const file of Object.values(module_names))
        assert.deepEqual(WebAssembly.Module.imports(new WebAssembly.Module(readFileSync(join(args.site, file)))), []);
});

const vectors = parse_vectors(readFileSync(args.vectors, 'utf8'));
for (const [form, cipher] of Object.entries(modules)) {
    test(`known-answer vectors, ${form} module`, async () => {
        assert.ok(vectors.length > 5);
        for (const vector of vectors) {
            const files = vector.files.map((f, i) => memory_file(`f${String(i).padStart(3, '0')}`, pattern_bytes(f.size)));
            const result = await run_in_memory(cipher, vector.key, files);
            assert.equal(result.ok, true, vector.note);
            files.forEach((f, i) => assert.equal(sha256(result.written.get(f.name)), vector.files[i].digest, `${vector.note}, file ${i}`));
        }
    });
}

// Names whose UTF-8 and UTF-16 orders differ, a hidden file and a subfolder
// that a run passes over, block edges, and a long file whose blocks reach the
// kept schedules' cycle.
test('both modules give the native bytes over a folder', async (t) => {
    const dir = temporary_folder(t);
    const sizes = { 'a': 0, 'b': 1, 'B': 16383, 'c': 16384, 'd': 16385, '\u{E000}': 32769, '\u{1F600}': 1000,
                    'é': 8 * 1048576 + 12345, 'z': 4 * 1048576 };
    Object.entries(sizes).forEach(([name, size], i) => writeFileSync(join(dir, name), pattern_bytes(size, i)));
    writeFileSync(join(dir, '.hidden'), 'x');
    mkdirSync(join(dir, 'sub'));
    writeFileSync(join(dir, 'sub', 'inner'), 'y');
    const key = 'Secrét';  // seven bytes, six characters
    const entries = readdirSync(dir).map((name) => ({ name, kind: statSync(join(dir, name)).isFile() ? 'file' : 'directory' }));
    const order = run_order(entries);
    assert.deepEqual(order.map((e) => e.name), ['B', 'a', 'b', 'c', 'd', 'z', 'é', '\u{E000}', '\u{1F600}']);
    const inputs = order.map((e) => memory_file(e.name, readFileSync(join(dir, e.name))));
    const web = {};
    for (const [form, cipher] of Object.entries(modules))
        web[form] = await run_in_memory(cipher, key_bytes(key), inputs);
    const report = native_xlat(dir, key);
    for (const [form, result] of Object.entries(web)) {
        assert.equal(result.lines.map((l) => l + '\n').join(''), report, form);
        for (const e of order)
            assert.ok(result.written.get(e.name).equals(readFileSync(join(dir, e.name))), `${form}, ${e.name}`);
    }
});

test('after a run, no copy of the key or of the last piece is left in the module', async () => {
    for (const [form, cipher] of Object.entries(modules)) {
        const bytes = pattern_bytes(100000, 9);
        const result = await run_in_memory(cipher, Buffer.from('Zq!9#Kx'), [memory_file('a', bytes)]);
        const memory = Buffer.from(cipher.memory());
        assert.equal(memory.indexOf(Buffer.from('Zq!9#Kx')), -1, form);
        assert.equal(memory.indexOf(result.written.get('a').subarray(50000, 50064)), -1, form);
        assert.equal(memory.indexOf(Buffer.from(bytes.subarray(50000, 50064))), -1, form);
    }
});

test('keys are seven bytes of UTF-8, and nothing is read under any other', async () => {
    const cases = [['Secret7', true], ['Secrét', true], ['Secret', false], ['Secret78', false], ['Secret7é', false],
                   ['Sec\0et7', false], ['', false], ['\u{1F600}abc', true]];
    for (const [text, valid] of cases)
        assert.equal(key_bytes(text) !== null, valid, JSON.stringify(text));
    const file = { name: 'f', size: 5, read: async () => assert.fail('read under an invalid key') };
    const result = await translate_run(modules.simd, key_bytes('Secret'), [file], memory_target());
    assert.deepEqual(result.lines, ['Invalid key.']);
});

test('runs that fail stop at the file that failed, with the command line\'s messages', async () => {
    const bytes = pattern_bytes(3 * 1048576);
    const cases = [
        ['read fails', { read: async () => { throw new Error('gone'); } }, {}, 'Unable to read file.'],
        ['read short', { read: async (at, length) => bytes.slice(at, at + length - 1) }, {}, 'Unable to read file.'],
        ['open fails', {}, { open: true }, 'Unable to open file.'],
        ['write fails', {}, { write: true }, 'Unable to write file.'],
        ['close fails', {}, { close: true }, 'Unable to close file.'],
    ];
    for (const [what, source, faults, message] of cases) {
        const files = ['a', 'b', 'c'].map((name) => memory_file(name, bytes));
        Object.assign(files[1], source);
        const events = [];
        const target = {
            open: async (file) => {
                if (faults.open && file.name === 'b')
                    throw new Error('refused');
                events.push(`open ${file.name}`);
                return {
                    write: async () => { if (faults.write && file.name === 'b') throw new Error('full'); },
                    close: async () => { if (faults.close && file.name === 'b') throw new Error('lost'); events.push(`close ${file.name}`); },
                    abort: async () => events.push(`abort ${file.name}`),
                };
            },
        };
        const result = await translate_run(modules.simd, key_bytes('Secret7'), files, target);
        assert.equal(result.ok, false, what);
        assert.deepEqual(result.lines, [completed_line('a'), message], what);
        assert.ok(!events.includes('open c') && !events.includes('close b'), what);
        if (!faults.open)
            assert.ok(events.includes('abort b'), what);
    }
    const none = await translate_run(modules.simd, key_bytes('Secret7'), [], memory_target());
    assert.deepEqual(none.lines, ['File not found.']);
    const wrong = await translate_run(modules.simd, key_bytes('Secret'), [memory_file('a', bytes)], memory_target());
    assert.deepEqual(wrong.lines, ['Invalid key.']);
    assert.equal(completed_line('a\nb\u0085c\u007f'), 'Translation completed (a?b?c?).');
});

// Every control the report shows as '?': C0, DEL, C1, and the bidirectional
// ones, which would show the rest of the line reversed; their neighbours not.
test('report names: control and bidirectional characters shown as ?', () => {
    const shown = ['\u0000', '\u001f', '\u007f', '\u0080', '\u009f', '\u061c', '\u200e', '\u200f',
                   '\u202a', '\u202b', '\u202c', '\u202d', '\u202e', '\u2066', '\u2067', '\u2068', '\u2069'];
    const kept = [' ', '~', '\u00a0', '\u061b', '\u200d', '\u2010', '\u2029', '\u202f', '\u2065', '\u206a', 'é'];
    for (const c of shown)
        assert.equal(completed_line(`a${c}b`), 'Translation completed (a?b).', c.codePointAt(0).toString(16));
    for (const c of kept)
        assert.equal(completed_line(`a${c}b`), `Translation completed (a${c}b).`, c.codePointAt(0).toString(16));
});

// Cancel, asked before each file: the files before it done, the rest not
// opened, and the command line's line for an interrupted run.
test('a run cancelled stops before the next file, saying Translation interrupted.', async () => {
    const files = ['a', 'b', 'c'].map((name) => memory_file(name, pattern_bytes(100)));
    let asked = 0;
    const target = memory_target();
    const result = await translate_run(modules.simd, key_bytes('Secret7'), files, target, { cancelled: () => ++asked > 2 });
    assert.deepEqual(result.lines, [completed_line('a'), completed_line('b'), 'Translation interrupted.']);
    assert.deepEqual([result.ok, result.interrupted, result.done], [false, true, 2]);
    assert.deepEqual([...target.written.keys()], ['a', 'b']);
});
