#!/usr/bin/env python3
"""Independent checks of the catalog's legacy texts.

Runs the case writer, then recomputes from the images alone, following the RomFS fingerprint's
definition: the Level-3 tree walked from its records, one entry per folder and per file, sorted
folders first and by the UTF-8 bytes of the path, written as compact ASCII JSON and hashed after
the tag "ostrelin-romfs-tree-v1" and a zero byte. Also compares the white space that recipe labels
trim with Python's own str.strip().

    catalog_oracle.py <work folder> -- <case writer command...>

The command is the case writer, preceded by an emulator on a cross build.
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

NONE = 0xFFFFFFFF


def level3(data):
    base = 0x1000 if data[:4] == b"IVFC" else 0
    return data[base:]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def fingerprint(data):
    img = level3(data)
    h = struct.unpack_from("<10I", img, 0)
    dmeta = img[h[3]:h[3] + h[4]]
    fmeta = img[h[7]:h[7] + h[8]]
    data_offset = h[9]

    def name(meta, at, fixed):
        n = u32(meta, at + fixed - 4)
        return meta[at + fixed:at + fixed + n].decode("utf-16-le")

    dirs, files = [], []

    def walk(offset, path):
        dirs.append(path)
        f = u32(dmeta, offset + 12)
        while f != NONE:
            file_path = name(fmeta, f, 32) if path == "" else path + "/" + name(fmeta, f, 32)
            start, size = struct.unpack_from("<QQ", fmeta, f + 8)
            at = data_offset + start
            files.append((file_path, size, hashlib.sha256(img[at:at + size]).hexdigest()))
            f = u32(fmeta, f + 4)
        child = u32(dmeta, offset + 8)
        while child != NONE:
            n = name(dmeta, child, 24)
            walk(child, n if path == "" else path + "/" + n)
            child = u32(dmeta, child + 4)

    walk(0, "")
    key = lambda text: text.encode("utf-8")
    entries = [["directory", d] for d in sorted(dirs, key=key)]
    entries += [["file", p, s, d] for p, s, d in sorted(files, key=lambda e: key(e[0]))]
    text = json.dumps(entries, separators=(",", ":"), ensure_ascii=True)
    # The system's JSON writer keeps DEL as it is, where Python escapes it. RomFS names hold no
    # backslash, so the escape can only stand for DEL here.
    text = text.replace("\\u007f", "\x7f")
    return {
        "sha256": hashlib.sha256(b"ostrelin-romfs-tree-v1\0" + text.encode("ascii")).hexdigest(),
        "files": len(files),
        "directories": len(dirs),
        "payload_bytes": sum(s for _, s, _ in files),
    }


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        print(__doc__)
        return 2
    work, command = sys.argv[1], [a for a in sys.argv[3:] if a]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run(command + [work], check=True)
    failures = 0

    with open(os.path.join(work, "romfs_cases.json"), encoding="utf-8") as f:
        cases = json.load(f)
    assert cases, "no RomFS cases were written"
    for case in cases:
        with open(os.path.join(work, case["file"]), "rb") as f:
            want = fingerprint(f.read())
        if want != case["fingerprint"]:
            failures += 1
            print(f"{case['file']}: program {case['fingerprint']} oracle {want}")

    with open(os.path.join(work, "label_spaces.json"), encoding="utf-8") as f:
        spaces = json.load(f)
    want = [c for c in range(0x10000) if not 0xD800 <= c <= 0xDFFF and chr(c).strip() == ""]
    if spaces != want:
        failures += 1
        print(f"label white space: program {[hex(c) for c in spaces]} oracle {[hex(c) for c in want]}")

    print(f"{len(cases)} RomFS images and {len(want)} white-space characters checked, {failures} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
