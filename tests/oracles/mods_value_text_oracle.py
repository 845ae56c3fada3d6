#!/usr/bin/env python3
"""Checks the value text and identity keys that name RomFS overlay folders against Python 3:
the value text of a JSON value must be repr() of the same value as json.loads reads it
(objects keep their member order), the identity key of an object the SHA-256 of
repr(sorted(d.items())), and any text or key above ASCII must fail with
"A cache identity must be ASCII".

Usage: mods_value_text_oracle.py [--seed N] [--values N] -- COMMAND...
COMMAND runs mods_value_text_gen (e.g. "wine mods_value_text_gen.exe"); seed and count are appended.
"""

import argparse
import hashlib
import json
import subprocess
import sys

REFUSAL = "E:A cache identity must be ASCII"


def all_ascii(value):
    if isinstance(value, str):
        return value.isascii()
    if isinstance(value, list):
        return all(all_ascii(v) for v in value)
    if isinstance(value, dict):
        return all(k.isascii() and all_ascii(v) for k, v in value.items())
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--values", type=int, default=2000)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    run = subprocess.run(args.command + [str(args.seed), str(args.values)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        print("generator failed with exit status %d" % run.returncode)
        return 1

    failures = []
    checked = refused = 0
    for raw in run.stdout.decode("ascii").splitlines():
        fields = raw.split("\t")
        if len(fields) != 4 or fields[0] != "V":
            failures.append("unexpected generator line: " + raw[:200])
            continue
        value = json.loads(bytes.fromhex(fields[1]).decode("ascii"))
        checked += 1
        if all_ascii(value):
            want_text = repr(value)
            ours = fields[2] if fields[2].startswith("E:") else bytes.fromhex(fields[2]).decode("ascii")
            if ours != want_text:
                failures.append("value %r\n  ours:   %s\n  python: %s" % (value, ours, want_text))
            if isinstance(value, dict):
                want_key = hashlib.sha256(repr(sorted(value.items())).encode("ascii")).hexdigest()
                if fields[3] != want_key:
                    failures.append("identity %r\n  ours:   %s\n  python: %s" % (value, fields[3], want_key))
        else:
            refused += 1
            want_key = REFUSAL if isinstance(value, dict) else "-"
            if fields[2] != REFUSAL or fields[3] != want_key:
                failures.append("value %r above ASCII\n  ours: %s / %s" % (value, fields[2], fields[3]))
        if len(failures) >= 20:
            break
    if checked < args.values and not failures:
        failures.append("only %d values came out" % checked)
    if refused == 0 and not failures:
        failures.append("no value above ASCII was generated")
    for f in failures:
        print(f)
    if failures:
        return 1
    print("%d value texts and identity keys agree with Python (%d refused above ASCII)" % (checked, refused))
    return 0


if __name__ == "__main__":
    sys.exit(main())
