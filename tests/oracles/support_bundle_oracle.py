#!/usr/bin/env python3
"""Independent reader of the support bundle: Python's zipfile and json.

The driver (support_bundle_driver) writes a bundle of a synthetic installation and prints what
it planned. This script checks with zipfile that the members come in the summary's order with
"manifest.json" last, each deflated (method 8), dated 1980-01-01 00:00:00, unencrypted and
undamaged; that the manifest is json.dumps(sort_keys=True, indent=2) of itself with its own
members, the omitted file and the gone file as unreadable; that a JSON record is stored in the
same sorted, indented form with its folders labelled; and that each log member is the newest
2 MiB of its file, cut at a line with the left-out line in front, carriage returns dropped and
folders labelled, as this script computes it from the file itself.

Usage: support_bundle_oracle.py COMMAND...   (COMMAND runs the driver, e.g. "wine driver.exe")
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

LIMIT = 2097152


def redacted(text, roots):
    for root, label in sorted(roots, key=lambda r: -len(r[0].encode("utf-8"))):
        text = text.replace(root, label)
    return text


def expected_tail(raw, roots):
    size = len(raw)
    offset = size - LIMIT if size >= LIMIT else 0
    text = raw[offset:].decode("utf-8", "replace")
    if size > LIMIT:
        cut = text.find("\n")
        text = "" if cut < 0 else text[cut + 1:]
        text = "[%d earlier bytes left out]\n" % offset + text
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    out = "".join(redacted(line, roots) + "\n" for line in lines)
    return out if out else "\n"


def main():
    driver = sys.argv[1:]
    folder = tempfile.mkdtemp(prefix="support-bundle-oracle-")
    problems = []
    try:
        out = subprocess.run(driver + [folder], check=True, capture_output=True, text=True).stdout
        plan = json.loads(out)
        roots = [tuple(r) for r in plan["roots"]]
        path = os.path.join(folder, plan["bundle"])
        if os.path.getsize(path) != plan["bytes"]:
            problems.append("size %d, summary says %d" % (os.path.getsize(path), plan["bytes"]))
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
            names = [i.filename for i in infos]
            if names != plan["members"] or names[-1] != "manifest.json":
                problems.append("members %r, summary %r" % (names, plan["members"]))
            if z.testzip() is not None:
                problems.append("damaged member %s" % z.testzip())
            for info in infos:
                if info.compress_type != zipfile.ZIP_DEFLATED:
                    problems.append("%s: method %d" % (info.filename, info.compress_type))
                if info.date_time != (1980, 1, 1, 0, 0, 0):
                    problems.append("%s: time %r" % (info.filename, info.date_time))
                if info.flag_bits & 0x1:
                    problems.append("%s: encrypted" % info.filename)
            manifest_bytes = z.read("manifest.json")
            manifest = json.loads(manifest_bytes)
            if (json.dumps(manifest, sort_keys=True, indent=2) + "\n").encode() != manifest_bytes:
                problems.append("manifest is not in the sorted, indented form")
            want = {
                "format": "ostrelin_support_bundle_v1",
                "members": names[:-1],
                "omitted": [{"name": "game-logs/old.log", "reason": "larger than 2 MB"}],
                "redaction": "Installation folders are <package>, <activation> and <data>; "
                             "user names in paths are <user>.",
            }
            unreadable = manifest.pop("unreadable", None)
            if manifest != want:
                problems.append("manifest %r" % manifest)
            if not unreadable or [u["name"] for u in unreadable] != ["game-logs/last-recovery.json"]:
                problems.append("unreadable %r" % unreadable)
            if z.read("diagnostics.txt").decode() != plan["report"]:
                problems.append("diagnostics.txt differs from the report")
            record = z.read("kelvo-logs/last-game-run.json")
            want_record = {"a": "<package>/k", "z": [1, 2.5, None]}
            if record != (json.dumps(want_record, sort_keys=True, indent=2) + "\n").encode():
                problems.append("JSON record stored as %r" % record)
            text_record = z.read("kelvo-logs/preflight-error.json").decode()
            if text_record != "not json <data>":
                problems.append("text record stored as %r" % text_record)
            for log in plan["logs"]:
                with open(os.path.join(folder, log["file"]), "rb") as f:
                    raw = f.read()
                got = z.read(log["name"]).decode("utf-8")
                if got != expected_tail(raw, roots):
                    problems.append("%s: %d bytes differ from the expected %d" % (
                        log["name"], len(got), len(expected_tail(raw, roots))))
            if len(plan["logs"]) < 4:
                problems.append("only %d log members" % len(plan["logs"]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print("support bundle oracle:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
