"""Independent oracle for the size texts of the storage messages: below 1024 MiB the count in
MiB rounded up ("512 MB"), else GiB with one correctly rounded decimal ("1.5 GB"), both
computed in double precision as Python's float does.

    python3 tests/oracles/size_text_oracle.py <count> <seed> -- [emulator] <size_text_driver>
"""
import math
import subprocess
import sys


def size_text(count):
    mib = count / 1048576.0
    if mib < 1024:
        return "%d MB" % math.ceil(mib)
    return "%.1f GB" % (mib / 1024)


def main():
    count, seed = sys.argv[1], sys.argv[2]
    command = [a for a in sys.argv[sys.argv.index("--") + 1:] if a]
    out = subprocess.run(command + [count, seed], stdout=subprocess.PIPE, check=True).stdout.decode("ascii")
    lines = out.splitlines()
    bad = 0
    for line in lines:
        value, text = line.split(" ", 1)
        want = size_text(int(value))
        if text != want:
            bad += 1
            if bad <= 20:
                print("%s: got %r, expected %r" % (value, text, want))
    print("%d size texts checked, %d differ" % (len(lines), bad))
    return 1 if bad or not lines else 0


if __name__ == "__main__":
    sys.exit(main())
