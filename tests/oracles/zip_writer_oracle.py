#!/usr/bin/env python3
"""Independent reader for the ZIP writer: Python's zipfile, zlib and unzip.

The driver (zip_writer_driver) writes archives with kelvo_base::zip::Writer (members from bytes
and streamed, non-ASCII names, members with ZIP64 sizes, 70,000 entries, no entries) and prints
what each should hold. This script checks every archive with zipfile (names in order, sizes,
CRC-32 through testzip, the bytes' SHA-256, the fixed time 1980-01-01 00:00:00, Deflate, the
UTF-8 flag exactly on names that are not ASCII, no data descriptors), that each member's raw
bytes are zlib's own raw deflate at level 6 of its content, that a member asked for ZIP64 has
the ZIP64 extra field in its local header, and, when unzip is installed, that "unzip -t" finds
no fault.

Usage: zip_writer_oracle.py COMMAND...   (COMMAND runs the driver, e.g. "wine driver.exe")
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


def check_archive(path, expected, problems, skipped):
    label = os.path.basename(path)
    members = expected["members"]
    with open(path, "rb") as f:
        raw = f.read()
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        if len(infos) != len(members):
            problems.append("%s: %d members, expected %d" % (label, len(infos), len(members)))
            return
        bad = z.testzip()
        if bad is not None:
            problems.append("%s: zipfile finds %s damaged" % (label, bad))
        for index, (info, want) in enumerate(zip(infos, members)):
            # testzip has read every member; the bytes and the deflate stream are compared for
            # every member of a small archive and a sample of a large one.
            full = len(members) <= 1000 or index % 97 == 0 or index == len(members) - 1
            name_bytes = bytes.fromhex(want["name"])
            where = "%s %r" % (label, name_bytes)
            is_ascii = all(b < 0x80 for b in name_bytes)
            if info.filename.encode("utf-8") != name_bytes:
                problems.append("%s: zipfile reads the name %r" % (where, info.filename))
            if bool(info.flag_bits & 0x800) == is_ascii:
                problems.append("%s: UTF-8 flag is %d" % (where, info.flag_bits & 0x800))
            if info.flag_bits & 0x8:
                problems.append("%s: has a data descriptor" % where)
            if info.date_time != (1980, 1, 1, 0, 0, 0):
                problems.append("%s: time %r" % (where, info.date_time))
            if info.compress_type != zipfile.ZIP_DEFLATED:
                problems.append("%s: method %d" % (where, info.compress_type))
            if info.file_size != want["size"]:
                problems.append("%s: size %d, expected %d" % (where, info.file_size, want["size"]))
            if not full:
                continue
            data = z.read(info)
            if hashlib.sha256(data).hexdigest() != want["sha256"]:
                problems.append("%s: content differs" % where)
            # The local header as stored: time words, ZIP64 extra field, then the raw member.
            at = info.header_offset
            (sig, _ver, _flags, method, mtime, mdate, crc, csize, usize, nlen, xlen) = struct.unpack(
                "<IHHHHHIIIHH", raw[at:at + 30])
            if sig != 0x04034B50 or (mtime, mdate) != (0, 0x0021) or crc != info.CRC:
                problems.append("%s: local header %x time %d date %#x crc %x" % (where, sig, mtime, mdate, crc))
            extra = raw[at + 30 + nlen:at + 30 + nlen + xlen]
            if want["zip64"]:
                if xlen != 20 or extra[:4] != b"\x01\x00\x10\x00" or (csize, usize) != (0xFFFFFFFF, 0xFFFFFFFF):
                    problems.append("%s: no ZIP64 extra field in the local header" % where)
                elif struct.unpack("<QQ", extra[4:20]) != (info.file_size, info.compress_size):
                    problems.append("%s: ZIP64 local sizes differ" % where)
            elif xlen != 0 or (csize, usize) != (info.compress_size, info.file_size):
                problems.append("%s: local header sizes %d/%d" % (where, csize, usize))
            start = at + 30 + nlen + xlen
            if raw[start:start + info.compress_size] != raw_deflate(data):
                problems.append("%s: not zlib's level 6 deflate of its content" % where)
    if not members:
        return  # unzip calls an archive without members a warning
    if shutil.which("unzip") is None:
        skipped.add("unzip is not installed: its check was skipped")
        return
    run = subprocess.run(["unzip", "-tqq", path], capture_output=True, text=True)
    if run.returncode != 0:
        problems.append("%s: unzip -t failed: %s" % (label, (run.stdout + run.stderr)[-500:]))


def main():
    driver = sys.argv[1:]
    if not driver:
        print(__doc__, file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="zip-writer-oracle-")
    problems = []
    skipped = set()
    try:
        out = subprocess.run(driver + [folder], check=True, capture_output=True, text=True).stdout
        results = [json.loads(line) for line in out.splitlines() if line.strip()]
        names = ["basic.zip", "many.zip", "empty.zip"]
        if len(results) != len(names):
            problems.append("the driver described %d archives" % len(results))
        for name, expected in zip(names, results):
            check_archive(os.path.join(folder, name), expected, problems, skipped)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for s in sorted(skipped):
        print(s)
    for p in problems[:50]:
        print(p)
    if problems:
        return 1
    print("zip writer oracle: %d archives agree with zipfile, zlib and unzip" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
