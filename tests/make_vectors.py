#!/usr/bin/env python3
"""Writes the known-answer vectors of xlat's keystream.

An implementation of the keystream kept apart from the C++ one, written from
the format description in docs/format.md: the vectors in vectors.txt were made by
this script and agree with the C++ build, so each side checks the other.

    python3 tests/make_vectors.py > tests/vectors.txt
"""
import hashlib

BLOCK = 16384
KEY_CURSOR_START = 0
RANDOM_START = 0x1D872B41
BLOCK_SEED = 0x5A3C


class Run:
    def __init__(self, key):
        assert len(key) == 7 and 0 not in key
        self.saved = bytes(key) + b"\0"
        self.state = RANDOM_START

    def draw(self):
        self.state = (self.state * 22695477 + 1) & 0xFFFFFFFF
        return (self.state >> 16) & 0x7FFF

    def translate_file(self, data):
        work = bytearray(self.saved)
        table = [list(work[:7])]
        for r in range(1, 256):
            row = [(table[r - 1][c] + 1) & 0xFF for c in range(6)]
            for _ in range(6):
                last = self.draw() & 0xFF
            table.append(row + [last])
        cursor = KEY_CURSOR_START
        out = bytearray(data)
        for start in range(0, len(out), BLOCK):
            self.state = BLOCK_SEED
            for i in range(start, min(start + BLOCK, len(out))):
                v = work[cursor]
                for c in range(7):
                    v = table[v][c]
                    out[i] ^= v
                work[cursor] = (work[cursor] + 1) & 0xFF
                if work[cursor] == 0xFF:
                    work[cursor] = ((self.draw() & 0xFF) - 1) & 0xFF
                cursor = (cursor + 1) % 8
        return bytes(out)


def pattern(size):
    return bytes(i % 251 for i in range(size))


VECTORS = [
    ("one byte, plain key", b"Secret7", [1]),
    ("empty file: reported, no bytes", b"Secret7", [0]),
    ("one short block", b"abcdefg", [1000]),
    ("one byte short of a block", b"abcdefg", [BLOCK - 1]),
    ("exactly one block", b"abcdefg", [BLOCK]),
    ("a block and one byte: the source restarts for the second block", b"abcdefg", [BLOCK + 1]),
    ("two full blocks and a short third", b"K3y-0ne", [2 * BLOCK + 777]),
    ("bytes 0xFE and 0xFF: replacement by a draw, and wrap to 0", bytes([0xFE, 0xFF, 0xF0, 0x01, 0x7F, 0x80, 0xFD]), [600, 3000]),
    ("several files: each table draws from the state the file before left", b"Chained", [5, 0, BLOCK + 3, 0, 42]),
    ("same sizes, other key", b"chained", [5, 0, BLOCK + 3, 0, 42]),
    ("a long run of files, sizes in run order", b"~!@#$%^", [100 * k + 1 for k in range(12)]),
]


def main():
    print("# xlat known-answer vectors. Made by tests/make_vectors.py; do not edit by hand.")
    print("# Each file holds the fixed input (byte i is i mod 251) before the run.")
    print("# vector KEY-HEX SIZE:SHA256-OF-TRANSLATED-FILE ... (files in run order)")
    for note, key, sizes in VECTORS:
        run = Run(key)
        files = [f"{size}:{hashlib.sha256(run.translate_file(pattern(size))).hexdigest()}" for size in sizes]
        print(f"\n# {note}")
        print(f"vector {key.hex()} {' '.join(files)}")


if __name__ == "__main__":
    main()
