#!/usr/bin/env python3
"""Checks job event lines against Python 3.

Runs event_lines_gen (optionally under an emulator such as wine). For each record it rebuilds
the event from the description by the event rules (error object members, retryable kinds,
cancellation, result notices) and compares json.dumps(event, sort_keys=True,
separators=(",", ":"), ensure_ascii=True) + "\\n" with our line, byte for byte.

Usage: event_lines.py -- COMMAND...
"""

import json
import subprocess
import sys

STEPS = [
    ("renderer_shader_preparation", "renderer_shader_preparation", "Renderer shader preparation"),
    ("device_pipeline_preparation", "device_pipeline_prewarm", "GPU pipeline preparation"),
]


def error_event(d):
    if d["kind"] == "cancelled":
        return {"event": "cancelled"}
    error = {
        "code": d["kind"],
        "stage": d["stage"],
        "message": d["message"],
        "os_code": d["os_code"],
        "retryable": d["kind"] in ("storage_full", "busy"),
    }
    for key in ("operation", "subject", "reason"):
        if d[key] is not None:
            error[key] = d[key]
    return {"event": "failed", "error": error}


def notices(result):
    out = []
    lines = []
    build = result.get("build") if isinstance(result, dict) else None
    for member, status_member, label in STEPS:
        step = build.get(member) if isinstance(build, dict) else None
        if not isinstance(step, dict):
            continue
        status = step.get(status_member)
        if not isinstance(status, str):
            status = "unknown"
        if status == "complete":
            continue
        line = "%s: %s" % (label, status)
        if isinstance(step.get("error"), str):
            line += ": " + step["error"]
        lines.append(line)
    if lines:
        out.append({"outcome": "graphics_preparation_incomplete", "details": "\n".join(lines)})
    if isinstance(result, dict) and isinstance(result.get("language_error"), str):
        out.append({"outcome": "languages_unreadable", "details": result["language_error"]})
    return out


def succeeded_event(d):
    event = {"event": "succeeded", "result": d["result"]}
    n = notices(d["result"])
    if n:
        event["notices"] = n
    return event


def main():
    if len(sys.argv) < 3 or sys.argv[1] != "--":
        print(__doc__)
        return 2
    run = subprocess.run(sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        print("generator failed with exit status %d" % run.returncode)
        return 1
    failures = []
    records = 0
    for raw in run.stdout.decode("ascii").splitlines():
        fields = raw.split("\t")
        if fields[0] != "E":
            failures.append("unexpected generator line: " + raw[:200])
            continue
        records += 1
        description = json.loads(fields[1])
        ours = bytes.fromhex(fields[2])
        event = error_event(description) if description["what"] == "error" else succeeded_event(description)
        theirs = (json.dumps(event, sort_keys=True, separators=(",", ":"), ensure_ascii=True) + "\n").encode("ascii")
        if ours != theirs:
            failures.append("%s\n  ours:   %r\n  python: %r" % (fields[1], ours, theirs))
    if records < 100:
        failures.append("only %d records came out" % records)
    for f in failures[:20]:
        print(f)
    if failures:
        print("%d of %d event lines differ from Python" % (len(failures), records))
        return 1
    print("%d event lines match Python" % records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
