#!/usr/bin/env python3
"""Independent check of the price plan's numeral doubling and currency test.

Generates texts from pieces (numerals with separators, currency words in every case, Unicode
letters, numbers and white space), feeds them to the driver one JSON text per line, and
recomputes each answer with Python's own str methods: lstrip() and lower() for the currency test,
isalnum() for the character before a numeral.

    price_numerals_oracle.py <count> <seed> -- <driver command...>
"""
import json
import random
import subprocess
import sys

CURRENCY = ("rupee", "rubin", "rubis", "rupia", "rupie", "rrrupia")
DIGITS = "0123456789"

PIECES = [
    "90", "1.500", "1,5", "5.", "999,999", "2147483647", "2147483648", "4294967296", "007", "3", "12.34.5",
    " ", "  ", "\u00a0", "\u2003", "\t", "\n", "\x1c", "\u0085",
    "rupee", "RUPEES", "Rupien", "Rubine", "rubis", "RRRUPIA", "rupia", "RuPiE", "rupe", "rub",
    "\u0130", "\u212a", "x", "\u00e9", "\u0663", "\u00b2", "\u216b", "\u4e2d", "\u00bd",
    "(", ")", ",", ".", ":", "-", "'", "\u20ac",
]


def currency(text):
    return text.lstrip().lower().startswith(CURRENCY)


def regroup(text, separator):
    out = []
    for i, ch in enumerate(text):
        if i != 0 and (len(text) - i) % 3 == 0:
            out.append(separator)
        out.append(ch)
    return "".join(out)


def price(text):
    data = text.encode("utf-8")
    out = bytearray()
    pos = copied = changes = 0
    while pos < len(data):
        if chr(data[pos]) not in DIGITS:
            pos += 1
            continue
        start = end = pos
        while end < len(data) and chr(data[end]) in DIGITS + ",.":
            end += 1
        while chr(data[end - 1]) not in DIGITS:
            end -= 1
        pos = end
        before = data[:start].decode("utf-8")
        if before and before[-1].isalnum():
            continue
        if not currency(data[end:].decode("utf-8")):
            continue
        numeral = data[start:end].decode("ascii")
        digits = "".join(c for c in numeral if c in DIGITS)
        value = int(digits)
        if value > 0xFFFFFFFF or value >= 0x80000000:
            return None, 0, "MM messages: price numeral overflow"
        new = str(value * 2)
        separators = [c for c in numeral if c in ",."]
        if separators:
            new = regroup(new, separators[0])
        out += data[copied:start] + new.encode("ascii")
        copied = end
        changes += 1
    out += data[copied:]
    return out.decode("utf-8"), changes, None


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    command = sys.argv[sys.argv.index("--") + 1:]
    rng = random.Random(seed)
    texts = [p for p in PIECES]
    for _ in range(count):
        texts.append("".join(rng.choice(PIECES) for _ in range(rng.randint(1, 8))))
    feed = "".join(json.dumps(t) + "\n" for t in texts)
    run = subprocess.run(command, input=feed.encode("ascii"), stdout=subprocess.PIPE, check=True)
    lines = run.stdout.decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) != len(texts):
        print("driver answered %d of %d texts" % (len(lines), len(texts)))
        return 1
    failures = 0
    for text, line in zip(texts, lines):
        got = json.loads(line)
        priced, changes, error = price(text)
        want = {"currency": currency(text), "priced": priced, "changes": changes, "error": error}
        if got != want:
            failures += 1
            if failures <= 10:
                print("text %r: driver %r, oracle %r" % (text, got, want))
    print("%d texts, %d differences" % (len(texts), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
