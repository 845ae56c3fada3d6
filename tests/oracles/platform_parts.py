"""Independent oracle for kelvo_native::pyplatform::join_parts.

Prints, for each case of the C++ table in tests/kelvo_native/pyplatform_test.cpp, the text
that Python's own platform-string helper makes of the same parts. The pinned expectations
were produced with Python 3.13.0; the helper has not changed since 3.8.

Run: python3 tests/oracles/platform_parts.py
"""
import json
import platform

CASES = [
    ["Windows", "11", "10.0.22631", "SP0"],
    ["Windows", "", "5.1.2600", "SP3"],
    ["Windows", "2022Server", "10.0.20348", "SP2.1"],
    [" Windows ", "\t7\n", "6.1.7601", "SP1"],
    ["My OS", "a/b\\c", "d:e;f", '"q"', "(p)"],
    ["x", "unknown", "y"],
    ["x--", "--y", "z---"],
    ["-lead", "trail-"],
    ["Linux", "6.1.0-13-amd64", "x86_64", "unknown", "with", "glibc2.36"],
    ["x", "\u00a0y\u3000", "unknownunknown"],
]

for parts in CASES:
    print(json.dumps(parts), "->", json.dumps(platform._platform(*parts)))
