#!/usr/bin/env python3
"""Independent writer for the ZIP reader: Python's zipfile.

Writes archives with zipfile (stored and deflated members, folder entries, a symbolic link
with its Unix mode, a name that is not UTF-8, names that leave the archive, ZIP64 headers
forced, data descriptors, a comment of 65,535 bytes, and
70,000 entries, which need the ZIP64 end records), then damaged copies of a small archive. The
driver (zip_reader_driver) reads each with kelvo_base::zip and prints what it found; this
script compares every field and every member's bytes with zipfile's own reading, and the class
of error for each damaged copy.

Usage: zip_reader_oracle.py COMMAND...   (COMMAND runs the driver, e.g. "wine driver.exe")
"""
import hashlib
import io
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile


def raw_name(info):
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def enclosed(raw):
    """The name as a relative path inside the archive, by the rule the reader promises."""
    if b"\0" in raw or raw[:1] in (b"/", b"\\"):
        return None
    parts = raw.replace(b"\\", b"/").split(b"/")
    first = parts[0]
    if len(first) >= 2 and first[1:2] == b":" and first[:1].isalpha():
        return None
    out = []
    for p in parts:
        if p == b"..":
            if not out:
                return None
            out.pop()
        elif p not in (b"", b"."):
            out.append(p)
    return b"/".join(out)


def unix_mode(info):
    upper = info.external_attr >> 16
    if info.create_system == 3:
        return upper
    if info.create_system != 0 and upper != 0:
        return upper
    return None


def utf8_text(raw):
    try:
        raw.decode("utf-8")
        return raw.hex()
    except UnicodeDecodeError:
        return None


def expected_entry(z, index, info):
    raw = raw_name(info)
    mode = unix_mode(info)
    enc = enclosed(raw)
    data = z.read(info)
    return {
        "index": index,
        "name": raw.hex(),
        "text": utf8_text(raw),
        "enclosed": None if enc is None else enc.hex(),
        "mode": mode,
        "dir": raw.endswith(b"/") or raw.endswith(b"\\"),
        "link": mode is not None and (mode & 0xA000) == 0xA000,
        "encrypted": bool(info.flag_bits & 1),
        "size": info.file_size,
        "csize": info.compress_size,
        "method": info.compress_type,
        "crc": info.CRC,
        "offset": info.header_offset,
        "read": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
    }


def write_basic(path):
    rng = random.Random(20261215)
    noise = bytes(rng.getrandbits(8) for _ in range(300000)) + b"\0" * 700000
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.comment = b"archive comment"
        z.writestr("top/", b"")
        stored = zipfile.ZipInfo("top/stored.txt")
        stored.compress_type = zipfile.ZIP_STORED
        z.writestr(stored, b"stored bytes\n" * 10)
        z.writestr("top/deflated.bin", noise)
        z.writestr("top/empty", b"")
        link = zipfile.ZipInfo("top/link")
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        z.writestr(link, b"stored.txt")
        z.writestr("top/cafX.txt", b"latin name")
        z.writestr("top/Vanilla UI\u2044HUD.png", b"fraction slash")
        for name in ("../evil.txt", "/abs.txt", "C:/drive.txt", "a/../b.txt", "top\\back\\slash.txt"):
            z.writestr(name, name.encode())
        dos = zipfile.ZipInfo("dos/")
        dos.create_system = 0
        dos.external_attr = 0x10
        z.writestr(dos, b"")
    with open(path, "rb") as f:
        data = f.read()
    # A name that is not UTF-8: the same length, and no UTF-8 flag since the name was ASCII.
    assert data.count(b"top/cafX.txt") == 2
    with open(path, "wb") as f:
        f.write(data.replace(b"top/cafX.txt", b"top/caf\xe9.txt"))


def write_zip64(path):
    with zipfile.ZipFile(path, "w") as z:
        for name, method, data in (("big.bin", zipfile.ZIP_DEFLATED, os.urandom(70000) * 3),
                                   ("plain.txt", zipfile.ZIP_STORED, b"plain" * 1000)):
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            with z.open(info, "w", force_zip64=True) as w:
                w.write(data)


class Unseekable(io.RawIOBase):
    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def write_descriptors(path):
    with open(path, "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", b"descriptor " * 500)
            z.writestr("b/c.txt", b"")


def write_long_comment(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("x.txt", b"x" * 100)
        # zipfile takes the last end signature it finds for the record, so this comment holds
        # none (the reader's own tests cover a false one).
        z.comment = (bytes(range(256)) * 256)[:65535]


def write_many(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(70000):
            z.writestr("e%05d" % i, b"" if i % 1000 else str(i).encode())


def central_headers(data):
    """Offsets of the central headers, in order, found from the end record."""
    end = data.rfind(b"PK\x05\x06")
    count, size, start = struct.unpack_from("<HII", data, end + 10)
    out = []
    at = start
    for _ in range(count):
        assert data[at:at + 4] == b"PK\x01\x02"
        n, m, k = struct.unpack_from("<HHH", data, at + 28)
        out.append(at)
        at += 46 + n + m + k
    return out


def damaged(folder):
    """(name, bytes, where the reader must refuse it, the class of its error)."""
    base = os.path.join(folder, "small.zip")
    with zipfile.ZipFile(base, "w") as z:
        info = zipfile.ZipInfo("stored.txt")
        z.writestr(info, b"0123456789" * 100)
        z.writestr("deflated.txt", b"abcdefgh" * 1000, compress_type=zipfile.ZIP_DEFLATED)
    with open(base, "rb") as f:
        data = f.read()
    central = central_headers(data)
    with zipfile.ZipFile(base) as z:
        stored_data = z.infolist()[0].header_offset + 30 + len("stored.txt")

    def patch(at, fmt, value):
        out = bytearray(data)
        struct.pack_into(fmt, out, at, value)
        return bytes(out)

    flipped = bytearray(data)
    flipped[stored_data + 5] ^= 0x01
    cases = [
        ("truncated", data[: len(data) // 2], "open", "invalid_archive"),
        ("truncated end", data[:-1], "open", "invalid_archive"),
        ("bad crc", bytes(flipped), "read", "invalid_data"),
        ("declared size", patch(central[1] + 24, "<I", 8001), "read", "invalid_data"),
        ("declared size smaller", patch(central[1] + 24, "<I", 7999), "read", "invalid_data"),
        ("entry past the end", patch(central[0] + 42, "<I", 0x7FFFFFFF), "entry", "invalid_archive"),
        ("encrypted", patch(central[0] + 8, "<H", 1), "entry", "unsupported_archive"),
        ("unknown method", patch(central[1] + 10, "<H", 12), "entry", "unsupported_compression_method"),
    ]
    out = []
    for name, content, where, kind in cases:
        path = os.path.join(folder, name.replace(" ", "-") + ".zip")
        with open(path, "wb") as f:
            f.write(content)
        out.append((name, path, where, kind))
    return out


def run_driver(driver, paths, brief=False):
    args = driver + (["--brief"] if brief else []) + paths
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def main():
    driver = sys.argv[1:]
    if not driver:
        print(__doc__, file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="zip-oracle-")
    problems = []
    try:
        intact = {}
        for name, writer in (("basic", write_basic), ("zip64", write_zip64), ("descriptors", write_descriptors),
                             ("long-comment", write_long_comment)):
            path = os.path.join(folder, name + ".zip")
            writer(path)
            intact[name] = path
        many = os.path.join(folder, "many.zip")
        write_many(many)

        def compare(name, path, got, indices=None):
            with zipfile.ZipFile(path) as z:
                infos = z.infolist()
                if "open_error" in got:
                    problems.append("%s: the reader refused it (%s)" % (name, got["open_error"]))
                    return
                if got["count"] != len(infos):
                    problems.append("%s: %d entries, zipfile has %d" % (name, got["count"], len(infos)))
                if got["comment"] != z.comment.hex():
                    problems.append("%s: comment differs" % name)
                wanted = indices if indices is not None else range(len(infos))
                expected = [expected_entry(z, i, infos[i]) for i in wanted]
                if len(expected) != len(got["entries"]):
                    problems.append("%s: %d entries described" % (name, len(got["entries"])))
                for e, g in zip(expected, got["entries"]):
                    for key in e:
                        if e[key] != g.get(key):
                            problems.append("%s entry %d: %s is %r, expected %r" % (name, e["index"], key, g.get(key), e[key]))

        results = run_driver(driver, list(intact.values()))
        for (name, path), got in zip(intact.items(), results):
            compare(name, path, got)
        got_many = run_driver(driver, [many], brief=True)[0]
        compare("many", many, got_many, indices=[0, 1, 69999])

        cases = damaged(folder)
        results = run_driver(driver, [path for _, path, _, _ in cases])
        for (name, path, where, kind), got in zip(cases, results):
            if where == "open":
                found = got.get("open_error")
            else:
                entries = got.get("entries") or [{}]
                target = [e for e in entries if e.get("entry_error") or e.get("read_error")]
                found = None
                if target:
                    found = target[0].get("entry_error" if where == "entry" else "read_error")
                if len([e for e in entries if e.get("entry_error") or e.get("read_error")]) != 1:
                    problems.append("%s: %d entries refused, expected 1" % (name, len(target)))
            if found != kind:
                problems.append("%s: refused as %r, expected %r at %s" % (name, found, kind, where))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print(p)
    if problems:
        return 1
    print("zip reader oracle: %d archives agree with zipfile" % (len(cases) + 5))
    return 0


if __name__ == "__main__":
    sys.exit(main())
