#!/usr/bin/env python3
"""Checks our legacy JSON texts, value texts and number reading against Python 3.

Runs json_oracle_gen (optionally under an emulator such as wine), rebuilds every document it
describes as Python values, and compares our bytes with json.dumps and repr(), and our reading
of number texts with float(). Where the system deliberately differs from Python, the
difference is written out below and applied to Python's answer, never to ours.

Usage: json_oracle.py [--seed N] [--documents N] -- COMMAND...
COMMAND runs the generator, e.g. "wine json_oracle_gen.exe"; seed and count are appended.
"""

import argparse
import json
import math
import re
import struct
import subprocess
import sys

FORMS = [
    ("file form", lambda v: json.dumps(v, sort_keys=True, indent=2) + "\n"),
    ("line form", lambda v: json.dumps(v, sort_keys=True, separators=(",", ":")) + "\n"),
    ("spaced sorted text", lambda v: json.dumps(v, sort_keys=True)),
    ("command document form", lambda v: json.dumps(v, indent=2)),
    ("worker line form", lambda v: json.dumps(v)),
    ("insertion-order compact text", lambda v: json.dumps(v, separators=(",", ":"))),
]

# ---- the system's known deviations from Python ------------------------------------------------

_JSON_ESCAPE = re.compile(r"\\(u[0-9a-f]{4}|.)")


def json_ascii_deviation(text):
    """Python's ensure_ascii escapes U+007F as \\u007f; the system writes it as it is."""
    return _JSON_ESCAPE.sub(lambda m: "\x7f" if m.group(1) == "u007f" else m.group(0), text)


_REPR_ESCAPE = re.compile(r"\\(x[0-9a-f]{2}|u[0-9a-f]{4}|U[0-9a-f]{8}|.)")


def repr_deviation(text):
    """Python's repr escapes non-printable characters above U+007F (\\x85, \\xa0, \\u2028,
    \\U000e0001 ...); the system's value text keeps every character above U+007F as it is.
    Escapes of characters up to U+007F (\\x00 .. \\x1f, \\x7f, \\t, \\\\, \\') stay."""

    def keep(m):
        e = m.group(1)
        if e[0] in "xuU" and len(e) > 1:
            cp = int(e[1:], 16)
            if cp > 0x7F:
                return chr(cp)
        return m.group(0)

    return _REPR_ESCAPE.sub(keep, text)


def python_repr(value):
    """repr() of the rebuilt value. Python's own repr of floats is the text the system uses,
    inf, -inf and nan included; True, False and None are Python's own words."""
    return repr_deviation(repr(value))


# ---- rebuilding the documents ------------------------------------------------------------------


def rebuild(tokens, pos):
    t = tokens[pos]
    kind, rest = t[0], t[1:]
    pos += 1
    if kind == "N":
        return None, pos
    if kind == "T":
        return True, pos
    if kind == "F":
        return False, pos
    if kind in "UI":
        return int(rest), pos
    if kind == "D":
        return struct.unpack(">d", bytes.fromhex(rest))[0], pos
    if kind == "S":
        return bytes.fromhex(rest).decode("utf-8"), pos
    if kind == "A":
        items = []
        for _ in range(int(rest)):
            item, pos = rebuild(tokens, pos)
            items.append(item)
        return items, pos
    if kind == "O":
        members = {}
        for _ in range(int(rest)):
            key, pos = rebuild(tokens, pos)
            value, pos = rebuild(tokens, pos)
            assert key not in members, "repeated key in a generated object"
            members[key] = value
        return members, pos
    raise ValueError("unknown token " + t)


def describe_float(f):
    return "%s (bits %016x)" % (repr(f), struct.unpack(">Q", struct.pack(">d", f))[0])


# ---- number texts ------------------------------------------------------------------------------


def expected_number(text):
    """What the reader must make of a number text: (result, integer_out_of_range)."""
    is_integer = not any(c in text for c in ".eE")
    if is_integer:
        n = int(text)
        # "-0" is the integer 0, as json.loads reads it.
        if 0 <= n < 2**64:
            return "U%d" % n, False
        if -(2**63) <= n < 0:
            return "I%d" % n, False
    f = float(text)
    out_of_range_integer = is_integer
    if math.isinf(f):
        return "E" + "number out of range at line 1 column %d" % out_of_range_column(text), False
    return "D%016x" % struct.unpack(">Q", struct.pack(">d", f))[0], out_of_range_integer


def out_of_range_column(text):
    """The reader reports a too-large number after its last byte, except that an exponent
    beyond 32 bits is refused at the digit where it overflows."""
    m = re.search(r"[eE][+-]?([0-9]+)$", text)
    if m:
        exponent = 0
        for i in range(m.start(1), len(text)):
            exponent = exponent * 10 + int(text[i])
            if exponent > 2**31 - 1:
                return i + 1
    return len(text)


# ---- main --------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--documents", type=int, default=10000)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    run = subprocess.run(
        args.command + [str(args.seed), str(args.documents)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        print("generator failed with exit status %d" % run.returncode)
        return 1

    failures = []
    documents = numbers = 0

    def fail(what, description, ours, theirs):
        failures.append("%s\n  value: %s\n  ours:   %r\n  python: %r" % (what, description, ours, theirs))

    for raw in run.stdout.decode("ascii").splitlines():
        fields = raw.split("\t")
        tag = fields[0]
        if tag == "X":
            failures.append(fields[1])
        elif tag == "V":
            documents += 1
            description = fields[1]
            tokens = description.split(" ")
            value, end = rebuild(tokens, 0)
            assert end == len(tokens)
            ours = [bytes.fromhex(f) for f in fields[2:]]
            for (name, dump), text in zip(FORMS, ours):
                theirs = json_ascii_deviation(dump(value)).encode("ascii")
                if text != theirs:
                    fail(name, description, text, theirs)
            theirs = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            if ours[6] != theirs.encode("utf-8"):
                fail("compact sorted text without ASCII escapes", description, ours[6], theirs.encode("utf-8"))
            theirs = python_repr(value).encode("utf-8")
            if ours[7] != theirs:
                fail("repr", description, ours[7], theirs)
        elif tag == "P":
            numbers += 1
            text, result, flag = fields[1], fields[2], fields[3] == "1"
            expected, expected_flag = expected_number(text)
            if result != expected or flag != expected_flag:
                fail("number reading", text, (result, flag), (expected, expected_flag))
        else:
            failures.append("unexpected generator line: " + raw[:200])
        if len(failures) >= 20:
            break

    if documents < args.documents and len(failures) < 20:
        failures.append("only %d of %d documents came out" % (documents, args.documents))
    for f in failures:
        print(f)
    print("%d documents and %d number texts checked against Python %s; %d failures"
          % (documents, numbers, sys.version.split()[0], len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
