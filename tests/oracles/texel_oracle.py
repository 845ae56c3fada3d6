#!/usr/bin/env python3
"""An independent decoder of the scene models' texture formats (ETC1 and ETC1A4 included), the
texture colour and the halo test, written from the format tables; checks texel_driver's answers
on random data of every format, on radial glow textures of every format, and on fixed blocks.

Usage: texel_oracle.py [--seed N] [--count N] -- COMMAND...
Needs Python 3.12 or later (its sum() of floats is the compensated sum the halo test takes);
exit status 77 otherwise.
"""

import argparse
import math
import random
import struct
import subprocess
import sys

ETC_MODIFIERS = [(2, 8), (5, 17), (9, 29), (13, 42), (18, 60), (24, 80), (33, 106), (47, 183)]

# (format, type) -> name; ETC formats take any type.
FORMATS = {
    (0x6752, 0x1401): "RGBA8", (0x6752, 0x8033): "RGBA4", (0x6752, 0x8034): "RGBA5551",
    (0x6754, 0x1401): "RGB8", (0x6754, 0x8363): "RGB565",
    (0x6756, 0x1401): "A8", (0x6756, 0x6761): "A4",
    (0x6757, 0x1401): "L8", (0x6757, 0x6761): "L4",
    (0x6758, 0x1401): "LA8", (0x6758, 0x6760): "LA4",
}
ALPHA_FORMATS = {0x6752, 0x6756, 0x6758, 0x675B}


def name_of(fmt, typ):
    if fmt == 0x675A:
        return "ETC1"
    if fmt == 0x675B:
        return "ETC1A4"
    return FORMATS.get((fmt, typ))


def etc1_block(w):
    """16 (r, g, b) texels of a block read as a little-endian 64-bit integer."""
    bit = lambda i: (w >> i) & 1
    bits = lambda lo, n: (w >> lo) & ((1 << n) - 1)
    diff, flip = bit(33), bit(32)
    t1, t2 = bits(37, 3), bits(34, 3)
    if not diff:
        b1 = [bits(60, 4) * 17, bits(52, 4) * 17, bits(44, 4) * 17]
        b2 = [bits(56, 4) * 17, bits(48, 4) * 17, bits(40, 4) * 17]
    else:
        v1 = [bits(59, 5), bits(51, 5), bits(43, 5)]
        d = [bits(56, 3), bits(48, 3), bits(40, 3)]
        d = [x - 8 if x >= 4 else x for x in d]
        v2 = [a + b for a, b in zip(v1, d)]
        widen = lambda v: (v << 3) | (v >> 2)  # Python's >> is arithmetic
        b1 = [widen(v) for v in v1]
        b2 = [widen(v) for v in v2]
    out = []
    for i in range(16):
        col, row = i // 4, i % 4
        first = (row < 2) if flip else (col < 2)
        base, table = (b1, t1) if first else (b2, t2)
        mod = ETC_MODIFIERS[table][bit(i)]
        if bit(i + 16):
            mod = -mod
        out.append(tuple(min(255, max(0, c + mod)) for c in base))
    return out


def decode(fmt, typ, data):
    name = name_of(fmt, typ)
    out = []
    if name is None:
        return out
    if name in ("ETC1", "ETC1A4"):
        size = 8 if name == "ETC1" else 16
        for at in range(0, len(data) - len(data) % size, size):
            if name == "ETC1":
                alpha = [255] * 16
                colour = struct.unpack_from("<Q", data, at)[0]
            else:
                aw = struct.unpack_from("<Q", data, at)[0]
                alpha = [((aw >> (4 * i)) & 15) * 17 for i in range(16)]
                colour = struct.unpack_from("<Q", data, at + 8)[0]
            for (r, g, b), a in zip(etc1_block(colour), alpha):
                out.append((r, g, b, a))
        return out
    unit = {"RGBA8": 4, "RGB8": 3, "RGBA4": 2, "RGBA5551": 2, "RGB565": 2, "LA8": 2}.get(name, 1)
    for at in range(0, len(data) - len(data) % unit, unit):
        u = data[at:at + unit]
        if name == "RGBA8":
            out.append((u[3], u[2], u[1], u[0]))
        elif name == "RGBA4":
            v = u[0] | u[1] << 8
            out.append(((v >> 12 & 15) * 17, (v >> 8 & 15) * 17, (v >> 4 & 15) * 17, (v & 15) * 17))
        elif name == "RGBA5551":
            v = u[0] | u[1] << 8
            out.append(((v >> 11 & 31) * 255 // 31, (v >> 6 & 31) * 255 // 31, (v >> 1 & 31) * 255 // 31,
                        255 if v & 1 else 0))
        elif name == "RGB8":
            out.append((u[2], u[1], u[0], 255))
        elif name == "RGB565":
            v = u[0] | u[1] << 8
            out.append(((v >> 11 & 31) * 255 // 31, (v >> 5 & 63) * 255 // 63, (v & 31) * 255 // 31, 255))
        elif name == "A8":
            out.append((255, 255, 255, u[0]))
        elif name == "A4":
            out.append((255, 255, 255, (u[0] & 15) * 17))
            out.append((255, 255, 255, (u[0] >> 4) * 17))
        elif name == "L8":
            out.append((u[0], u[0], u[0], 255))
        elif name == "L4":
            lo, hi = (u[0] & 15) * 17, (u[0] >> 4) * 17
            out.append((lo, lo, lo, 255))
            out.append((hi, hi, hi, 255))
        elif name == "LA8":
            out.append((u[1], u[1], u[1], u[0]))
        elif name == "LA4":
            l, a = (u[0] >> 4) * 17, (u[0] & 15) * 17
            out.append((l, l, l, a))
    return out


def colour(texels):
    rs = gs = bs = ws = 0.0
    for r, g, b, a in texels:
        if a < 128:
            continue
        w = max(r, g, b) / 255
        rs += (r / 255) * w
        gs += (g / 255) * w
        bs += (b / 255) * w
        ws += w
    if not ws > 0:
        return None
    return (rs / ws, gs / ws, bs / ws)


def mean(values):
    return sum(values) / len(values) if values else 0.0


def halo(fmt, typ, data, width, height):
    if width != height or not 16 <= width <= 1024:
        return False
    side = width
    grid = [[(0, 0, 0, 0)] * side for _ in range(side)]
    tpr = (side + 7) // 8
    name = name_of(fmt, typ)
    if name in ("ETC1", "ETC1A4"):
        texels = decode(fmt, typ, data)
        for j in range(len(texels) // 16):
            tile = j // 4
            bx = (tile % tpr) * 8 + (j % 2) * 4
            by = (tile // tpr) * 8 + ((j // 2) % 2) * 4
            for i in range(16):
                x, y = bx + i // 4, by + i % 4
                if x < side and y < side:
                    grid[y][x] = texels[16 * j + i]
    else:
        for k, t in enumerate(decode(fmt, typ, data)):
            tile, z = k // 64, k % 64
            x = (z & 1) + 2 * ((z >> 2) & 1) + 4 * ((z >> 4) & 1)
            y = ((z >> 1) & 1) + 2 * ((z >> 3) & 1) + 4 * ((z >> 5) & 1)
            x += (tile % tpr) * 8
            y += (tile // tpr) * 8
            if x < side and y < side:
                grid[y][x] = t
    rings = [[] for _ in range(5)]
    sectors = [[] for _ in range(8)]
    m = (side - 1) * 0.5
    h = side * 0.5
    with_alpha = fmt in ALPHA_FORMATS
    for y in range(side):
        for x in range(side):
            u = (x - m) / h
            v = (y - m) / h
            r = math.hypot(u, v)
            R, G, B, A = grid[y][x]
            b = max(R, G, B) / 255
            if with_alpha:
                b = b * (A / 255)
            ring = int(r * 4) if r * 4 > 0 else 0
            rings[min(ring, 4)].append(b)
            if 0.2 <= r <= 0.6:
                s = int((math.atan2(v, u) + math.pi) / (2 * math.pi) * 8) % 8
                sectors[s].append(b)
    centre = mean(rings[0])
    rim = (mean(rings[3]) + mean(rings[4])) * 0.5
    means = [mean(s) for s in sectors if s]
    e = mean(means)
    even = False
    if e > 0:
        # The square of the power function, correctly rounded (what pow(d, 2.0) is meant to be).
        s = sum(abs(x - e) * abs(x - e) for x in means)
        even = math.sqrt(s / len(means)) / e <= 0.35
    return centre >= 0.45 and rim <= 0.12 and e >= 0.4 and centre - rim >= 0.4 and even


# Encoders for glow textures: a value per texel in storage order, packed per format.
def encode(name, values):
    """values: list of (r, g, b, a) in storage order (one per texel)."""
    out = bytearray()
    q = lambda v, n: v * ((1 << n) - 1) // 255
    if name in ("A4", "L4"):
        if len(values) % 2:
            values = values + [values[-1]]
        for i in range(0, len(values), 2):
            a, b = values[i], values[i + 1]
            pick = (lambda t: t[3]) if name == "A4" else (lambda t: t[0])
            out.append((pick(a) // 17) | (pick(b) // 17) << 4)
        return bytes(out)
    for r, g, b, a in values:
        if name == "RGBA8":
            out += bytes([a, b, g, r])
        elif name == "RGBA4":
            v = (r // 17) << 12 | (g // 17) << 8 | (b // 17) << 4 | (a // 17)
            out += struct.pack("<H", v)
        elif name == "RGBA5551":
            v = q(r, 5) << 11 | q(g, 5) << 6 | q(b, 5) << 1 | (1 if a >= 128 else 0)
            out += struct.pack("<H", v)
        elif name == "RGB8":
            out += bytes([b, g, r])
        elif name == "RGB565":
            out += struct.pack("<H", q(r, 5) << 11 | q(g, 6) << 5 | q(b, 5))
        elif name == "A8":
            out.append(a)
        elif name == "L8":
            out.append(r)
        elif name == "LA8":
            out += bytes([a, r])
        elif name == "LA4":
            out.append((r // 17) << 4 | (a // 17))
    return bytes(out)


def glow(rng, fmt, typ, side):
    """A radial glow of the given side in the format's tiled storage order."""
    centre = rng.choice([255, 255, 200, 120])
    ring = rng.choice([110, 130, 80, 160, 100])
    rim = rng.choice([0, 0, 10, 40])
    alpha = rng.choice([255, 255, 200, 100])
    dark = rng.choice([-1, -1, -1, rng.randint(0, 7)])
    noise = rng.choice([0, 0, 10, 30])
    tpr = (side + 7) // 8
    m, h = (side - 1) * 0.5, side * 0.5

    def value_at(x, y):
        u, v = (x - m) / h, (y - m) / h
        r = math.hypot(u, v)
        if 0.2 <= r <= 0.6 and int((math.atan2(v, u) + math.pi) / (2 * math.pi) * 8) % 8 == dark:
            lvl = 0
        elif r < 0.25:
            lvl = centre
        elif r < 0.75:
            lvl = ring
        else:
            lvl = rim
        return max(0, min(255, lvl + rng.randint(-noise, noise)))

    name = name_of(fmt, typ)
    if name in ("ETC1", "ETC1A4"):
        out = bytearray()
        for j in range(tpr * tpr * 4):
            tile = j // 4
            bx = (tile % tpr) * 8 + (j % 2) * 4
            by = (tile // tpr) * 8 + ((j // 2) % 2) * 4
            lvl = value_at(bx + 1.5, by + 1.5) // 17
            w = lvl << 60 | lvl << 56 | lvl << 52 | lvl << 48 | lvl << 44 | lvl << 40
            w |= rng.randint(0, 7) << 37 | rng.randint(0, 7) << 34 | rng.getrandbits(1) << 32
            w |= rng.getrandbits(32) if noise else 0
            if name == "ETC1A4":
                a = alpha // 17
                out += struct.pack("<Q", sum(a << (4 * i) for i in range(16)))
            out += struct.pack("<Q", w)
        return bytes(out)
    values = []
    for k in range(tpr * tpr * 64):
        tile, z = k // 64, k % 64
        x = (tile % tpr) * 8 + (z & 1) + 2 * ((z >> 2) & 1) + 4 * ((z >> 4) & 1)
        y = (tile // tpr) * 8 + ((z >> 1) & 1) + 2 * ((z >> 3) & 1) + 4 * ((z >> 5) & 1)
        lvl = value_at(x, y)
        values.append((lvl, lvl, lvl, alpha) if name not in ("A8", "A4") else (255, 255, 255, lvl * alpha // 255))
    return encode(name, values)


ALL_KINDS = sorted(FORMATS) + [(0x675A, 0x0000), (0x675A, 0x1401), (0x675B, 0x0000), (0x675B, 0x6761)]
UNSUPPORTED = [(0x6753, 0x1401), (0x6752, 0x6761), (0x6754, 0x8033), (0x6757, 0x8363), (0x6758, 0x6761),
               (0x6756, 0x6760), (0x675C, 0x0000), (0x0000, 0x0000)]


def ring_l8(side, ring, dark_sector=-1):
    """An L8 glow: 255 where r < 0.25, the ring value up to 0.75, 0 beyond; optionally one sector
    of the annulus the evenness test looks at set to 0."""
    tpr = (side + 7) // 8
    m, h = (side - 1) * 0.5, side * 0.5
    out = bytearray(tpr * tpr * 64)
    for k in range(len(out)):
        tile, z = k // 64, k % 64
        x = (tile % tpr) * 8 + (z & 1) + 2 * ((z >> 2) & 1) + 4 * ((z >> 4) & 1)
        y = (tile // tpr) * 8 + ((z >> 1) & 1) + 2 * ((z >> 3) & 1) + 4 * ((z >> 5) & 1)
        u, v = (x - m) / h, (y - m) / h
        r = math.hypot(u, v)
        if 0.2 <= r <= 0.6 and int((math.atan2(v, u) + math.pi) / (2 * math.pi) * 8) % 8 == dark_sector:
            out[k] = 0
        elif r < 0.25:
            out[k] = 255
        elif r < 0.75:
            out[k] = ring
    return bytes(out)


# The halo examples: (texture, halo or not).
HALO_EXAMPLES = [
    ((0x6757, 0x1401, 32, 32, ring_l8(32, 110)), True),
    ((0x6757, 0x1401, 32, 32, ring_l8(32, 80)), False),
    ((0x6757, 0x1401, 32, 32, ring_l8(32, 110, 2)), False),
    ((0x6757, 0x1401, 16, 16, ring_l8(16, 110)), True),
    ((0x6757, 0x1401, 15, 15, ring_l8(15, 110)), False),
    ((0x6757, 0x1401, 16, 32, ring_l8(32, 110)), False),
    ((0x6753, 0x1401, 32, 32, ring_l8(32, 110)), False),
]


def cases(rng, count):
    for example, _ in HALO_EXAMPLES:
        yield example
    # The worked blocks and texels of the format table.
    yield (0x675A, 0, 16, 16, struct.pack("<Q", 0xFFFFFF0000000000))
    yield (0x6754, 0x8363, 1, 1, b"\xff\xff")
    yield (0x675A, 0, 16, 16, bytes(7))
    yield (0x675B, 0, 16, 16, bytes(range(17)))
    for fmt, typ in ALL_KINDS + UNSUPPORTED:
        yield (fmt, typ, 32, 32, bytes(rng.getrandbits(8) for _ in range(64)))
    for i in range(count):
        r = rng.random()
        fmt, typ = rng.choice(ALL_KINDS) if r < 0.9 else rng.choice(UNSUPPORTED)
        if r < 0.55:
            n = rng.choice([0, 1, 2, 3, 5, 7, 8, 15, 16, 17, 33, 100, 257, 512])
            data = bytes(rng.getrandbits(8) for _ in range(n))
            side = rng.choice([16, 17, 24, 32])
            yield (fmt, typ, side, side if rng.random() < 0.9 else side + 1, data)
        else:
            side = rng.choice([16, 16, 20, 24, 31, 32, 32, 40, 48, 64])
            if fmt in (0x675A, 0x675B) or (fmt, typ) in FORMATS:
                data = glow(rng, fmt, typ, side)
            else:
                data = glow(rng, 0x6757, 0x1401, side)
            if rng.random() < 0.1:
                data = data[:rng.randint(0, len(data))]
            w, h = side, side
            if rng.random() < 0.05:
                w, h = rng.choice([(15, 15), (side, 2 * side), (2048, 2048), (0, 0)])
            yield (fmt, typ, w, h, data)


def expected(case):
    fmt, typ, w, h, data = case
    t = decode(fmt, typ, data)
    text = "".join("%02x%02x%02x%02x" % x for x in t) or "-"
    c = colour(t)
    ctext = "none" if c is None else " ".join("%016x" % struct.unpack("<Q", struct.pack("<d", v))[0] for v in c)
    return "%s %s %d" % (text, ctext, 1 if halo(fmt, typ, data, w, h) else 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if sys.version_info < (3, 12):
        print("the texel oracle needs Python 3.12 or later; this is %s" % sys.version.split()[0])
        return 77
    # This decoder first answers the worked examples as the format tables say.
    checks = [
        (decode(0x675A, 0, struct.pack("<Q", 0xFFFFFF0000000000)) == [(255, 255, 255, 255)] * 16, "white ETC1 block"),
        (decode(0x6754, 0x8363, b"\xff\xff") == [(255, 255, 255, 255)], "RGB565 0xFFFF"),
        (decode(0x6754, 0x8363, struct.pack("<H", 3 << 11 | 1 << 5)) == [(24, 4, 0, 255)], "RGB565 widening"),
        (decode(0x675A, 0, bytes(7)) == [], "7 bytes of ETC1"),
        (len(decode(0x675B, 0, bytes(17))) == 16, "17 bytes of ETC1A4"),
    ]
    checks += [(halo(f, t, d, w, h) == want, "halo example %d" % i)
               for i, ((f, t, w, h, d), want) in enumerate(HALO_EXAMPLES)]
    wrong = [name for ok, name in checks if not ok]
    if wrong:
        print("the Python decoder disagrees with the worked examples: " + ", ".join(wrong))
        return 1
    rng = random.Random(args.seed)
    all_cases = list(cases(rng, args.count))
    text = "".join("%x %x %d %d %s\n" % (f, t, w, h, d.hex() or "-") for f, t, w, h, d in all_cases)
    run = subprocess.run(args.command, input=text.encode("ascii"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        print("driver failed with exit status %d" % run.returncode)
        return 1
    answers = run.stdout.decode("ascii").splitlines()
    if len(answers) != len(all_cases):
        print("%d answers for %d textures" % (len(answers), len(all_cases)))
        return 1
    failures = []
    halos = 0
    per_kind = {}
    for case, got in zip(all_cases, answers):
        want = expected(case)
        if want.endswith(" 1"):
            halos += 1
        kind = name_of(case[0], case[1]) or "unsupported"
        per_kind[kind] = per_kind.get(kind, 0) + 1
        if got.strip() != want:
            failures.append("%s %x/%x %dx%d, %d bytes\n  ours:   %s\n  python: %s" % (
                kind, case[0], case[1], case[2], case[3], len(case[4]), got[-120:], want[-120:]))
        if len(failures) >= 10:
            break
    for f in failures:
        print(f)
    if failures:
        return 1
    if halos == 0:
        print("no halo among the textures: the generator needs a look")
        return 1
    print("%d textures agree with the Python decoder (%d halos): %s" % (
        len(all_cases), halos, ", ".join("%s %d" % kv for kv in sorted(per_kind.items()))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
