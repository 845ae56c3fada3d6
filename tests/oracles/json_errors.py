"""Independent oracle for the legacy JSON decoding messages (kelvo_native::pyjson_error).

Prints the message Python's json module gives for each case, or "accepted", as the rows of
the table in tests/kelvo_native/pyjson_error_test.cpp. The wording is that of Python 3.13
("Illegal trailing comma before end of array/object" is new in 3.13; 3.12 and earlier say
"Expecting value" or "Expecting property name ..." there), so run it with a 3.13 interpreter:

    python3.13 tests/oracles/json_errors.py
"""
import json
import sys

CASES = [
    "", " ", "\n\t ", "x", "nul", "nulll", "tru", "True", "-", "--1", "-a", "+1", ".5", "01", "1.", "1.e5",
    "1e", "1e+", "1E-", "1e5x", "[1, 2,]", "[1,]", "[,]", "[", "[1", "[1 2]", "[1,", "[ ]", "[1]]",
    "{", "{ ", "{}", "{1: 2}", "{\"a\"", "{\"a\" 1}", "{\"a\":", "{\"a\":1", "{\"a\":1,}", "{\"a\":1,",
    "{\"a\":1 \"b\"}", "{\"a\":1, 2}", "{,}", "\"abc", "\"a\\", "\"\\q\"", "\"a\x01b\"", "\"\t\"",
    "\"\\u12\"", "\"\\u12g4\"", "\"\\u0041", "\"\\u0041\"", "\"\\ud800\"", "\"\\ud800\\u12\"",
    "\"\\ud800\\udc00", "\"\\ud800\\udc00\"", "\"\\ud800\\u00zz\"", "\"\\ud800\\x\"", "\"\\udc00\"",
    "[1]\nx", "[1]\r\n  x", "{\"a\":\n [1,\n 2,\n ]}", "\u00e9", "\"\u00e9\" x", "[\"\U0001F600\", ]",
    "\"\U0001F600\" 1", "NaN", "Infinity", "-Infinity", "[NaN, -Infinity]", "1e400", "Infinit",
    "-Inf", "[" * 200 + "]" * 200, "[" * 200, "[{\"a\":" * 100 + "1" + "}]" * 99 + "}", "[[[1]]] ]", "1 2", "\"a\"\"b\"", "[true false]",
    "{\"a\": nul}", "[\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"]", "[1,\u00a0 2]",
]


def c_literal(text):
    out = []
    for ch in text.encode("utf-8"):
        c = chr(ch)
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\t":
            out.append("\\t")
        elif 0x20 <= ch < 0x7F:
            out.append(c)
        else:
            out.append('\\x%02X""' % ch)
    return '"' + "".join(out) + '"'


if sys.version_info[:2] != (3, 13):
    print("warning: the pinned wording is that of Python 3.13", file=sys.stderr)
for case in CASES:
    try:
        json.loads(case)
        result = None
    except json.JSONDecodeError as e:
        result = str(e)
    except RecursionError:
        result = "recursion"
    if len(case) > 100:
        # Long cases are built by the C++ test itself; print their message only.
        print("      // %d characters: %s" % (len(case), result))
        continue
    print("      {%s, %s}," % (c_literal(case), "std::nullopt" if result is None else c_literal(result)))
