#!/usr/bin/env python3
"""Independent checks of the single-screen interface pack's files.

Runs ui_pack_driver, which writes stored ZIP archives, texture-override packs and coverage font
packs with their inputs, and for each:
- stored ZIP: rebuilds the archive with a small writer of its own from the published layout
  (local headers, central directory, end record; stored, 1980-01-01 00:00, external attributes
  0x01800000, made by version 20 on host 0) and compares the bytes; reads it back with zipfile
  (testzip, member order, method, dates, attributes, creator system, data); and lists and tests
  it with unzip -t, zipinfo -v and bsdtar -tvf when they are installed;
- texture pack: rebuilds the Z3AZ pack of the CTXB with its own FNV-1a and compares the bytes;
- coverage font pack: parses the QBF fonts itself, rebuilds the pairing manifest and the
  archive, and compares both with what was written and returned.

Usage: ui_pack_oracle.py COMMAND...   (COMMAND runs the driver, e.g. "wine ui_pack_driver.exe";
the scratch folder is appended).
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


def stored_zip(members):
    """members: [(name bytes, data bytes)] in order."""
    out = bytearray()
    directory = bytearray()
    for name, data in members:
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, len(data), len(data), len(name), 0)
        out += name + data
        directory += struct.pack("<IBBHHHHHIIIHHHHHII", 0x02014B50, 20, 0, 20, 0, 0, 0, 0x21, crc, len(data),
                                 len(data), len(name), 0, 0, 0, 0, 0x01800000, offset)
        directory += name
    start = len(out)
    out += directory
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(directory), start, 0)
    return bytes(out)


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def texture_pack(ctxb):
    width, height, gl_format, gl_type = struct.unpack_from("<HHHH", ctxb, 44)
    numbers = {(0x6752, 0x1401): 0, (0x6754, 0x1401): 1, (0x6752, 0x8034): 2, (0x6754, 0x8363): 3,
               (0x6752, 0x8033): 4, (0x6758, 0x1401): 5, (0x6757, 0x1401): 7, (0x6756, 0x1401): 8,
               (0x6758, 0x6760): 9, (0x6757, 0x6761): 10, (0x6756, 0x6761): 11, (0x675A, 0): 12, (0x675B, 0): 13}
    data = ctxb[72:]
    key = b"dir3o/topscreen/3.0/ui_atlas"
    return (b"Z3AZ" + struct.pack("<IIIIHHIIQ", 2, 0, 1, len(key), width, height, numbers[(gl_format, gl_type)],
                                  len(data), fnv1a64(data)) + key + data)


def parse_qbf(data):
    magic, count, glyphs, fallback, _, depth, width, height, fmt = struct.unpack_from("<4sHHHHBBBB", data, 0)
    assert magic == b"QBF1" and depth == 4 and fmt == 2
    cell = width * height // 2
    start = 16 + 8 * count
    assert len(data) == start + glyphs * cell
    chars = []
    for i in range(count):
        code, glyph = struct.unpack_from("<HH", data, 16 + 8 * i)
        chars.append((code, glyph, data[16 + 8 * i + 4:16 + 8 * i + 8]))
    bitmaps = [data[start + g * cell:start + (g + 1) * cell] for g in range(glyphs)]
    return {"width": width, "height": height, "fallback": fallback, "chars": chars, "bitmaps": bitmaps}


def pairing(native_bytes, hd_bytes):
    n, h = parse_qbf(native_bytes), parse_qbf(hd_bytes)
    assert h["width"] % n["width"] == 0 and h["width"] // n["width"] == h["height"] // n["height"]
    by_code = {c[0]: c for c in h["chars"]}
    chosen = {}
    characters = []
    differences = 0
    for code, glyph, metrics in n["chars"]:
        hd_code, hd_glyph, hd_metrics = by_code[code]
        characters.append({"code": code, "native_glyph": glyph, "coverage_glyph": hd_glyph,
                           "native_metrics_hex": metrics.hex()})
        assert chosen.setdefault(glyph, h["bitmaps"][hd_glyph]) == h["bitmaps"][hd_glyph]
        differences += metrics != hd_metrics
    return {"native_sha256": hashlib.sha256(native_bytes).hexdigest(),
            "coverage_sha256": hashlib.sha256(hd_bytes).hexdigest(),
            "logical_cell": [n["width"], n["height"]], "coverage_cell": [h["width"], h["height"]],
            "density": h["width"] // n["width"], "fallback_code": n["fallback"], "characters": characters,
            "replacement_metric_differences": differences}


class Checker:
    def __init__(self, folder):
        self.folder = folder
        self.failures = []
        self.skipped = set()
        self.checked = 0

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def expect(self, cond, what):
        if not cond:
            self.failures.append(what)

    def tool(self, argv, what):
        if shutil.which(argv[0]) is None:
            self.skipped.add(argv[0] + " is not installed: its check was skipped")
            return None
        run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = run.stdout.decode("utf-8", "replace")
        self.expect(run.returncode == 0, "%s: %s exited %d:\n%s" % (what, argv[0], run.returncode, text[-2000:]))
        return text

    def check_zip(self, archive_name, members):
        path = os.path.join(self.folder, archive_name)
        ours = self.read(archive_name)
        theirs = stored_zip([(n.encode("ascii"), d) for n, d in members])
        self.expect(ours == theirs, "%s: bytes differ from the independent writer (%d vs %d bytes)"
                    % (archive_name, len(ours), len(theirs)))
        if not members:
            self.expect(len(ours) == 22, "%s: the empty archive is %d bytes" % (archive_name, len(ours)))
        with zipfile.ZipFile(path) as z:
            self.expect(z.testzip() is None, archive_name + ": testzip found a bad member")
            infos = z.infolist()
            self.expect([i.filename for i in infos] == [n for n, _ in members], archive_name + ": member order")
            for info, (name, data) in zip(infos, members):
                where = "%s: %s" % (archive_name, name)
                self.expect(info.compress_type == zipfile.ZIP_STORED, where + ": not stored")
                self.expect(info.date_time == (1980, 1, 1, 0, 0, 0), where + ": date %r" % (info.date_time,))
                self.expect(info.external_attr == 0x01800000, where + ": external attributes %#x" % info.external_attr)
                self.expect(info.create_system == 0 and info.create_version == 20,
                            where + ": made by %d/%d" % (info.create_system, info.create_version))
                self.expect(info.extract_version == 20 and info.flag_bits == 0, where + ": version needed or flags")
                self.expect(info.extra == b"" and info.comment == b"", where + ": extra field or comment")
                self.expect(z.read(name) == data, where + ": data")
            self.expect(z.comment == b"", archive_name + ": archive comment")
        if not members:
            return  # unzip and zipinfo call an empty archive a warning
        self.tool(["unzip", "-t", path], archive_name)
        text = self.tool(["zipinfo", "-v", path], archive_name)
        if text is not None:
            self.expect(text.count("compression method:                             none (stored)") == len(members),
                        archive_name + ": zipinfo does not see every member stored")
            self.expect(text.count("1980 Jan 1 00:00:00") == len(members), archive_name + ": zipinfo dates")
        text = self.tool(["bsdtar", "-tvf", path], archive_name)
        if text is not None:
            listed = [l for l in text.splitlines() if l.strip()]
            self.expect(len(listed) == len(members), archive_name + ": bsdtar -tv lists %d members" % len(listed))
            self.expect(all(" 1980 " in l for l in listed), archive_name + ": bsdtar dates")
        text = self.tool(["bsdtar", "-tf", path], archive_name)
        if text is not None:
            self.expect(text.split("\n")[:-1] == [n for n, _ in members], archive_name + ": bsdtar names")
        self.checked += 1

    def check_case(self, case):
        kind = case["kind"]
        if kind == "zip":
            self.check_zip(case["archive"], [(m["name"], self.read(m["data"])) for m in case["members"]])
        elif kind == "texture":
            ctxb, pack = self.read(case["ctxb"]), self.read(case["pack"])
            self.expect(len(ctxb) == 131144 and len(pack) == 131140, case["pack"] + ": sizes")
            self.expect(struct.unpack_from("<Q", pack, 32)[0] == fnv1a64(ctxb[72:]), case["pack"] + ": FNV-1a")
            self.expect(pack == texture_pack(ctxb), case["pack"] + ": bytes differ from the independent writer")
            self.checked += 1
        elif kind == "fonts":
            hd = self.read(case["hd"])
            coverage = "coverage/" + hashlib.sha256(hd).hexdigest() + ".qbf"
            members = {coverage: hd}
            fonts = []
            for romfs_path in ("message/eu/ltn16.qbf", "message/us/ltn16.qbf"):
                if romfs_path not in case["natives"]:
                    continue
                native = self.read(case["natives"][romfs_path])
                native_file = "native/" + hashlib.sha256(native).hexdigest() + ".qbf"
                members[native_file] = native
                entry = {"romfs_path": romfs_path, "coverage_file": coverage, "native_file": native_file}
                entry.update(pairing(native, hd))
                fonts.append(entry)
            manifest = {"format": "dir3o_qbf_coverage_v1", "runtime_enabled": True, "minimum_output_height": 480,
                        "status": "native_atlas_coverage_ready", "fonts": fonts,
                        "source_font_sha256": hashlib.sha256(hd).hexdigest(), "attribution": case["attribution"]}
            self.expect(case["manifest"] == manifest, case["archive"] + ": the returned manifest differs")
            text = json.dumps(manifest, sort_keys=True, indent=2, ensure_ascii=True).encode("ascii")
            ordered = sorted(members.items()) + [("manifest.json", text)]
            self.check_zip(case["archive"], ordered)
        else:
            self.failures.append("unknown case kind " + kind)


def main():
    command = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="kelvo-ui-pack-oracle-") as folder:
        run = subprocess.run(command + [folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if run.returncode != 0:
            sys.stderr.write(run.stderr.decode("utf-8", "replace"))
            print("driver failed with exit status %d" % run.returncode)
            return 1
        checker = Checker(folder)
        cases = [json.loads(l) for l in run.stdout.decode("ascii").splitlines()]
        for case in cases:
            checker.check_case(case)
    for s in sorted(checker.skipped):
        print("note: " + s)
    for f in checker.failures[:30]:
        print(f)
    if checker.failures:
        return 1
    if len(cases) < 10:
        print("only %d cases came out" % len(cases))
        return 1
    print("%d cases agree with Python (%d archives and packs fully checked)" % (len(cases), checker.checked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
