#!/usr/bin/env python3
"""Draws the package's PNG icons: the circular Quorvel Hub logo on a
transparent background, at every size the package lists.

The PNGs are committed beside this script and, for the start page, in
bootstrap/assets; run it again (python3, standard
library only) after changing the drawing:  python3 packaging/icons/draw_icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Size in pixels of each file of the package's icon list.
SIZES = {"32x32.png": 32, "64x64.png": 64, "128x128.png": 128, "128x128@2x.png": 256, "icon.png": 512}
# The start page's logo and title-bar icon: the same drawing, in its assets.
PAGE_ASSETS = os.path.join(HERE, "..", "..", "bootstrap", "assets")
PAGE_SIZES = {"hub-logo.png": 160, "hub-icon.png": 40}

DISC = (0x0B, 0x6E, 0x74)  # deep teal, lighter than the window's #041620
DISC_EDGE = (0x04, 0x16, 0x20)
MARK = (0xF2, 0xFA, 0xF9)
SAMPLES = 4  # per axis: 16 samples a pixel smooth the edges at 32 px


def coverage(x, y):
    """Colour and opacity of the logo at (x, y), in units where the disc has radius 1."""
    r = math.hypot(x, y)
    if r > 1.0:
        return None
    # The mark: a ring with a tail toward the lower right, a "Q" and a hub.
    ring = 0.44 <= r <= 0.62
    tail = 0.34 <= x <= 0.68 and 0.34 <= y <= 0.68 and abs(x - y) <= 0.11
    dot = r <= 0.16
    if ring or tail or dot:
        return MARK
    # The disc darkens toward its rim.
    t = min(1.0, max(0.0, (r - 0.75) / 0.25))
    return tuple(round(a + (b - a) * t) for a, b in zip(DISC, DISC_EDGE))


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type 0 for the row
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = ((px + (sx + 0.5) / SAMPLES) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / SAMPLES) / size) * 2 - 1
                    c = coverage(x, y)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                row += bytes(round(a / hits) for a in acc) + bytes([round(255 * hits / SAMPLES**2)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    for name, size in SIZES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(size, render(size)))
    os.makedirs(PAGE_ASSETS, exist_ok=True)
    for name, size in PAGE_SIZES.items():
        with open(os.path.join(PAGE_ASSETS, name), "wb") as f:
            f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
