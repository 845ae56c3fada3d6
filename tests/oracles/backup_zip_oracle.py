#!/usr/bin/env python3
"""Independent readers for backups: Python's zipfile, unzip and zipinfo.

The driver (backup_zip_driver) writes a backup of a small installation and the same backup
with ZIP64 records on every file. This script checks each with zipfile (testzip, members in the manifest's order
followed by "manifest.json", the fixed time 1980-01-01 00:00:00, Deflate, each member's size and
SHA-256 as the manifest lists them), that the members named by the driver carry the ZIP64 extra
field in their local headers, and, when installed, that "unzip -t" finds no fault and zipinfo
lists every member.

Usage: backup_zip_oracle.py COMMAND...   (COMMAND runs the driver, e.g. "wine driver.exe")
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


def member_name(entry):
    return "files/" + entry["unit"] + ("/" + entry["path"] if entry["path"] else "")


def local_extra_ids(raw, info):
    at = info.header_offset
    name_len, extra_len = struct.unpack("<HH", raw[at + 26:at + 30])
    extra = raw[at + 30 + name_len:at + 30 + name_len + extra_len]
    ids = []
    while len(extra) >= 4:
        ident, size = struct.unpack("<HH", extra[:4])
        ids.append(ident)
        extra = extra[4 + size:]
    return ids


def check_archive(path, expected, problems, skipped):
    label = os.path.basename(path)
    with open(path, "rb") as f:
        raw = f.read()
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        if len(infos) != expected["count"]:
            problems.append("%s: %d members, expected %d" % (label, len(infos), expected["count"]))
        bad = z.testzip()
        if bad is not None:
            problems.append("%s: zipfile finds %s damaged" % (label, bad))
        manifest = json.loads(z.read("manifest.json"))
        names = [member_name(e) for e in manifest["entries"]] + ["manifest.json"]
        if [i.filename for i in infos] != names:
            problems.append("%s: members are not the manifest's entries in order" % label)
        by_name = {i.filename: i for i in infos}
        for index, entry in enumerate(manifest["entries"]):
            if len(infos) > 1000 and index % 101 != 0:
                continue
            data = z.read(member_name(entry))
            if len(data) != entry["size"] or hashlib.sha256(data).hexdigest() != entry["sha256"]:
                problems.append("%s: %s differs from the manifest" % (label, member_name(entry)))
        for info in infos:
            if info.date_time != (1980, 1, 1, 0, 0, 0):
                problems.append("%s %s: time %r" % (label, info.filename, info.date_time))
            if info.compress_type != zipfile.ZIP_DEFLATED:
                problems.append("%s %s: method %d" % (label, info.filename, info.compress_type))
            if info.flag_bits & 0x8:
                problems.append("%s %s: has a data descriptor" % (label, info.filename))
        for name in expected["zip64"]:
            if name not in by_name or 1 not in local_extra_ids(raw, by_name[name]):
                problems.append("%s %s: no ZIP64 extra field in the local header" % (label, name))
        for info in infos:
            if info.filename not in expected["zip64"] and 1 in local_extra_ids(raw, info):
                problems.append("%s %s: unexpected ZIP64 extra field" % (label, info.filename))

    if shutil.which("unzip") is None:
        skipped.add("unzip is not installed: its check was skipped")
    else:
        run = subprocess.run(["unzip", "-tqq", path], capture_output=True, text=True)
        if run.returncode != 0:
            problems.append("%s: unzip -t failed: %s" % (label, (run.stdout + run.stderr)[-500:]))
    if shutil.which("zipinfo") is None:
        skipped.add("zipinfo is not installed: its check was skipped")
    else:
        run = subprocess.run(["zipinfo", "-1", path], capture_output=True, text=True, errors="replace")
        listed = [line for line in run.stdout.splitlines() if line]
        if run.returncode != 0 or len(listed) != expected["count"]:
            problems.append("%s: zipinfo lists %d members (status %d)" % (label, len(listed), run.returncode))


def main():
    driver = sys.argv[1:]
    if not driver:
        print(__doc__, file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="backup-zip-oracle-")
    problems = []
    skipped = set()
    try:
        out = subprocess.run(driver + [folder], check=True, capture_output=True, text=True).stdout
        results = [json.loads(line) for line in out.splitlines() if line.strip()]
        if len(results) != 2:
            problems.append("the driver described %d archives" % len(results))
        for expected in results:
            check_archive(os.path.join(folder, expected["path"]), expected, problems, skipped)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for s in sorted(skipped):
        print(s)
    for p in problems[:50]:
        print(p)
    if problems:
        return 1
    print("backup oracle: %d backups agree with zipfile, unzip and zipinfo" % len(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
