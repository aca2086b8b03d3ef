#!/usr/bin/env python3
"""Draws the Kestrel Core logo: a gold coin on a dark field with a kestrel in flight.

Writes a 1254 x 1254 RGBA PNG (8 bits per channel) with anti-aliased shapes; only the
standard library is used. Usage: make_logo.py [OUTPUT]  (default: logo.png beside this file)
"""
import math
import os
import struct
import sys
import zlib

SIZE = 1254
SUB = 5  # sub-scanlines per pixel row for polygon coverage

GOLD_LIGHT = (255, 216, 102)
GOLD = (230, 172, 40)
GOLD_DARK = (150, 100, 18)
FIELD_IN = (44, 36, 22)
FIELD_OUT = (16, 13, 9)


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def mirror(right_half):
    """A closed outline from its right half (x >= 0), listed from top to bottom."""
    left = [(-x, y) for (x, y) in reversed(right_half) if x != 0.0]
    return right_half + left


# The kestrel, seen from below, in units of the coin radius (y grows downwards).
KESTREL = mirror([
    (0.0, -0.52),
    (0.05, -0.505), (0.085, -0.465), (0.095, -0.41),
    (0.13, -0.35),
    (0.24, -0.37), (0.38, -0.41), (0.52, -0.45), (0.64, -0.47), (0.76, -0.455),
    (0.68, -0.40), (0.58, -0.33), (0.49, -0.27), (0.54, -0.255),
    (0.42, -0.20), (0.45, -0.185), (0.32, -0.145), (0.35, -0.13), (0.22, -0.10),
    (0.14, -0.05), (0.115, 0.06),
    (0.08, 0.18), (0.17, 0.40), (0.13, 0.435), (0.065, 0.415),
    (0.0, 0.45),
])

# The eyes: two small dark marks on the head.
EYES = [[(sx * 0.038 + 0.014 * math.cos(a), -0.465 + 0.012 * math.sin(a))
         for a in (2 * math.pi * i / 16 for i in range(16))] for sx in (-1, 1)]


def reeds(count, r0, r1, half_width):
    """Short radial bars around the rim."""
    polys = []
    for i in range(count):
        a = 2 * math.pi * i / count
        c, s = math.cos(a), math.sin(a)
        px, py = -s * half_width, c * half_width
        polys.append([(c * r0 + px, s * r0 + py), (c * r1 + px, s * r1 + py),
                      (c * r1 - px, s * r1 - py), (c * r0 - px, s * r0 - py)])
    return polys


def coverage_rows(polygons, size, scale, cx, cy):
    """Per-row coverage (0..1) of the union of non-overlapping polygons (even-odd)."""
    edges = []
    for poly in polygons:
        pts = [(cx + x * scale, cy + y * scale) for (x, y) in poly]
        for i in range(len(pts)):
            x0, y0 = pts[i]
            x1, y1 = pts[(i + 1) % len(pts)]
            if y0 != y1:
                edges.append((x0, y0, x1, y1))
    rows = {}
    for row in range(size):
        acc = None
        for s in range(SUB):
            y = row + (s + 0.5) / SUB
            xs = []
            for (x0, y0, x1, y1) in edges:
                if (y0 <= y < y1) or (y1 <= y < y0):
                    xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
            if not xs:
                continue
            xs.sort()
            if acc is None:
                acc = [0.0] * size
            w = 1.0 / SUB
            for k in range(0, len(xs) - 1, 2):
                a, b = max(0.0, xs[k]), min(float(size), xs[k + 1])
                if b <= a:
                    continue
                ia, ib = int(a), int(b)
                if ia == ib:
                    acc[ia] += (b - a) * w
                    continue
                acc[ia] += (ia + 1 - a) * w
                for i in range(ia + 1, ib):
                    acc[i] += w
                if ib < size:
                    acc[ib] += (b - ib) * w
        if acc is not None:
            rows[row] = acc
    return rows


def ring_alpha(d, inner, outer):
    """Anti-aliased coverage of the ring inner <= d <= outer (pixels)."""
    return clamp01(d - inner + 0.5) * clamp01(outer - d + 0.5)


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "logo.png")
    c = SIZE / 2.0
    R = SIZE / 2.0 - 6  # coin radius in pixels

    bird = coverage_rows([KESTREL], SIZE, 0.9 * R, c, c + 0.04 * R)
    eye = coverage_rows(EYES, SIZE, 0.9 * R, c, c + 0.04 * R)
    reed = coverage_rows(reeds(72, 0.885, 0.955, 0.012), SIZE, R, c, c)

    raw = bytearray()
    for y in range(SIZE):
        raw.append(0)  # filter: none
        by, ey, ry = bird.get(y), eye.get(y), reed.get(y)
        dy = y + 0.5 - c
        for x in range(SIZE):
            dx = x + 0.5 - c
            d = math.sqrt(dx * dx + dy * dy)
            outside = clamp01(R - d + 0.5)
            if outside <= 0.0:
                raw += b"\x00\x00\x00\x00"
                continue
            t = d / R
            # Dark field with a soft glow towards the middle.
            col = lerp(FIELD_IN, FIELD_OUT, clamp01(t * 1.1))
            # Outer rim: gold shading from the upper left.
            shade = clamp01(0.5 - 0.5 * (dx + dy) / (R * 1.42))
            rim_col = lerp(GOLD_DARK, GOLD_LIGHT, shade)
            col = lerp(col, rim_col, ring_alpha(d, 0.965 * R, R + 1))
            col = lerp(col, lerp(GOLD_DARK, GOLD, shade), ring_alpha(d, 0.845 * R, 0.865 * R))
            if ry is not None and ry[x] > 0.0:
                col = lerp(col, lerp(GOLD_DARK, GOLD, shade), clamp01(ry[x]))
            if by is not None and by[x] > 0.0:
                g = clamp01(0.5 - dy / (R * 1.1))
                col = lerp(col, lerp(GOLD, GOLD_LIGHT, g), clamp01(by[x]))
            if ey is not None and ey[x] > 0.0:
                col = lerp(col, FIELD_OUT, clamp01(ey[x]))
            raw += bytes((int(col[0] + 0.5), int(col[1] + 0.5), int(col[2] + 0.5),
                          int(outside * 255 + 0.5)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(out_path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
