#!/usr/bin/env python3
"""Independent check of the RomFS service view.

Runs region_assets_driver, which rewrites USA RomFS images into their European service view,
and reads every output here with a Level-3 reader of its own: the header and table placement,
the directory and file trees walked through their links, every path and the SHA-256 of every
payload against the tree the fixture describes, every hash bucket chain (each entry in the
bucket of its own name hash, each reached entry in exactly one chain, chains in descending entry
order), the size of the output, the bytes that may differ from the input's Level 3 (the tables
and, inside the message container's record table, only slots 2, 4 and 6), and the filled slots.
"""
import hashlib
import json
import struct
import subprocess
import sys
import tempfile

NONE = 0xFFFFFFFF


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def name_hash(parent, name):
    h = parent ^ 123456789
    for unit in struct.unpack("<%dH" % (len(name) // 2), name):
        h = ((h >> 5) | (h << 27)) & 0xFFFFFFFF
        h ^= unit
    return h


def fail(case, message):
    sys.exit("%s: %s" % (case, message))


def read_level3(case, img):
    h = [u32(img, 4 * i) for i in range(10)]
    if h[0] != 40:
        fail(case, "header length %d" % h[0])
    dir_meta = img[h[3]:h[3] + h[4]]
    file_meta = img[h[7]:h[7] + h[8]]
    dirs = {}   # offset -> (path, parent, name bytes)
    files = {}  # offset -> (path, parent, name bytes, data offset, size)
    stack = [("", 0, 0)]
    while stack:
        path, off, parent = stack.pop()
        if off in dirs:
            fail(case, "directory %d twice" % off)
        p, sib, child, first = struct.unpack_from("<4I", dir_meta, off)
        nlen = u32(dir_meta, off + 20)
        raw = dir_meta[off + 24:off + 24 + nlen]
        if p != parent:
            fail(case, "directory %d has parent %d, not %d" % (off, p, parent))
        name = raw.decode("utf-16-le")
        full = name if not path else path + "/" + name
        if off == 0:
            full = ""
        dirs[off] = (full, parent, raw)
        if sib != NONE:
            stack.append((path, sib, parent))
        if child != NONE:
            stack.append((full, child, off))
        f = first
        while f != NONE:
            if f in files:
                fail(case, "file %d twice" % f)
            fp, fsib = struct.unpack_from("<2I", file_meta, f)
            data_off, size = struct.unpack_from("<2Q", file_meta, f + 8)
            nlen = u32(file_meta, f + 28)
            fraw = file_meta[f + 32:f + 32 + nlen]
            if fp != off:
                fail(case, "file %d has parent %d" % (f, fp))
            fname = fraw.decode("utf-16-le")
            files[f] = ((full + "/" + fname) if full else fname, off, fraw, data_off, size)
            f = fsib
    return h, dir_meta, file_meta, dirs, files


def check_chains(case, kind, table, meta, entries, next_field):
    buckets = [u32(table, 4 * i) for i in range(len(table) // 4)]
    seen = set()
    for b, head in enumerate(buckets):
        off = head
        previous = None
        while off != NONE:
            if off not in entries:
                fail(case, "%s bucket %d names %d, which the tree does not reach" % (kind, b, off))
            if off in seen:
                fail(case, "%s entry %d in two chains or twice" % (kind, off))
            seen.add(off)
            parent, raw = entries[off][1], entries[off][2]
            if name_hash(parent, raw) % len(buckets) != b:
                fail(case, "%s entry %s in bucket %d, not its own" % (kind, entries[off][0], b))
            if previous is not None and off >= previous:
                fail(case, "%s chain of bucket %d is not in descending order" % (kind, b))
            previous = off
            off = u32(meta, off + next_field)
    if seen != set(entries):
        fail(case, "%s entries in no chain: %s" % (kind, sorted(entries[o][0] for o in set(entries) - seen)))


def main():
    driver = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        out = subprocess.run([driver, work], check=True, stdout=subprocess.PIPE).stdout.decode()
        lines = [json.loads(line) for line in out.splitlines() if line.strip()]
        if len(lines) < 4:
            sys.exit("the driver ran %d cases" % len(lines))
        for case in lines:
            name = case["case"]
            with open(case["input"], "rb") as f:
                src = f.read()
            with open(case["output"], "rb") as f:
                img = f.read()
            base = 0x1000 if src[:4] == b"IVFC" else 0
            level3 = src[base:]
            if len(img) != len(level3):
                fail(name, "output has %d bytes, the input's Level 3 %d" % (len(img), len(level3)))
            h, dir_meta, file_meta, dirs, files = read_level3(name, img)
            got_files = {}
            for path, parent, raw, data_off, size in files.values():
                start = h[9] + data_off
                got_files[path] = hashlib.sha256(img[start:start + size]).hexdigest()
            want_files = {p: s for p, s in case["files"]}
            if got_files != want_files:
                fail(name, "files differ: missing %s, unexpected %s" % (
                    sorted(set(want_files) - set(got_files)), sorted(set(got_files) - set(want_files))) +
                    " changed %s" % sorted(p for p in want_files if p in got_files and got_files[p] != want_files[p]))
            got_dirs = {d[0] for d in dirs.values()} - {""}
            implied = set()
            for p in list(want_files) + case["directories"]:
                parts = p.split("/")
                for i in range(1, len(parts) + (0 if p in want_files else 1)):
                    implied.add("/".join(parts[:i]))
            if got_dirs != implied:
                fail(name, "directories differ: %s" % sorted(got_dirs ^ implied))
            check_chains(name, "directory", img[h[1]:h[1] + h[2]], dir_meta, dirs, 16)
            check_chains(name, "file", img[h[5]:h[5] + h[6]], file_meta, files, 24)

            # Only the tables and the message record table's slots 2, 4 and 6 may differ.
            qm = [v for v in files.values() if v[0] == "message/eu/eu.qm"][0]
            qm_pos = h[9] + qm[3]
            count = u32(img, qm_pos + 8)
            allowed = [(h[1], h[1] + h[2]), (h[3], h[3] + h[4]), (h[5], h[5] + h[6]), (h[7], h[7] + h[8])]
            for r in range(count):
                rec = qm_pos + 16 + 96 * r
                for k in (2, 4, 6):
                    allowed.append((rec + 16 + 8 * k, rec + 24 + 8 * k))
                    if img[rec + 16 + 8 * k:rec + 24 + 8 * k] != img[rec + 16 + 8 * (k - 1 if k == 2 else k + 1):
                                                                   rec + 24 + 8 * (k - 1 if k == 2 else k + 1)]:
                        fail(name, "record %d slot %d is not its source slot" % (r, k))
            for i, (a, b) in enumerate(zip(img, level3)):
                if a != b and not any(lo <= i < hi for lo, hi in allowed):
                    fail(name, "byte 0x%x changed outside the tables and slots" % i)
            report = case["report"]
            if report["files"] != len(files) or report["qm_records"] != count:
                fail(name, "report %s" % report)
            print("%s: %d files, %d directories, %d message records" % (name, len(files), len(dirs), count))


main()
