#!/usr/bin/env python3
"""Checks cache identity keys against Python 3: the key of an identity must be the SHA-256 of
repr(sorted(d.items())) of the same dictionary.

Usage: identity_key_oracle.py [--seed N] [--identities N] -- COMMAND...
COMMAND runs identity_key_gen (e.g. "wine identity_key_gen.exe"); seed and count are appended.
"""

import argparse
import hashlib
import subprocess
import sys


def rebuild(field):
    key_hex, value = field.split(":", 1)
    key = bytes.fromhex(key_hex).decode("ascii")
    tag, rest = value[0], value[1:]
    if tag == "N":
        return key, None
    if tag == "T":
        return key, True
    if tag == "F":
        return key, False
    if tag == "I":
        return key, int(rest)
    if tag == "S":
        return key, bytes.fromhex(rest).decode("ascii")
    raise ValueError("unknown value tag " + tag)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--identities", type=int, default=2000)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    run = subprocess.run(args.command + [str(args.seed), str(args.identities)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        print("generator failed with exit status %d" % run.returncode)
        return 1

    failures = []
    checked = 0
    for raw in run.stdout.decode("ascii").splitlines():
        fields = raw.split("\t")
        if fields[0] != "K":
            failures.append("unexpected generator line: " + raw[:200])
            continue
        d = dict(rebuild(f) for f in fields[2:])
        text = repr(sorted(d.items()))
        theirs = hashlib.sha256(text.encode("ascii")).hexdigest()
        checked += 1
        if fields[1] != theirs:
            failures.append("identity %r\n  text:   %s\n  ours:   %s\n  python: %s" % (d, text, fields[1], theirs))
        if len(failures) >= 20:
            break
    if checked < args.identities and not failures:
        failures.append("only %d identities came out" % checked)
    for f in failures:
        print(f)
    if failures:
        return 1
    print("%d identity keys agree with Python" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
