#!/usr/bin/env python3
"""Draws the application's icon, the page's brand mark on a dark tile, and writes
icon.ico (256 x 256 as PNG, 128, 64, 48, 32 and 16 as 32-bit images) and icon-256.png beside
this script. Needs nothing but Python.

    python3 gui/icons/make_icons.py
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [256, 128, 64, 48, 32, 16]
SAMPLES = 4  # per axis and pixel

TILE = (0x20, 0x1B, 0x18)
ACCENT = (0xF0, 0x8A, 0x48)
ACCENT_DEEP = (0xE0, 0x7A, 0x3F)

# The mark in the page's 64-unit box: two chevrons above a hexagon.
CHEVRONS = [([(19, 15.5), (32, 8), (45, 15.5)], ACCENT), ([(19, 25.5), (32, 18), (45, 25.5)], ACCENT_DEEP)]
STROKE = 3.5
HEXAGON = [(32, 30), (44.1, 37), (44.1, 51), (32, 58), (19.9, 51), (19.9, 37)]


def segment_distance(p, a, b):
    ax, ay = a
    bx, by = b
    px, py = p
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_polygon(p, points):
    x, y = p
    inside = False
    for i, (x1, y1) in enumerate(points):
        x2, y2 = points[(i + 1) % len(points)]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def inside_tile(p, radius):
    # A rounded square over the whole 64-unit box.
    x, y = p
    cx = min(max(x, radius), 64 - radius)
    cy = min(max(y, radius), 64 - radius)
    return math.hypot(x - cx, y - cy) <= radius and 0 <= x <= 64 and 0 <= y <= 64


def colour_at(p):
    """The colour of one sample of the 64-unit box, or None outside the tile."""
    if not inside_tile(p, 12):
        return None
    # The mark is drawn a little smaller than the tile, centred on it.
    q = (32 + (p[0] - 32) / 0.82, 33 + (p[1] - 32) / 0.82)
    if inside_polygon(q, HEXAGON):
        return ACCENT
    for points, colour in CHEVRONS:
        for a, b in zip(points, points[1:]):
            if segment_distance(q, a, b) <= STROKE / 2:
                return colour
    return TILE


def render(size):
    """RGBA rows, top row first."""
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    p = ((x + (sx + 0.5) / SAMPLES) * 64 / size, (y + (sy + 0.5) / SAMPLES) * 64 / size)
                    c = colour_at(p)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = SAMPLES * SAMPLES
            if a:
                row += bytes((r // a, g // a, b // a, a * 255 // n))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rows):
    """A 32-bit bottom-up BGRA bitmap with its (all-zero) AND mask, as icons hold them."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(v for i in range(0, len(row), 4)
                            for v in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                      for row in reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def main():
    images = []
    for size in SIZES:
        rows = render(size)
        if size == 256:
            data = png(size, rows)
            with open(os.path.join(HERE, "icon-256.png"), "wb") as out:
                out.write(data)
        else:
            data = dib(size, rows)
        images.append((size, data))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(os.path.join(HERE, "icon.ico"), "wb") as out:
        out.write(directory + entries + b"".join(data for _, data in images))


if __name__ == "__main__":
    main()
