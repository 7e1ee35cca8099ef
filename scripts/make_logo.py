#!/usr/bin/env python3
"""Writes resources/static/logo.png: the tablets' fall-back icon (a blue "G" with an orange bar on a dark rounded
square).

Pure standard library (zlib, struct), so the logo can be regenerated anywhere; run once, the PNG is committed.
Usage: scripts/make_logo.py [output path]
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE_PX = 256
SUPERSAMPLING = 4  # samples per pixel side, for smooth edges
BACKGROUND = (0x11, 0x11, 0x13)
RING_COLOUR = (0x6E, 0x93, 0xC2)  # accent blue
BAR_COLOUR = (0xE2, 0xA5, 0x42)  # accent orange
CORNER_RADIUS = 0.22  # of the side
RING_OUTER = 0.36
RING_INNER = 0.24
GAP_FROM_DEG, GAP_TO_DEG = -5.0, 60.0  # opening of the G, counter-clockwise from the right
BAR_HALF_HEIGHT = 0.06


def inside_rounded_square(x, y):
    r = CORNER_RADIUS
    dx = max(abs(x - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(y - 0.5) - (0.5 - r), 0.0)
    return dx * dx + dy * dy <= r * r


def letter_colour(x, y):
    """The colour of the letter at (x, y), or None outside it."""
    dx, dy = x - 0.5, 0.5 - y  # y up
    distance = math.hypot(dx, dy)
    angle = math.degrees(math.atan2(dy, dx))
    if 0.5 <= x and -BAR_HALF_HEIGHT <= dy <= BAR_HALF_HEIGHT and distance <= RING_OUTER:
        return BAR_COLOUR
    if RING_INNER <= distance <= RING_OUTER and not (GAP_FROM_DEG < angle < GAP_TO_DEG):
        return RING_COLOUR
    return None


def pixel(px, py):
    samples = SUPERSAMPLING * SUPERSAMPLING
    card = 0
    total = [0, 0, 0]
    for sy in range(SUPERSAMPLING):
        for sx in range(SUPERSAMPLING):
            x = (px + (sx + 0.5) / SUPERSAMPLING) / SIZE_PX
            y = (py + (sy + 0.5) / SUPERSAMPLING) / SIZE_PX
            if inside_rounded_square(x, y):
                card += 1
                colour = letter_colour(x, y) or BACKGROUND
                total = [t + c for t, c in zip(total, colour)]
    if card == 0:
        return (0, 0, 0, 0)
    return tuple(round(t / card) for t in total) + (round(255 * card / samples),)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def encode_png(rows):
    header = struct.pack(">IIBBBBB", SIZE_PX, SIZE_PX, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + bytes(channel for p in row for channel in p) for row in rows)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw, 9)) + \
        png_chunk(b"IEND", b"")


def main():
    default = Path(__file__).resolve().parent.parent / "resources" / "static" / "logo.png"
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_bytes(encode_png([[pixel(px, py) for px in range(SIZE_PX)] for py in range(SIZE_PX)]))
    print(output)


if __name__ == "__main__":
    main()
