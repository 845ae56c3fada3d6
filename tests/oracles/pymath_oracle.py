#!/usr/bin/env python3
"""Checks the legacy float maths against Python 3.12 or later, bit for bit: the norm against
math.hypot, the distance against math.dist, rounding against round(x, n), the compensated sum
against the built-in sum() of floats (compensated since 3.12), and the fused multiply-add against
exact rational arithmetic.

Usage: pymath_oracle.py [--seed N] [--count N] -- COMMAND...
COMMAND runs pymath_driver (e.g. "wine pymath_driver.exe"); the operations go to its standard
input. Exit status 77 when this Python is older than 3.12.
"""

import argparse
import math
import random
import struct
import subprocess
import sys
from fractions import Fraction

INF = float("inf")
NAN = float("nan")


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def hexbits(x):
    return "%016x" % bits(x)


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


class Inputs:
    """Random doubles with a bias towards the hard places: subnormals, signed zeros, the ends of
    the exponent range, powers of two, infinities and NaN."""

    def __init__(self, rng):
        self.rng = rng

    def any_bits(self):
        return from_bits(self.rng.getrandbits(64))

    def finite(self):
        r = self.rng.random()
        if r < 0.25:
            return self.rng.uniform(-1000.0, 1000.0)
        if r < 0.35:
            return self.rng.choice([0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
                                    2.225073858507201e-308, 1.7976931348623157e308, -1.7976931348623157e308,
                                    1.0, -1.0, 0.5, 0.1, 1e308, 1e-308, 2.0 ** 1023, 2.0 ** -1022, 2.0 ** -1074])
        if r < 0.45:  # subnormal
            return from_bits(self.rng.getrandbits(52)) * self.rng.choice([1, -1])
        if r < 0.6:  # any exponent
            while True:
                x = self.any_bits()
                if math.isfinite(x):
                    return x
        if r < 0.8:  # a moderate exponent
            return self.rng.choice([1, -1]) * self.rng.random() * 2.0 ** self.rng.randint(-60, 60)
        # a few significant bits, so that squares and sums are often exact or ties
        return self.rng.choice([1, -1]) * self.rng.randint(1, 1 << self.rng.randint(1, 30)) * \
            2.0 ** self.rng.randint(-40, 40)

    def value(self):
        r = self.rng.random()
        if r < 0.02:
            return self.rng.choice([INF, -INF, NAN])
        return self.finite()

    def close_group(self, k):
        """k values of nearly the same size, or spread over a narrow exponent window."""
        base = self.rng.randint(-1074, 1023)
        out = []
        for _ in range(k):
            e = min(1023, max(-1074, base + self.rng.randint(-3, 3)))
            out.append(self.rng.choice([1, -1]) * math.ldexp(self.rng.random() + 0.5, e)
                       if e > -1074 else self.rng.choice([5e-324, -5e-324]))
        return [x if math.isfinite(x) else 1e308 for x in out]


def fma_exact(x, y, z):
    if not (math.isfinite(x) and math.isfinite(y)):
        return x * y + z
    if not math.isfinite(z):
        return z
    if x == 0.0 or y == 0.0:
        return x * y + z
    if z == 0.0:
        return x * y
    exact = Fraction(x) * Fraction(y) + Fraction(z)
    if exact == 0:
        return 0.0
    try:
        return float(exact)
    except OverflowError:
        return INF if exact > 0 else -INF


def cases(rng, count):
    gen = Inputs(rng)
    # The edge cases of the float maths, first.
    fixed = [
        ("N", [0.1, 0.1]), ("N", [3.0, 4.0]), ("N", [1e308, 1e308]), ("N", [5e-324, 5e-324]),
        ("N", [INF, NAN]), ("N", [NAN, 1.0]), ("N", [-7.5]), ("N", [0.0, -0.0, 0.0]), ("N", []),
        ("N", [1.7976931348623157e308, 1.7976931348623157e308, 1.7976931348623157e308]),
        ("N", [2.2250738585072014e-308, 5e-324]), ("N", [1.0, 1e-300]), ("N", [1.0, 1e-170]),
        ("R", 2, 2.675), ("R", 2, 0.125), ("R", 2, 0.375), ("R", 0, 2.5), ("R", 1, -0.04),
        ("R", 1, NAN), ("R", 1, INF), ("R", 1, -INF), ("R", 3, -0.0), ("R", 400, 5e-324),
        ("R", 1100, 0.1), ("R", 65535, 1.7976931348623157e308), ("R", 0, 1.7976931348623157e308),
        ("R", 1, 0.05), ("R", 1, -0.05), ("R", 3, 0.0005), ("R", 0, 0.5), ("R", 0, -0.5),
        ("S", [0.1] * 10), ("S", [1e100, 1.0, -1e100]), ("S", [-0.0]), ("S", [1e308, 1e308]),
        ("S", [INF, -INF]), ("S", []), ("S", [-0.0, -0.0]), ("S", [NAN, 1.0]), ("S", [1.0, NAN]),
        ("S", [1e308, 1e308, -1e308]), ("S", [INF, 1.0]), ("S", [0.5, 2.0 ** -53, 2.0 ** -53]),
        ("F", 0.1, 0.1, -0.010000000000000002), ("F", 1e308, 10.0, -INF), ("F", 2.0 ** -600, 2.0 ** -600, -0.0),
        ("F", -(2.0 ** -600), 2.0 ** -600, 0.0), ("F", 1.0 + 2.0 ** -52, 1.0 - 2.0 ** -53, -1.0),
        ("F", 2.0 ** -537, 2.0 ** -538, -(2.0 ** -1075) * 0), ("F", 1.5, 2.0 ** -1074, 2.0 ** -1074),
        ("F", 1e308, 1e308, -INF), ("F", 0.0, INF, 1.0), ("F", 1e308, 2.0, -1e308),
    ]
    for c in fixed:
        yield c
    for i in range(count - len(fixed)):
        r = rng.random()
        if r < 0.28:
            k = rng.choice([2, 2, 2, 3, 3, 3, 1, 4, 5, 9, 0])
            vals = gen.close_group(k) if rng.random() < 0.4 else [gen.value() for _ in range(k)]
            yield ("N", vals)
        elif r < 0.40:
            k = rng.choice([2, 3, 3])
            if rng.random() < 0.5:
                p = [gen.value() for _ in range(k)]
                q = [gen.value() for _ in range(k)]
            else:  # nearby points, as the lights are
                p = [rng.uniform(-5000, 5000) for _ in range(k)]
                q = [x + rng.uniform(-100, 100) for x in p]
            yield ("D", p, q)
        elif r < 0.65:
            d = rng.choice([1, 1, 3, 3, 0, 2, 4, 5, 6, 10, 15, 17, 20, 30, 100, 330])
            s = rng.random()
            if s < 0.3:  # exact ties: odd multiples of 2^-(d+1)
                e = min(d + 1, 60)
                v = rng.choice([1, -1]) * (2 * rng.randint(0, 1 << 20) + 1) * 2.0 ** -e
            elif s < 0.5:  # near the catalog's values
                v = rng.uniform(-20000, 20000)
            elif s < 0.6:  # a decimal written with one more place, read as the nearest double
                v = float("%.*f" % (d + 1, rng.uniform(-1000, 1000))) if d < 300 else gen.value()
            else:
                v = gen.value()
            yield ("R", d, v)
        elif r < 0.85:
            k = rng.choice([0, 1, 2, 3, 3, 3, 4, 6, 10, 17])
            if rng.random() < 0.3:
                vals = gen.close_group(k)
                vals = [v * rng.choice([1, -1]) for v in vals]
            else:
                vals = [gen.value() for _ in range(k)]
            if rng.random() < 0.5:
                yield ("S", vals)
            else:
                other = [gen.value() for _ in range(k)]
                yield ("A", list(zip(vals, other)))
        else:
            if rng.random() < 0.5:
                x = gen.value()
                yield ("F", x, x, -(x * x))  # the error term of a square, as the norm takes it
            elif rng.random() < 0.5:
                x, y = gen.finite(), gen.finite()
                yield ("F", x, y, -(x * y) * rng.choice([1.0, 1.0, 1.0 + 2.0 ** -52, 0.5]))
            else:
                yield ("F", gen.value(), gen.value(), gen.value())


def encode(c):
    op = c[0]
    if op == "N" or op == "S":
        return "%s %d %s" % (op, len(c[1]), " ".join(hexbits(v) for v in c[1]))
    if op == "D":
        return "D %d %s %s" % (len(c[1]), " ".join(hexbits(v) for v in c[1]), " ".join(hexbits(v) for v in c[2]))
    if op == "R":
        return "R %d %s" % (c[1], hexbits(c[2]))
    if op == "A":
        return "A %d %s" % (len(c[1]), " ".join("%s %s" % (hexbits(a), hexbits(b)) for a, b in c[1]))
    return "F %s %s %s" % (hexbits(c[1]), hexbits(c[2]), hexbits(c[3]))


def expected(c):
    op = c[0]
    if op == "N":
        return [math.hypot(*c[1])]
    if op == "D":
        return [math.dist(c[1], c[2])]
    if op == "R":
        return [round(c[2], c[1])]
    if op == "S":
        return [float(sum(c[1]))]
    if op == "A":
        return [float(sum(a for a, _ in c[1])), float(sum(b for _, b in c[1]))]
    return [fma_exact(c[1], c[2], c[3])]


def same(ours, theirs):
    if math.isnan(theirs):
        return math.isnan(from_bits(ours))
    return ours == bits(theirs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if sys.version_info < (3, 12):
        print("the float maths oracle needs Python 3.12 or later (compensated sum()); this is %s"
              % sys.version.split()[0])
        return 77

    rng = random.Random(args.seed)
    all_cases = list(cases(rng, args.count))
    text = "".join(encode(c) + "\n" for c in all_cases)
    run = subprocess.run(args.command, input=text.encode("ascii"), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        print("driver failed with exit status %d" % run.returncode)
        return 1
    answers = run.stdout.decode("ascii").split()
    failures = []
    at = 0
    counts = {}
    for c in all_cases:
        want = expected(c)
        got = answers[at:at + len(want)]
        at += len(want)
        counts[c[0]] = counts.get(c[0], 0) + 1
        if len(got) < len(want):
            failures.append("the driver stopped answering at %r" % (c,))
            break
        for g, w in zip(got, want):
            if not same(int(g, 16), w):
                failures.append("%s\n  ours:   %s (%r)\n  python: %s (%r)" % (
                    encode(c)[:300], g, from_bits(int(g, 16)), hexbits(w), w))
        if len(failures) >= 20:
            break
    for f in failures:
        print(f)
    if failures:
        return 1
    print("%d operations agree with Python %s: %s" % (
        len(all_cases), sys.version.split()[0], ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
