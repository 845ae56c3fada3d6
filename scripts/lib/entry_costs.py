#!/usr/bin/env python3
"""Writes tests/entry_costs.cmake from CTest's cost records of a Linux and a Windows test run.

CTestCostData.txt holds one line per entry, "<name> <runs> <seconds>", the seconds being the mean
of the runs, then "---" and the entries that failed. A figure is rounded up to whole seconds. With
--keep, the table's figures of the entries these runs did not measure stay as they were."""
import math
import re
import sys


def read_costs(path):
    costs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line == "---":
                break
            parts = line.rsplit(" ", 2)
            if len(parts) != 3:
                continue
            name, _runs, seconds = parts
            costs[name] = max(1, math.ceil(float(seconds)))
    return costs


def cmake_list(costs):
    return "\n".join(f"  \"{name}={costs[name]}\"" for name in sorted(costs))


def read_table(path, build):
    """The figures tests/entry_costs.cmake holds for one build ("linux" or "windows")."""
    costs = {}
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return costs
    block = re.search(r"set\(kelvo_entry_costs_%s\n(.*?)\)\n" % build, text, re.S)
    if block:
        for name, seconds in re.findall(r'"(.*)=(\d+)"', block.group(1)):
            costs[name] = int(seconds)
    return costs


def main():
    linux_path, windows_path, out_path = sys.argv[1:4]
    keep = "--keep" in sys.argv[4:]
    linux = read_table(out_path, "linux") if keep else {}
    windows = read_table(out_path, "windows") if keep else {}
    linux.update(read_costs(linux_path))
    windows.update(read_costs(windows_path))
    with open(out_path, "w", encoding="utf-8") as out:
        out.write(
            "# Seconds each CTest entry takes on two idle cores in a cold run, as many entries at once\n"
            "# as scripts/test runs there: written by scripts/measure-test-costs, not by hand. Each\n"
            "# entry's COST and TIMEOUT follow from its figure (kelvo_entry_timeouts in\n"
            "# cmake/kelvo_test_costs.cmake); an entry without one counts as a minute.\n")
        out.write(f"set(kelvo_entry_costs_linux\n{cmake_list(linux)})\n")
        out.write(f"set(kelvo_entry_costs_windows\n{cmake_list(windows)})\n")
    print(f"{out_path}: {len(linux)} Linux and {len(windows)} Windows entries")


if __name__ == "__main__":
    main()
