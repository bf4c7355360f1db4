#!/usr/bin/env python3
"""Draws the page's icons, page/icon-192.png and page/icon-512.png, as
page/icon.svg draws them: a white X on a square of the page's colour. Run it
after changing the drawing; the PNGs are kept in the tree."""
import struct
import zlib
from pathlib import Path

BACKGROUND = (0x24, 0x56, 0x6B)
STROKE = (0xFF, 0xFF, 0xFF)
HALF_WIDTH = 0.075   # of the side: the X's strokes, as in icon.svg
REACH = 0.25         # the X's ends from the centre, inside a maskable icon's safe circle


def covered(x, y):
    """Whether a point of the unit square lies on one of the X's strokes,
    each from corner to corner of the middle half, butt-ended."""
    u, v = x - 0.5, y - 0.5
    for along, across in (((u + v) / 2 ** 0.5, (u - v) / 2 ** 0.5), ((u - v) / 2 ** 0.5, (u + v) / 2 ** 0.5)):
        if abs(across) <= HALF_WIDTH and abs(along) <= REACH * 2 ** 0.5:
            return True
    return False


def draw(size, samples=4):
    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            hits = sum(covered((i + (a + 0.5) / samples) / size, (j + (b + 0.5) / samples) / size)
                       for a in range(samples) for b in range(samples))
            share = hits / (samples * samples)
            row += bytes(round(s * share + g * (1 - share)) for s, g in zip(STROKE, BACKGROUND))
        rows.append(bytes(row))
    return png(size, b''.join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    header = struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')


if __name__ == '__main__':
    page = Path(__file__).parent / 'page'
    for size in (192, 512):
        (page / f'icon-{size}.png').write_bytes(draw(size))
