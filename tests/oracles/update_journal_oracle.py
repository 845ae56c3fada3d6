"""Independent oracle for the update journal and the update result: Python's json module writes
the journal as created and as advanced, the journal-built result and the value form of the
parsed changes from the same values, in the file form (sorted keys, two-space indentation,
ASCII escapes, final newline). Random journals carry members of every JSON type (texts with
quotes, backslashes, control characters and characters beyond the BMP; integers up to 2**64 - 1;
floats), members left out, and changes with mistyped optional members or unsafe paths.

    python3 tests/oracles/update_journal_oracle.py <count> <seed> -- [emulator] <update_journal_driver>
"""
import json
import random
import string
import subprocess
import sys

MAX = 2**64 - 1
STATES = ["replacing", "replaced", "rebinding", "validating", "committed"]
STATUSES = ["updated", "rolled_back", "recovery_required"]
COPIED = ["previous_version", "version", "hud_layout", "authenticity", "locally_modified", "config_changes"]
# Member paths the journal must refuse, and safe ones to mix with them.
UNSAFE = ["../x.dll", "a/../../x", "/etc/passwd", "C:/x.dll", "a\\b", "a//b", "a/", ".", "kelvo/./a",
          "con", "docs/LPT1.txt", "a/b.", "a/b ", "a/b:c", "a\u0001b", ""]
SAFE = ["kelvo/dir3o_game_module.dll", "titles/dir3o/ostrelin_title_aot.dll", "docs/\u00e4 b.txt",
        "runtime/Ostrelin.exe", ".gitignore", "..b", "console/com10", "\U0001f600/x"]


def random_text(rng):
    pools = [string.ascii_letters + string.digits, " .-_()[]/", "\u00e4\u00df\u0130\u03a3\u212a\u4e2d",
             "\U0001f600\U00010348", "\"\\\b\f\n\r\t\x00\x01\x1f", "\u0085\u2028\ufeff"]
    return "".join(rng.choice(rng.choice(pools)) for _ in range(rng.randint(0, 12)))


def random_number(rng):
    return rng.choice([0, 1, MAX, 2**53 + 1, -1, -(2**63), rng.getrandbits(rng.randint(1, 64)),
                       2.5, 12.0, 0.1, 1e300, -3.75, 5e-324, 1.5e16])


def random_value(rng, depth=0):
    kinds = ["null", "bool", "number", "text"] + (["array", "object"] if depth < 3 else [])
    kind = rng.choice(kinds)
    if kind == "null":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "number":
        return random_number(rng)
    if kind == "text":
        return random_text(rng)
    if kind == "array":
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))}


def random_change(rng, allow_unsafe):
    if allow_unsafe and rng.random() < 0.15:
        return rng.choice([{"path": rng.choice(UNSAFE)}, {}, 5, None, {"path": 3}, [rng.choice(SAFE)]]), False
    change = {"path": rng.choice(SAFE)}
    for key in ("old_sha256", "new_sha256"):
        if rng.random() < 0.8:
            change[key] = rng.choice(["%064x" % rng.getrandbits(256), None, 7, random_text(rng)])
    for key in ("old_bytes", "new_bytes"):
        if rng.random() < 0.8:
            change[key] = rng.choice([random_number(rng), None, "5", True])
    if rng.random() < 0.2:
        change["extra"] = random_value(rng)
    return change, True


def size_of(value):
    # A size counts only as a JSON integer from 0 to 2**64 - 1 (Python's bool is an int: not here).
    if isinstance(value, bool) or not isinstance(value, int) or value < 0 or value > MAX:
        return None
    return value


def parsed_change(change):
    text = lambda key: change.get(key) if isinstance(change.get(key), str) else None
    return {"path": change["path"], "old_sha256": text("old_sha256"), "old_bytes": size_of(change.get("old_bytes")),
            "new_sha256": text("new_sha256"), "new_bytes": size_of(change.get("new_bytes"))}


def make_case(rng):
    doc = {"format": "ostrelin_update_journal_v1", "state": "replacing"}
    if rng.random() < 0.8:
        doc["id"] = rng.choice(["%024x" % rng.getrandbits(96), random_text(rng), 12, None])
    for key in COPIED + ["activation", "data_root", "staging", "installed_state", "installed_reason", "recipe",
                         "allow_downgrade", "rebind", "validate", "relaunch", "helper", "root_runtime"]:
        if rng.random() < 0.75:
            doc[key] = random_value(rng)
    changes, valid = [], True
    if rng.random() < 0.9:
        allow_unsafe = rng.random() < 0.3
        for _ in range(rng.randint(0, 5)):
            change, ok = random_change(rng, allow_unsafe)
            changes.append(change)
            valid = valid and ok
        doc["changes"] = changes
    else:
        doc["changes"] = rng.choice([{}, "changes", None])
        valid = False
    items = list(doc.items())
    rng.shuffle(items)
    doc = dict(items)
    state = rng.choice(STATES)
    status = rng.choice(STATUSES)
    error = rng.choice([None, random_text(rng), "The update was interrupted; the previous version was restored"])
    return doc, state, status, error, valid


def file_form(value):
    return json.dumps(value, sort_keys=True, indent=2, ensure_ascii=True) + "\n"


def expected(doc, state, status, error, valid):
    advanced = dict(doc)
    advanced["state"] = state
    result = {"format": "ostrelin_update_result_v1", "id": doc["id"] if isinstance(doc.get("id"), str) else "",
              "status": status, "error": error}
    for key in COPIED:
        result[key] = doc.get(key)
    entries = file_form([parsed_change(c) for c in doc["changes"]]) if valid else None
    return file_form(doc), file_form(advanced), file_form(result), entries


def hx(text):
    return "x" + text.encode("utf-8").hex()


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    command = [a for a in sys.argv[sys.argv.index("--") + 1:] if a]
    rng = random.Random(seed)
    cases = [make_case(rng) for _ in range(count)]
    request = "".join("C %s %s %s %s\n" % (hx(json.dumps(doc)), state, status, "-" if error is None else hx(error))
                      for doc, state, status, error, _ in cases)
    out = subprocess.run(command, input=request.encode("ascii"), stdout=subprocess.PIPE, check=True).stdout
    lines = out.decode("ascii").splitlines()
    if len(lines) != 4 * count:
        print("the driver answered %d lines for %d cases" % (len(lines), count))
        return 1
    bad = 0
    for i, case in enumerate(cases):
        got = [None if line[2:] == "-" else bytes.fromhex(line[2:]).decode("ascii") for line in lines[4 * i:4 * i + 4]]
        problems = []
        for name, have, want in zip(("created journal", "advanced journal", "result", "changes"), got, expected(*case)):
            if have != want:
                problems.append("%s differs:\n%s\nexpected:\n%s" % (name, have, want))
        if problems:
            bad += 1
            if bad <= 5:
                print("case %d:\n%s" % (i, "\n".join(problems)))
    print("%d journals checked, %d differ" % (count, bad))
    return 1 if bad or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
