#!/usr/bin/env python3
"""Checks that every source of a unity build compiles on its own.

A unity batch compiles several sources as one, so a source that leans on a neighbour's
includes or using-declarations still builds there and fails alone (in a build with
KELVO_UNITY=OFF, in the fuzz targets, in a tool that compiles one file). For every source that
a build compiled only inside a batch, this runs the batch's own compile line on the source alone
with -fsyntax-only, in parallel, and prints the compiler's messages of each source that fails.

The standard headers that the foundation's error header brings (and that nearly every source
gets through it) and, for the tests, GoogleTest's main header come from a precompiled header
made with the same compile line; they cost most of a source's parse, and what this check is for
is the project's own declarations.

A source that passed is remembered (under $XDG_CACHE_HOME/kelvo-compile-alone, or
$KELVO_COMPILE_ALONE_CACHE) by a digest of its compile line and of every file its batch was
built from, as the build's dependency log lists them; it is checked again only when one of them
changed. With the compiler cache switched off (CCACHE_DISABLE) nothing is remembered or reused.

Usage: compile_alone.py [-j N] BUILD_DIR [BUILD_DIR ...]
Each build folder must hold compile_commands.json. A source already checked through an earlier
folder is checked again in a later one only when it holds platform-specific code (_WIN32).
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

INCLUDE = re.compile(r'^#include "(.+)"$')


def unity_members(unit):
    members = []
    with open(unit, encoding="utf-8") as f:
        for line in f:
            m = INCLUDE.match(line.strip())
            if m:
                members.append(os.path.normpath(os.path.join(os.path.dirname(unit), m.group(1))))
    return members


def alone_command(arguments, unit, member):
    out = []
    skip = False
    for arg in arguments:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg.endswith("ccache"):
            continue
        # What only shapes the object (sanitizers, debug information, the dependency file) does
        # not change whether the source compiles.
        if arg.startswith("-fsanitize") or arg.startswith("-g") or arg in ("-MD", "-MMD"):
            continue
        if arg in ("-MF", "-MT", "-MQ"):
            skip = True
            continue
        out.append(member if arg == unit else arg)
    return out + ["-fsyntax-only"]


def batch_inputs(build_dir):
    """Every file each object of the build was made from, by the object's path."""
    p = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    inputs = {}
    current = None
    for line in p.stdout.splitlines():
        if not line.startswith(" ") and ": #deps" in line:
            current = []
            inputs[os.path.normpath(os.path.join(os.path.abspath(build_dir), line.split(": #deps")[0]))] = current
        elif line.strip() and current is not None:
            current.append(os.path.normpath(os.path.join(os.path.abspath(build_dir), line.strip())))
    return inputs


def load(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    inputs = batch_inputs(build_dir)
    jobs = []
    for e in entries:
        unit = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if "/unity/" not in unit:
            continue  # compiled alone by the build itself
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        output = os.path.normpath(os.path.join(e["directory"], args[args.index("-o") + 1])) if "-o" in args else None
        # The first source of a batch has nothing before it there: the build compiled it alone.
        for member in unity_members(unit)[1:]:
            jobs.append((member, e["directory"], alone_command(args, e["file"], member), inputs.get(output)))
    return jobs


# The standard headers of the foundation's error header, which nearly every source gets through it.
# A larger set costs more to load in each compile than it saves.
PRECOMPILED = ["cstdint", "expected", "filesystem", "optional", "string", "string_view", "utility", "vector"]


class Memory:
    """The sources that compiled alone before, by a digest of all that could change the answer."""

    def __init__(self, root):
        self.root = root
        switched_off = os.environ.get("CCACHE_DISABLE", "").lower() not in ("", "0", "false", "no")
        base = os.environ.get("KELVO_COMPILE_ALONE_CACHE") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
            "kelvo-compile-alone")
        self.folder = None if switched_off else base
        self.digests = {}

    def file_digest(self, path):
        if path not in self.digests:
            try:
                if path.startswith(self.root + os.sep):
                    with open(path, "rb") as f:
                        self.digests[path] = hashlib.sha256(f.read()).hexdigest()
                else:  # a system header: its package changes it, and its time and size with it
                    st = os.stat(path)
                    self.digests[path] = f"{st.st_size}:{st.st_mtime_ns}"
            except OSError:
                self.digests[path] = "missing"
        return self.digests[path]

    def key(self, command, inputs):
        if self.folder is None or not inputs:
            return None
        h = hashlib.sha256()
        for arg in command:
            h.update(arg.replace(self.root, "<root>").encode() + b"\0")
        for path in sorted(inputs):
            h.update(path.replace(self.root, "<root>").encode() + b"\0" + self.file_digest(path).encode() + b"\0")
        return h.hexdigest()

    def passed(self, key):
        return key is not None and os.path.exists(os.path.join(self.folder, key[:2], key))

    def remember(self, key):
        if key is None:
            return
        os.makedirs(os.path.join(self.folder, key[:2]), exist_ok=True)
        with open(os.path.join(self.folder, key[:2], key), "w", encoding="utf-8"):
            pass


def pch_key(command, member):
    # Project macros reach no standard or GoogleTest header; everything else must match.
    return tuple(a for a in command
                 if a not in ("-fsyntax-only", "-c", member) and not a.startswith("-DKELVO_"))


def make_pch(folder, key, directory, precompiled):
    os.makedirs(folder, exist_ok=True)
    header = os.path.join(folder, "alone.hpp")
    lines = [f"#include <{h}>" for h in precompiled]
    if any(a.startswith("-DGTEST_") for a in key):
        lines.append("#include <gtest/gtest.h>")
    with open(header, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    p = subprocess.run(list(key) + ["-x", "c++-header", header, "-o", header + ".gch"], cwd=directory,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        print(f"--- precompiled header {header} failed, checking without it:\n{p.stdout}", flush=True)
        return None
    return header


def run(job):
    member, directory, command, key = job
    p = subprocess.run(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return member, p.returncode, p.stdout, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2)
    parser.add_argument("build_dirs", nargs="+")
    options = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    memory = Memory(root)
    seen = set()
    jobs = []
    remembered = 0
    for build_dir in options.build_dirs:
        for member, directory, command, inputs in load(build_dir):
            if member in seen:
                with open(member, encoding="utf-8", errors="replace") as f:
                    if "_WIN32" not in f.read():
                        continue
            seen.add(member)
            key = memory.key(command, inputs)
            if memory.passed(key):
                remembered += 1
                continue
            jobs.append((member, directory, command, key))
    start = time.monotonic()
    # One precompiled header per distinct compile line, made in parallel before the check.
    keys = {}
    for member, directory, command, _ in jobs:
        keys.setdefault(pch_key(command, member), directory)
    pch_root = os.path.join(os.path.abspath(options.build_dirs[0]), "compile-alone")
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.j) as pool:
        futures = {key: pool.submit(make_pch, os.path.join(pch_root, f"pch-{i}"), key, directory, PRECOMPILED)
                   for i, (key, directory) in enumerate(keys.items())}
        headers = {key: f.result() for key, f in futures.items()}
    with_pch = []
    for member, directory, command, key in jobs:
        header = headers[pch_key(command, member)]
        if header:
            command = [command[0], "-include", header, "-Winvalid-pch"] + command[1:]
        with_pch.append((member, directory, command, key))
    jobs = with_pch
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.j) as pool:
        for member, code, output, key in pool.map(run, jobs):
            if code != 0:
                failed.append(member)
                print(f"--- {member} does not compile on its own:\n{output}", flush=True)
            else:
                memory.remember(key)
    print(f"compile alone: {len(jobs)} sources checked in {time.monotonic() - start:.0f} s, "
          f"{len(failed)} failed; {remembered} unchanged since they last passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
