#!/usr/bin/env python3
"""Independent applier of RomFS overlays ("Z3ED", version 1).

Runs mods_overlay_driver, which writes RomFS images, replacement files and their overlays, and
for each case rebuilds the overlaid service view from the base image and the overlay alone,
with struct, from the published layout: the 64-byte header, records of 32 bytes in ascending
target order, 16-byte old/new patch pairs, and the appended data from the view size on. It
then walks the Level-3 file table of the base view and of the overlaid view: every replaced file
must read as its replacement, every other file exactly as before, and no file may appear or
vanish.

Usage: mods_overlay_oracle.py CASES SEED -- COMMAND...
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

NONE = 0xFFFFFFFF


def host(path):
    """A path the driver printed, as this host spells it (under Wine the same absolute path)."""
    return path.replace("\\", "/")


def walk_level3(view):
    """{path: bytes} of every file of a Level-3 view, read through the sibling links."""
    header = struct.unpack_from("<10I", view, 0)
    assert header[0] == 40, "header size %d" % header[0]
    dir_meta, file_meta, data = header[3], header[7], header[9]
    files = {}

    def name(at, fixed):
        length = struct.unpack_from("<I", view, at + fixed - 4)[0]
        return view[at + fixed:at + fixed + length].decode("utf-16-le")

    def directory(offset, parent):
        at = dir_meta + offset
        _, sibling, child, first_file = struct.unpack_from("<4I", view, at)
        own = name(at, 24)
        path = own if not parent else (parent if not own else parent + "/" + own)
        f = first_file
        while f != NONE:
            fat = file_meta + f
            _, nxt, off, size = struct.unpack_from("<IIQQ", view, fat)
            fname = name(fat, 32)
            files[fname if not path else path + "/" + fname] = bytes(view[data + off:data + off + size])
            f = nxt
        if child != NONE:
            directory(child, path)
        if sibling != NONE:
            directory(sibling, parent)

    directory(0, "")
    return files


def apply_overlay(base_view, overlay):
    magic, version, view_size, view_end, n, zero, data_start = struct.unpack_from("<4sIQQIIQ", overlay, 0)
    problems = []
    if magic != b"Z3ED" or version != 1 or zero != 0 or overlay[40:64] != bytes(24):
        problems.append("bad header %r %d %d" % (magic, version, zero))
    if view_size != len(base_view):
        problems.append("view size %d, the image's view has %d" % (view_size, len(base_view)))
    if data_start != 64 + 64 * n or len(overlay) != data_start + (view_end - view_size):
        problems.append("data start %d, n %d, file of %d bytes" % (data_start, n, len(overlay)))
    view = bytearray(base_view) + bytearray(overlay[data_start:data_start + view_end - view_size])
    targets = []
    for i in range(n):
        target, length, old_at, new_at = struct.unpack_from("<4Q", overlay, 64 + 32 * i)
        if length != 16 or old_at != 64 + 32 * n + 32 * i or new_at != old_at + 16:
            problems.append("record %d: %d %d %d" % (i, length, old_at, new_at))
        if bytes(base_view[target:target + 16]) != overlay[old_at:old_at + 16]:
            problems.append("record %d: the old bytes differ from the image" % i)
        view[target:target + 16] = overlay[new_at:new_at + 16]
        targets.append(target)
    if targets != sorted(targets):
        problems.append("records not in target order: %r" % targets)
    return bytes(view), problems


def check(case):
    with open(host(case["image"]), "rb") as f:
        image = f.read()
    start, size = case["view_offset"], case["view_size"]
    base_view = image[start:start + size]
    with open(host(case["overlay"]), "rb") as f:
        overlay = f.read()
    view, problems = apply_overlay(base_view, overlay)
    before = walk_level3(base_view)
    after = walk_level3(view)
    if set(before) != set(after):
        problems.append("paths changed: %r" % sorted(set(before) ^ set(after)))
    replaced = case["replacements"]
    for path, content in before.items():
        if path in replaced:
            with open(host(replaced[path]), "rb") as f:
                want = f.read()
        else:
            want = content
        if after.get(path) != want:
            problems.append("%s reads %d bytes, want %d%s" % (path, len(after.get(path) or b""), len(want),
                                                               " (replaced)" if path in replaced else ""))
    summary = case["summary"]
    want_summary = {"files": len(replaced), "base_view_bytes": size, "appended_bytes": len(view) - size}
    if summary != want_summary:
        problems.append("summary %r, want %r" % (summary, want_summary))
    return problems


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        print(__doc__)
        return 2
    cases, seed, command = sys.argv[1], sys.argv[2], sys.argv[4:]
    with tempfile.TemporaryDirectory(prefix="kelvo-overlay-oracle-") as folder:
        run = subprocess.run(command + [folder, cases, seed], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if run.returncode != 0:
            sys.stderr.write(run.stderr.decode("utf-8", "replace"))
            print("driver failed with exit status %d" % run.returncode)
            return 1
        failures = []
        checked = replaced = 0
        for raw in run.stdout.decode("ascii").splitlines():
            case = json.loads(raw)
            if "summary" not in case:
                failures.append("case %s: %s" % (case["image"], case.get("refusal") or case.get("error")))
                continue
            problems = check(case)
            checked += 1
            replaced += len(case["replacements"])
            if problems:
                failures.append("case %s:\n  %s" % (case["image"], "\n  ".join(problems)))
            if len(failures) >= 10:
                break
    if checked < int(cases) and not failures:
        failures.append("only %d cases came out" % checked)
    for f in failures:
        print(f)
    if failures:
        return 1
    print("%d overlays (%d replaced files) rebuild the expected views" % (checked, replaced))
    return 0


if __name__ == "__main__":
    sys.exit(main())
