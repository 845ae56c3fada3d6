#!/usr/bin/env python3
"""Independent check of the CTR process manifest.

Runs the driver (process_manifest_driver), which builds manifests for synthetic titles, many of
them broken on purpose, and rebuilds each outcome here from the files alone: the ExHeader
fields, the code and RomFS images, the memory-mode table, the system regions, the resource
limits and the first thread. A manifest must be byte-identical to Python's JSON file form of the
document built here; a refusal must carry the message of the first check that fails.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

PAGE = 0x1000
MODES = {
    0: (0x4000000, 0x2C00000, 0x1400000),
    2: (0x6000000, 0x0C00000, 0x1400000),
    3: (0x5000000, 0x1C00000, 0x1400000),
    4: (0x4800000, 0x2400000, 0x1400000),
    5: (0x2000000, 0x4C00000, 0x1400000),
    6: (0x7C00000, 0x6400000, 0x2000000),
    7: (0xB200000, 0x2E00000, 0x2000000),
}
AUTHORITY = "CTR ExHeader; page/BSS/stack/TLS semantics verified against Azahar NCCH loader"


class Refused(Exception):
    pass


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def service_window(path, size):
    with open(path, "rb") as f:
        head = f.read(4)
        if head == b"IVFC":
            if size <= 0x1000:
                raise Refused("raw NCCH RomFS is smaller than its IVFC superblock")
            f.seek(0x1000)
            level3 = f.read(4)
            if len(level3) == 4 and u32(level3, 0) == 40:
                return 0x1000, size - 0x1000
            raise Refused("raw NCCH RomFS has no Level-3 header after its IVFC superblock")
        if len(head) == 4 and u32(head, 0) == 40:
            return 0, size
    raise Refused("RomFS image is neither raw NCCH IVFC nor a Level-3 service view")


def memory(x):
    mode = x[0x20D] & 0x0F
    if mode >= 8:
        raise Refused("unsupported CTR memory mode %d" % mode)
    if mode not in MODES:
        raise Refused("unused CTR memory mode %d" % mode)
    return (mode,) + MODES[mode]


def iv(offset, size, value):
    return {"offset": offset, "size": size, "value": value}


def expected(exheader_path, code_path, romfs_path):
    with open(exheader_path, "rb") as f:
        x = f.read()
    with open(code_path, "rb") as f:
        code = f.read()
    if len(x) < 0x400:
        raise Refused("ExHeader is truncated")
    if not os.path.isfile(romfs_path):
        raise Refused("RomFS image does not exist: " + romfs_path)
    romfs_size = os.path.getsize(romfs_path)
    if romfs_size == 0:
        raise Refused("RomFS image is empty")
    window = service_window(romfs_path, romfs_size)

    sets = {}
    for name, at in (("text", 0x10), ("ro", 0x20), ("data", 0x30)):
        address, pages, size = struct.unpack_from("<III", x, at)
        if address % PAGE:
            raise Refused(name + " address is not page aligned")
        if pages == 0:
            raise Refused(name + " has no physical pages")
        if size > pages * PAGE:
            raise Refused(name + " code size exceeds mapped pages")
        sets[name] = (address, pages * PAGE, size)
    text, ro, data = sets["text"], sets["ro"], sets["data"]
    total = text[1] + ro[1] + data[1]
    if len(code) != total:
        raise Refused("decompressed code size %s does not match ExHeader page total %s" % (hex(len(code)), hex(total)))
    if text[0] + text[1] > ro[0]:
        raise Refused("text and ro virtual ranges overlap")
    if ro[0] + ro[1] > data[0]:
        raise Refused("ro and data virtual ranges overlap")
    stack, bss = u32(x, 0x1C), u32(x, 0x3C)
    if stack == 0 or stack % PAGE:
        raise Refused("main stack size is zero or not page aligned")
    bss_mapped = -(-bss // PAGE) * PAGE
    stack_base = 0x10000000 - stack
    if data[0] + data[1] + bss_mapped >= stack_base:
        raise Refused("process image collides with the main stack")
    raw_name = x[:8].split(b"\0", 1)[0]
    try:
        name = raw_name.decode("ascii")
    except UnicodeDecodeError as e:
        raise Refused(str(e))
    mode, application, system, base = memory(x)

    def segment(name, s, offset, mapped, file_size, writable, executable):
        return {"name": name, "address": s[0], "mapped_size": mapped, "declared_code_size": s[2],
                "file_offset": offset, "file_size": file_size, "writable": writable, "executable": executable}

    def region(name, address, size, writable, values):
        return {"name": name, "address": address, "mapped_size": size, "writable": writable,
                "executable": False, "initial_values": values}

    config = [iv(0x01, 1, 0x3A), iv(0x03, 1, 2), iv(0x08, 8, 0x0004013000008002), iv(0x10, 4, 2),
              iv(0x14, 1, 1), iv(0x16, 1, 1), iv(0x18, 4, 0xF450), iv(0x30, 4, mode),
              iv(0x40, 4, application), iv(0x44, 4, system), iv(0x48, 4, base), iv(0x62, 1, 0x3A),
              iv(0x63, 1, 2), iv(0x64, 4, 2), iv(0x68, 4, 0xF450)]
    shared = [iv(0x04, 1, 1), iv(0x66, 1, 3), iv(0x67, 1, 2), iv(0x85, 1, 0x17), iv(0x86, 1, 1)]
    return {
        "format": "dir3o_native_process_manifest_v1",
        "source": {
            "exheader_path": os.path.realpath(exheader_path),
            "exheader_sha256": hashlib.sha256(x).hexdigest(),
            "code_bin_path": os.path.realpath(code_path),
            "code_bin_sha256": hashlib.sha256(code).hexdigest(),
            "code_bin_size": len(code),
            "romfs_image_path": os.path.realpath(romfs_path),
            "romfs_image_file_size": romfs_size,
            "romfs_service_offset": window[0],
            "romfs_service_size": window[1],
            "layout_authority": AUTHORITY,
        },
        "process": {
            "name": name,
            "entrypoint": text[0],
            "page_size": PAGE,
            "bss_declared_size": bss,
            "bss_mapped_size": bss_mapped,
            "segments": [
                segment("text", text, 0, text[1], text[1], False, True),
                segment("rodata", ro, text[1], ro[1], ro[1], False, False),
                segment("data_bss", data, text[1] + ro[1], data[1] + bss_mapped, data[1], True, False),
            ],
            "system_regions": [
                region("ctr_vram", 0x1F000000, 0x600000, True, []),
                region("ctr_dsp_ram", 0x1FF00000, 0x80000, True, []),
                region("ctr_config_memory", 0x1FF80000, 0x1000, False, config),
                region("ctr_shared_page", 0x1FF81000, 0x1000, False, shared),
            ],
            "resource_limit": {
                "limit_values": [24, application, 32, 32, 32, 8, 8, 16, 2, 0],
                "initial_values": [0, text[1] + ro[1] + data[1] + bss_mapped + stack, 1, 0, 0, 0, 0, 0, 0, 0],
            },
            "linear_heap": {"base_address": 0x14000000, "size": application},
            "heap": {"base_address": 0x08000000, "size": 0x08000000},
        },
        "primary_thread": {
            "stack_base_address": stack_base,
            "stack_size": stack,
            "tls_base_address": 0x1FF82000,
            "tls_size": 0x1000,
            "thread_pointer": 0x1FF82000,
            "argument0": 0,
            "initial_cpsr": 0x10,
            "initial_fpscr": 0x03C00010,
            "priority": x[0x20F],
        },
    }


def main():
    driver = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    seen = {"manifest": 0, "error": 0}
    messages = set()
    with tempfile.TemporaryDirectory(prefix="kelvo-manifest-oracle-") as folder:
        out = subprocess.run([driver, folder, "20240917", str(count)], check=True, capture_output=True, text=True).stdout
        failures = 0
        for line in out.splitlines():
            case = json.loads(line)
            try:
                want = expected(case["exheader"], case["code"], case["romfs"])
                want_text = (json.dumps(want, sort_keys=True, indent=2) + "\n").encode("ascii")
                want_error = None
            except Refused as r:
                want_text, want_error = None, str(r)
            if "manifest" in case:
                seen["manifest"] += 1
                with open(case["manifest"], "rb") as f:
                    got = f.read()
                if want_error is not None:
                    print("case %d: built a manifest, expected the refusal %r" % (case["case"], want_error))
                    failures += 1
                elif got != want_text:
                    print("case %d: manifest differs\n--- got\n%s\n--- expected\n%s" %
                          (case["case"], got.decode("ascii", "replace"), want_text.decode("ascii")))
                    failures += 1
            else:
                seen["error"] += 1
                messages.add(case["error"].split(":")[0].split(" 0x")[0])
                if want_error != case["error"]:
                    print("case %d: refused with %r, expected %r" % (case["case"], case["error"],
                                                                   want_error if want_error else "a manifest"))
                    failures += 1
        print("%d manifests, %d refusals of %d kinds checked" % (seen["manifest"], seen["error"], len(messages)))
        if seen["manifest"] < count // 4 or len(messages) < 10:
            print("the driver's cases no longer cover enough ground")
            failures += 1
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
