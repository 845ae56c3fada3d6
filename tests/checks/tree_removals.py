#!/usr/bin/env python3
"""Every removal of a tree in the test programs goes through kelvo_test::remove_all.

The Windows build's std::filesystem::remove_all spins for ever when an entry it listed is gone
before it removes it, which a program a test started can cause at any moment; the tests run
under Wine as well. This walks every C++ source and header under the given folder and names
each use of a remove_all that is not the tests' own (comments are left out).

Usage: tree_removals.py TESTS_FOLDER
"""
import os
import re
import sys

OWN = {os.path.join("support", "remove_all.hpp"), os.path.join("support", "remove_all.cpp")}
USE = re.compile(r"(?:(\w+)\s*::\s*)?\bremove_all\b")


def code_lines(text):
    """The lines with their comments blanked, so that a comment naming the call is no use."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    for number, line in enumerate(text.split("\n"), 1):
        yield number, re.sub(r"//.*", "", line)


def main():
    root = sys.argv[1]
    checked = 0
    found = []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            checked += 1
            if relative in OWN:
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for number, line in code_lines(text):
                if line.lstrip().startswith("#include"):
                    continue
                for m in USE.finditer(line):
                    if m.group(1) != "kelvo_test":
                        found.append(f"{relative}:{number}: {line.strip()}")
    for line in found:
        print(line)
    print(f"{checked} sources checked, {len(found)} removals not through kelvo_test::remove_all")
    return 1 if found or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
