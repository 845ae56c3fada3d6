#!/usr/bin/env python3
"""Independent check of game-input extraction and publication.

Runs the driver (rom_inputs_driver), which builds synthetic game images and extracts, stages
and publishes their inputs, then checks every claim it prints against the images themselves:
the partition it chose, the ExHeader, the code (decompressed here by a separate decoder of the
backward LZ format), the RomFS region, their sizes and SHA-256, the content identity that names
the published folder, and that the RomFS is a well-formed IVFC image whose Level-3 tree holds
exactly the files the fixture meant to write.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

MEDIA_UNIT = 0x200
MASK64 = (1 << 64) - 1
EMPTY = 0xFFFFFFFF


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def align(v, a):
    return (v + a - 1) // a * a


def usable_partition(image):
    """(index, offset) of the first decrypted executable partition, or of a bare NCCH."""
    magic = image[0x100:0x104]
    if magic == b"NCCH":
        return 0, 0
    assert magic == b"NCSD", magic
    for i in range(8):
        offset = u32(image, 0x120 + 8 * i) * MEDIA_UNIT
        size = u32(image, 0x124 + 8 * i) * MEDIA_UNIT
        if offset == 0 or size == 0 or offset + size > len(image):
            continue
        header = image[offset:offset + 0x200]
        if header[0x100:0x104] != b"NCCH" or not header[0x18D] & 0x02:
            continue
        exefs = offset + u32(header, 0x1A0) * MEDIA_UNIT
        names = [image[exefs + 16 * k:exefs + 16 * k + 6] for k in range(8)]
        romfs = offset + u32(header, 0x1B0) * MEDIA_UNIT
        if b".code\0" in names and image[romfs:romfs + 4] == b"IVFC":
            return i, offset
    raise AssertionError("no usable partition")


def blz_decode(data):
    """The backward LZ decoder, written from the format description alone."""
    n = len(data)
    packed, extra = u32(data, n - 8), u32(data, n - 4)
    region, footer = packed & 0xFFFFFF, packed >> 24
    out = bytearray(data) + bytearray(extra)
    lower = n - region
    if region == footer:
        return bytes(out)
    s, d = n - footer, len(out)
    while True:
        s -= 1
        if s <= lower:
            break
        if d == 0:
            continue
        flags = data[s]
        for bit in range(7, -1, -1):
            if flags & (1 << bit):
                high, low = data[s - 1], data[s - 2]
                count = (high >> 4) + 3
                displacement = ((high & 0x0F) << 8) | low
                for k in range(count):
                    out[d - 1 - k] = out[d + displacement + 2 - k]
                d -= count
                s -= 2
            else:
                s -= 1
                d -= 1
                out[d] = data[s]
            if s <= lower:
                return bytes(out)
            if d == 0:
                break
    return bytes(out)


def title_inputs(image):
    index, offset = usable_partition(image)
    header = image[offset:offset + 0x200]
    exheader = image[offset + 0x200:offset + 0xA00]
    exefs = offset + u32(header, 0x1A0) * MEDIA_UNIT
    code = None
    for k in range(8):
        entry = image[exefs + 16 * k:exefs + 16 * k + 16]
        if entry[:6] == b".code\0":
            start = exefs + 0x200 + u32(entry, 8)
            code = image[start:start + u32(entry, 12)]
            break
    if exheader[0x0D] & 1:
        code = blz_decode(code)
    romfs = offset + u32(header, 0x1B0) * MEDIA_UNIT
    romfs_size = u32(header, 0x1B4) * MEDIA_UNIT
    return {
        "partition_index": index,
        "program_id": u64(header, 0x118),
        "code": code,
        "exheader": exheader,
        "romfs": image[romfs:romfs + romfs_size],
    }


def identity(code, exheader, romfs):
    text = b"ostrelin-extracted-title-inputs-v1\0"
    for name, content in (("code", code), ("exheader", exheader), ("romfs", romfs)):
        text += name.encode() + b"\0" + hashlib.sha256(content).digest()
    assert len(text) == 151
    return hashlib.sha256(text).hexdigest()


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def stream(seed, size):
    """The fixture's procedural file content, regenerated independently."""
    key = mix(seed ^ 0x6B656C766F726F6D)
    words = ((size + 7) // 8)
    out = b"".join(struct.pack("<Q", mix((key + w * 0x9E3779B97F4A7C15) & MASK64)) for w in range(words))
    return out[:size]


def name_hash(parent, name):
    h = parent ^ 123456789
    units = struct.unpack("<%dH" % (len(name) // 2), name)
    for c in units:
        h = ((h >> 5) | (h << 27)) & 0xFFFFFFFF
        h ^= c
    return h


def check_romfs(rom, expected_tree):
    assert rom[:4] == b"IVFC" and u32(rom, 4) == 0x10000
    master_size = u32(rom, 0x08)
    sizes = [u64(rom, 0x14), u64(rom, 0x2C), u64(rom, 0x44)]
    blocks = [1 << u32(rom, 0x1C), 1 << u32(rom, 0x34), 1 << u32(rom, 0x4C)]
    assert blocks == [0x1000] * 3
    block = 0x1000
    level3_at = 0x1000
    level1_at = level3_at + align(sizes[2], block)
    level2_at = level1_at + align(sizes[0], block)
    level1 = rom[level1_at:level1_at + sizes[0]]
    level2 = rom[level2_at:level2_at + sizes[1]]
    level3 = rom[level3_at:level3_at + sizes[2]]

    def block_hashes(data):
        return b"".join(hashlib.sha256(data[i:i + block].ljust(block, b"\0")).digest()
                        for i in range(0, len(data), block))

    assert block_hashes(level3) == level2, "level 2 does not hash level 3"
    assert block_hashes(level2) == level1, "level 1 does not hash level 2"
    assert block_hashes(level1) == rom[0x60:0x60 + master_size], "master hash does not hash level 1"

    h = struct.unpack_from("<10I", level3, 0)
    assert h[0] == 0x28
    dir_hash, dir_meta = level3[h[1]:h[1] + h[2]], level3[h[3]:h[3] + h[4]]
    file_hash, file_meta = level3[h[5]:h[5] + h[6]], level3[h[7]:h[7] + h[8]]
    data_at = h[9]

    def bucket_chain(table, meta, next_at, start):
        seen = []
        at = u32(table, 4 * start)
        while at != EMPTY:
            seen.append(at)
            at = u32(meta, at + next_at)
        return seen

    found = {}

    def walk(offset, prefix):
        parent, sibling, child, first_file, _, name_len = struct.unpack_from("<6I", dir_meta, offset)
        name = dir_meta[offset + 0x18:offset + 0x18 + name_len]
        if offset != 0:
            bucket = name_hash(parent, name) % (len(dir_hash) // 4)
            assert offset in bucket_chain(dir_hash, dir_meta, 0x10, bucket), "folder not in its hash bucket"
        path = prefix + ("/" + name.decode("utf-16-le") if offset != 0 else "")
        f = first_file
        while f != EMPTY:
            fparent, fsibling, data_offset, data_size, _, fname_len = struct.unpack_from("<2I2Q2I", file_meta, f)
            assert fparent == offset
            fname = file_meta[f + 0x20:f + 0x20 + fname_len]
            bucket = name_hash(fparent, fname) % (len(file_hash) // 4)
            assert f in bucket_chain(file_hash, file_meta, 0x18, bucket), "file not in its hash bucket"
            assert data_offset % 0x10 == 0
            found[path + "/" + fname.decode("utf-16-le")] = level3[data_at + data_offset:data_at + data_offset + data_size]
            f = fsibling
        c = child
        while c != EMPTY:
            assert u32(dir_meta, c) == offset
            walk(c, path)
            c = u32(dir_meta, c + 4)

    walk(0, "")
    expected = {path: (size, seed) for path, size, seed in expected_tree}
    assert set(found) == set(expected), sorted(set(found) ^ set(expected))
    for path, (size, seed) in expected.items():
        assert len(found[path]) == size, path
        assert found[path] == stream(seed, size), "content of " + path
    assert any(ord(ch) > 0x7F for p in found for ch in p), "no name outside ASCII"
    assert any(p.count("/") >= 4 for p in found), "no nested folders"
    assert any(len(v) == 0 for v in found.values()), "no empty file"
    assert any(len(v) >= 1024 * 1024 for v in found.values()), "no file of a MiB or more"


def main():
    driver = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="kelvo-rom-oracle-") as work:
        run = subprocess.run([driver, work], capture_output=True, text=True, encoding="utf-8")
        if run.returncode != 0:
            print(run.stdout)
            print(run.stderr, file=sys.stderr)
            return 1
        lines = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
        tree = lines[0]["romfs_tree"]
        cases = {line["case"]: line for line in lines[1:]}
        assert set(cases) == {"card", "bare", "plain", "folder"}, cases.keys()
        identities = {}
        for name, case in cases.items():
            if name == "folder":
                source = {part: open(os.path.join(case["source"], part + ".bin"), "rb").read()
                          for part in ("code", "exheader", "romfs")}
                source["partition_index"] = 0
                source["program_id"] = u64(source["exheader"], 0x200)
                container = 2
            else:
                image = open(case["source"], "rb").read()
                source = title_inputs(image)
                container = 0 if image[0x100:0x104] == b"NCSD" else 1
            assert case["partition_index"] == source["partition_index"], name
            assert case["program_id"] == source["program_id"], name
            assert case["container"] == container, name
            expected_identity = identity(source["code"], source["exheader"], source["romfs"])
            assert case["identity"] == expected_identity, name
            for part in ("code", "exheader", "romfs"):
                published = case[part]["path"]
                assert os.path.basename(os.path.dirname(published)) == expected_identity, published
                content = open(published, "rb").read()
                assert content == source[part], name + " " + part
                assert case[part]["bytes"] == len(content), name + " " + part
                assert case[part]["sha256"] == hashlib.sha256(content).hexdigest(), name + " " + part
            assert len(source["exheader"]) == 2048
            identities[name] = expected_identity
            check_romfs(source["romfs"], tree)
        # One content, one identity, whatever held it; plain code changes the ExHeader's flag.
        assert identities["card"] == identities["bare"] == identities["folder"], identities
        assert identities["plain"] != identities["card"], identities
        staging = [entry for entry in os.listdir(work) if entry.startswith("staging")]
        assert staging == [], staging
        published = sorted(os.listdir(os.path.join(work, "sources")))
        assert published == sorted({identities["card"], identities["plain"]}), published
        print("checked", len(cases), "publications:", ", ".join(published))
    return 0


if __name__ == "__main__":
    sys.exit(main())
