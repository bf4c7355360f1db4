// The zip writer against Python's zipfile, an implementation of its own:
// UTF-8 names, CRCs, and the ZIP64 fields (forced from a low bound, since an
// archive past 4 GiB is too slow to write here).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { test } from 'node:test';

import { pattern_bytes, read_zip, temporary_folder } from './common.mjs';
import { crc32, zip_writer } from '../page/zip.js';

const python = (() => {
    try {
        execFileSync('python3', ['-c', 'import zipfile']);
        return true;
    } catch {
        return false;
    }
})();

const entries = [['a.txt', pattern_bytes(0)], ['\u{E000}é', pattern_bytes(70001, 3)], ['\u{1F600} b', pattern_bytes(9, 5)]];

function archive(options) {
    const parts = [];
    const zip = new zip_writer((bytes) => parts.push(bytes.slice()), options);
    for (const [name, bytes] of entries) {
        zip.begin(name, bytes.length, new Date(2024, 4, 17, 13, 45, 30));
        for (let at = 0; at < bytes.length; at += 30000)
            zip.data(bytes.subarray(at, at + 30000));
        zip.end();
    }
    zip.finish();
    return Buffer.concat(parts);
}

test('CRC-32 of the check string, and of pieces as of the whole', () => {
    assert.equal(crc32(0, new TextEncoder().encode('123456789')), 0xCBF43926);
    const bytes = pattern_bytes(1000, 7);
    assert.equal(crc32(crc32(0, bytes.subarray(0, 333)), bytes.subarray(333)), crc32(0, bytes));
});

for (const [what, options] of [['plain', {}], ['ZIP64', { zip64_from: 0 }]]) {
    test(`a ${what} archive reads back in Python's zipfile and here`, { skip: !python && 'no python3' }, (t) => {
        const path = join(temporary_folder(t), 'out.zip');
        writeFileSync(path, archive(options));
        const listing = JSON.parse(execFileSync('python3', ['-c', `
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, i.flag_bits & 0x800, i.date_time, hashlib.sha256(z.read(i)).hexdigest()]
                      for i in z.infolist()]))`, path], { encoding: 'utf8' }));
        const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
        assert.deepEqual(listing, entries.map(([name, bytes]) => [name, 0x800, [2024, 5, 17, 13, 45, 30], sha(bytes)]));
        assert.deepEqual(read_zip(archive(options)).map(([name, bytes]) => [name, sha(bytes)]),
                         entries.map(([name, bytes]) => [name, sha(bytes)]));
    });
}
