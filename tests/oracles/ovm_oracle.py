#!/usr/bin/env python3
"""Independent reader of OVM module containers.

Runs the driver (ovm_driver), which writes containers with kelvo_prepare, and reads each one
back with struct alone, from the published layout: the 64-byte header, the 64-byte section
entries, payload offsets aligned to 16 with zero fill between, the file ending with the last
payload, the flags of header and sections, the SHA-256 of every payload and of the whole file,
and the metadata document rebuilt here from the module description the driver printed.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

HEADER = struct.Struct("<8sHHHHIIQQ24s")
ENTRY = struct.Struct("<IIQQ32sQ")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def expected_metadata(case, native, aot):
    regions = sorted(tuple(r) for r in case["regions"])
    doc = {
        "format": "ostrelin_module_metadata_v1",
        "kelvo_tool_version": "0.5.0",
        "native_image": {"bytes": len(native), "sha256": sha(native)},
        "physical_memory_regions": [{"bytes": b, "guest_base": g, "physical_base": p} for p, g, b in regions],
        "private_local_artifact": True,
        "query_symbol": "OstrelinQueryModuleV1",
        "recipe": case["recipe"],
        "redistributable": False,
        "required_services": [{"id": i, "schema_version": 1} for i in sorted(case["services"])],
        "runtime_abi": 1,
        "source_identity_sha256": case["source"].lower(),
        "target_triple": case["triple"],
        "translator_identity_sha256": case["translator"].lower(),
    }
    if aot is not None:
        doc["title_aot_image"] = {"abi": 1, "bytes": len(aot), "sha256": sha(aot)}
    return (json.dumps(doc, sort_keys=True, separators=(",", ":")) + "\n").encode("ascii")


def host(path):
    """A path the driver printed, as this host spells it (the Windows build runs under Wine,
    which reaches the scratch folder through the same absolute path)."""
    return path.replace("\\", "/")


def check(case):
    problems = []

    def expect(cond, what):
        if not cond:
            problems.append(what)

    with open(host(case["container"]), "rb") as f:
        data = f.read()
    with open(host(case["native"]), "rb") as f:
        native = f.read()
    aot = None
    if case["aot"] is not None:
        with open(host(case["aot"]), "rb") as f:
            aot = f.read()
    magic, version, flags, header_size, entry_size, abi, count, file_size, table, reserved = HEADER.unpack_from(data, 0)
    expect(magic == b"OSTRELM1", "magic")
    expect(version == 1, "format version")
    expect(flags == (1 if aot is not None else 0), "header flags")
    expect(header_size == 64 and entry_size == 64, "header and entry sizes")
    expect(abi == 1, "runtime ABI")
    expect(count == (3 if aot is not None else 2), "section count")
    expect(file_size == len(data), "file size %d, file has %d" % (file_size, len(data)))
    expect(table == 64, "table offset")
    expect(reserved == bytes(24), "header reserved bytes")
    payloads = [expected_metadata(case, native, aot), native] + ([aot] if aot is not None else [])
    cursor = 64 + 64 * count
    for i in range(count):
        kind, sflags, offset, size, digest, sreserved = ENTRY.unpack_from(data, 64 + 64 * i)
        expect(kind == i + 1, "section %d kind" % i)
        expect(sflags == (1 if i == 0 else 3), "section %d flags" % i)
        expect(offset == -(-cursor // 16) * 16, "section %d offset %d after %d" % (i, offset, cursor))
        expect(offset % 16 == 0, "section %d alignment" % i)
        expect(data[cursor:offset] == bytes(offset - cursor), "fill before section %d" % i)
        payload = data[offset:offset + size]
        expect(payload == payloads[i], "section %d payload" % i)
        expect(digest == hashlib.sha256(payload).digest(), "section %d digest" % i)
        expect(sreserved == 0, "section %d reserved" % i)
        cursor = offset + size
    expect(cursor == len(data), "the file ends with the last payload")
    expect(case["digest"] == sha(data), "digest returned by the write")
    expect(case["discard_digest"] == sha(data), "digest of the discarding write")
    return problems


def main():
    driver = sys.argv[1:]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="kelvo-ovm-oracle-") as folder:
        out = subprocess.run(driver + [folder], check=True, capture_output=True, text=True).stdout
        cases = [json.loads(line) for line in out.splitlines()]
        for case in cases:
            problems = check(case)
            if problems:
                failures += 1
                print("%s: %s" % (os.path.basename(host(case["container"])), "; ".join(problems)))
        print("%d containers read back" % len(cases))
        if len(cases) < 20:
            print("the driver wrote too few containers")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
