"""Independent oracle for the backup manifest's JSON forms: Python's json module writes the
manifest document and its summary from the same values, in the file form (sorted keys, two-space
indentation, ASCII escapes, final newline). Random manifests carry texts with quotes,
backslashes, control characters and characters beyond the BMP, sizes up to 2**64 - 1 and
absent optional values. Every document must also read back to itself.
Known deviation written in here: the summary's "bytes" stays at 2**64 - 1 when the sizes' sum
does not fit.

    python3 tests/oracles/backup_manifest_oracle.py <count> <seed> -- [emulator] <backup_manifest_driver>
"""
import json
import random
import string
import subprocess
import sys

PLATFORMS = ["windows_portable", "linux_portable", "appimage", "flatpak", "android", "macos_app"]
KINDS = ["file", "directory", "json"]
MAX = 2**64 - 1


def random_text(rng, safe_path=False):
    pools = [string.ascii_letters + string.digits, " .-_()[]", "\u00e4\u00df\u0130\u03a3\u212a\u4e2d",
             "\U0001f600\U00010348"]
    if not safe_path:
        pools += ["\"\\/\b\f\n\r\t\x00\x01\x1f", "\u0085\u2028\ufeff"]
    n = rng.randint(0 if not safe_path else 1, 12)
    return "".join(rng.choice(rng.choice(pools)) for _ in range(n))


def safe_component(rng, index):
    # A unique suffix keeps names apart whatever their case; the letter first keeps device names,
    # "." and ".." out, and the digit last keeps trailing dots and spaces out.
    return "n" + random_text(rng, safe_path=True) + str(index)


def make_manifest(rng):
    m = {
        "created": random_text(rng), "engine_version": random_text(rng),
        "package_version": rng.choice([None, random_text(rng)]), "game": random_text(rng) or "dir3o",
        "recipe": rng.choice([None, random_text(rng)]), "platform": rng.choice(PLATFORMS),
    }
    units, entries, names = [], [], set()
    for _ in range(rng.randint(0, 4)):
        name = "".join(rng.choice(string.ascii_lowercase + "_") for _ in range(rng.randint(1, 64)))
        if name in names:
            continue
        names.add(name)
        kind = rng.choice(KINDS)
        units.append({"name": name, "category": random_text(rng), "kind": kind, "origin": random_text(rng),
                      "managed": rng.random() < 0.5, "source": random_text(rng)})
        count = rng.randint(0, 5) if kind == "directory" else rng.randint(0, 1)
        for i in range(count):
            path = "" if kind != "directory" else "/".join(
                safe_component(rng, "%d%d" % (i, j)) for j in range(rng.randint(1, 3)))
            size = rng.choice([0, 1, MAX, MAX - 1, 2**53 + 1, rng.getrandbits(rng.randint(1, 64))])
            entries.append({"unit": name, "path": path, "size": size, "sha256": "%064x" % rng.getrandbits(256)})
    rng.shuffle(entries)
    m["units"], m["entries"] = units, entries
    return m


def hx(text):
    return "-" if text is None else "x" + text.encode("utf-8").hex()


def encode(m):
    lines = ["M %s %s %s %s %s %s" % (hx(m["created"]), hx(m["engine_version"]), hx(m["package_version"]),
                                      hx(m["game"]), hx(m["recipe"]), m["platform"])]
    for u in m["units"]:
        lines.append("U %s %s %s %s %d %s" % (hx(u["name"]), u["kind"], hx(u["category"]), hx(u["origin"]),
                                              1 if u["managed"] else 0, hx(u["source"])))
    for e in m["entries"]:
        lines.append("E %s %s %d %s" % (hx(e["unit"]), hx(e["path"]), e["size"], e["sha256"]))
    lines.append("END")
    return lines


def file_form(value):
    return json.dumps(value, sort_keys=True, indent=2, ensure_ascii=True) + "\n"


def expected(m):
    document = {"format": "ostrelin_backup_v1", "schema": 1}
    document.update(m)
    summary = {k: m[k] for k in ("created", "engine_version", "package_version", "game", "recipe", "platform")}
    summary["files"] = len(m["entries"])
    summary["bytes"] = min(sum(e["size"] for e in m["entries"]), MAX)
    summary["units"] = [u["name"] for u in m["units"]]
    return file_form(document), file_form(summary)


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    command = [a for a in sys.argv[sys.argv.index("--") + 1:] if a]
    rng = random.Random(seed)
    manifests = [make_manifest(rng) for _ in range(count)]
    request = "\n".join(line for m in manifests for line in encode(m)) + "\n"
    out = subprocess.run(command, input=request.encode("ascii"), stdout=subprocess.PIPE, check=True).stdout
    lines = out.decode("ascii").splitlines()
    if len(lines) != 3 * count:
        print("the driver answered %d lines for %d manifests" % (len(lines), count))
        return 1
    bad = 0
    for i, m in enumerate(manifests):
        doc, summary, read_back = lines[3 * i:3 * i + 3]
        want_doc, want_summary = expected(m)
        problems = []
        if bytes.fromhex(doc[2:]).decode("ascii") != want_doc:
            problems.append("document differs:\n%s\nexpected:\n%s" % (bytes.fromhex(doc[2:]).decode("ascii"), want_doc))
        if bytes.fromhex(summary[2:]).decode("ascii") != want_summary:
            problems.append("summary differs:\n%s\nexpected:\n%s" % (bytes.fromhex(summary[2:]).decode("ascii"),
                                                                     want_summary))
        if read_back != "R ok":
            problems.append("did not read back: %s" % bytes.fromhex(read_back[2:]).decode("utf-8", "replace"))
        if problems:
            bad += 1
            if bad <= 5:
                print("manifest %d:\n%s" % (i, "\n".join(problems)))
    print("%d manifests checked, %d differ" % (count, bad))
    return 1 if bad or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
