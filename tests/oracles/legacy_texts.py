"""Independent oracle for kelvo_native::pyerr: OS error texts, time-out texts, the decoding of
a helper program's output and the UTF-8 decoding messages.

Prints the rows of the tables in tests/kelvo_native/pyerr_test.cpp as C++ initialisers. The
pinned rows were printed by Python 3.13.0; none of these texts differ in 3.11 or 3.12.

    python3 tests/oracles/legacy_texts.py
"""
import io
import subprocess


def c(text):
    if isinstance(text, str):
        text = text.encode("utf-8")
    out = []
    for ch in text:
        s = chr(ch)
        if s == "\\":
            out.append("\\\\")
        elif s == '"':
            out.append('\\"')
        elif s == "\n":
            out.append("\\n")
        elif s == "\r":
            out.append("\\r")
        elif s == "\t":
            out.append("\\t")
        elif 0x20 <= ch < 0x7F:
            out.append(s)
        else:
            out.append('\\x%02X""' % ch)
    return '"' + "".join(out) + '"'


print("// errno form: str(OSError(code, message, path))")
for code, message, path in [
    (2, "No such file or directory", "/tmp/a b/c"),
    (13, "Permission denied", "C:\\Users\\x\\kelvo.log"),
    (28, "No space left on device", "it's"),
    (36, "File name too long", 'say "hi"'),
    (2, "No such file or directory", "tab\there\nline"),
    (2, "No such file or directory", "caf\u00e9 \u20ac \x7f"),
    (2, "No such file or directory", "both ' and \""),
]:
    print("      {%d, %s, %s, %s}," % (code, c(message), c(path), c(str(OSError(code, message, path)))))

print("// Windows form, as CPython formats it: '[WinError %S] %S: %R'")
for code, message, path in [
    (5, "Access is denied", "C:\\Program Files\\Ostrelin\\runtime\\Ostrelin.exe"),
    (32, "The process cannot access the file because it is being used by another process", "D:\\x'y"),
]:
    print("      {%d, %s, %s, %s}," % (code, c(message), c(path), c("[WinError %s] %s: %r" % (code, message, path))))

print("// str(subprocess.TimeoutExpired(cmd, seconds)); whole seconds given as int")
for cmd, seconds in [
    (["C:\\r\\Ostrelin.exe", "--product-info"], 15),
    (["/opt/o/Ostrelin", "--game-language-info", "/x/rom.3ds"], 30),
    (["tool", "it's", 'say "hi"', "tab\t", "caf\u00e9"], 3600),
    (["tool"], 0),
    (["tool"], 2.5),
    (["tool"], 0.1),
    (["tool"], 1e-05),
    (["tool"], 1e16),
    (["tool"], 1e15),
    ([], 600),
]:
    print("      {{%s}, %r, %s}," % (", ".join(c(a) for a in cmd), float(seconds),
                                    c(str(subprocess.TimeoutExpired(cmd, seconds)))))

print("// output decoding: text=True, errors='replace'")
for raw in [b"x\r\r\ny\rz", b"a\r\nb\n\rc\r", b"\xff", b"\xe0\x80", b"\xf0\x90\x80A", b"\xed\xa0\x80z",
            b"ok\xc3", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\xef\xbf\xbd", b"\xe2\x82\xac\r\n"]:
    text = io.TextIOWrapper(io.BytesIO(raw), encoding="utf-8", errors="replace", newline=None).read()
    print("      {%s, %s}," % (c(raw), c(text)))

print("// bytes.decode('utf-8') errors")
for raw in [b"\xff", b"ab\xc3", b"\xe0\x80", b"\xe0\xa0", b"{\"a\": \"\xc3\xa9\xed\xa0\x80\"}", b"\x80",
            b"\xf5\x80", b"\xc1\xbf", b"\xf0\x9f\x98", b"\xf0\x9fA", b"\xe2A", b"\xf0\x9f\x98A",
            b"\xf4\x90\x80\x80", b"ok"]:
    try:
        raw.decode("utf-8")
        msg = None
    except UnicodeDecodeError as e:
        msg = str(e)
    print("      {%s, %s}," % (c(raw), "std::nullopt" if msg is None else c(msg)))
