/*
 * Pins the exact text that the legacy_json writer produces, byte for byte. Small values go through
 * the named forms, dumps and write_value, and strings and doubles also go straight to write_string
 * and python_float_repr, so a failure there points to the scalar step and not to the layout.
 * Expected texts are written out by hand, never computed, and the tables stream or print enough to
 * identify a failing string or form. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kelvo_base/legacy_json.hpp"

namespace kb = kelvo_base;
namespace lj = kelvo_base::legacy_json;
using kb::JsonArray;
using kb::JsonObject;
using kb::JsonValue;
using lj::DumpLayout;

namespace {

// Members b, a, c in this insertion order: sorting and insertion order give different texts.
JsonValue sample() {
  return JsonObject{{"b", 1}, {"a", JsonArray{true, nullptr}}, {"c", JsonObject{}}};
}

}  // namespace

TEST(LegacyJsonWrite, NamedForms) {
  // Both named forms sort the keys and end in one newline, which dumps leaves off for the same
  // value in the table below.
  const JsonValue v = sample();
  EXPECT_EQ(lj::pretty_file_bytes(v),
            "{\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"b\": 1,\n"
            "  \"c\": {}\n"
            "}\n");
  EXPECT_EQ(lj::compact_line_bytes(v), "{\"a\":[true,null],\"b\":1,\"c\":{}}\n");

  struct Case {
    const char* form;
    bool sort_keys;
    DumpLayout layout;
    const char* text;
  };
  // Two key orders times three layouts give these six rows. The sample is plain ASCII, so
  // ensure_ascii has no effect on them.
  const Case cases[] = {
      {"compact sorted", true, DumpLayout::Compact, R"({"a":[true,null],"b":1,"c":{}})"},
      {"spaced sorted", true, DumpLayout::Spaced, R"({"a": [true, null], "b": 1, "c": {}})"},
      {"indented sorted", true, DumpLayout::Indented,
       "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1,\n  \"c\": {}\n}"},
      {"command document", false, DumpLayout::Indented,
       "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"c\": {}\n}"},
      {"worker line", false, DumpLayout::Spaced, R"({"b": 1, "a": [true, null], "c": {}})"},
      {"insertion-order compact", false, DumpLayout::Compact, R"({"b":1,"a":[true,null],"c":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lj::dumps(v, {.sort_keys = c.sort_keys, .ensure_ascii = true, .layout = c.layout}),
              c.text)
        << c.form;
  }
}

TEST(LegacyJsonWrite, LevelSetsTheIndentationOfANestedWrite) {
  // The leading x shows that write_value appends to the string and does not clear it. At level 1
  // the opening bracket gets no indentation, elements sit at 2 * (1 + 1) = 4 spaces, the nested
  // key at 6, and the closing bracket returns to 2.
  std::string out = "x";
  lj::write_value(out, JsonArray{1, JsonObject{{"k", JsonArray{}}}},
                  {.sort_keys = true, .ensure_ascii = true, .layout = DumpLayout::Indented}, 1);
  EXPECT_EQ(out, "x[\n    1,\n    {\n      \"k\": []\n    }\n  ]");
}

TEST(LegacyJsonWrite, EmptyContainersHaveNothingInsideInEveryLayout) {
  for (DumpLayout layout : {DumpLayout::Indented, DumpLayout::Compact, DumpLayout::Spaced}) {
    const lj::DumpOptions o{.sort_keys = true, .ensure_ascii = true, .layout = layout};
    EXPECT_EQ(lj::dumps(JsonArray{}, o), "[]");
    EXPECT_EQ(lj::dumps(JsonObject{}, o), "{}");
    // The outer array is not empty, so it still follows the layout while the containers inside it
    // stay closed up.
    EXPECT_EQ(lj::dumps(JsonArray{JsonArray{}, JsonObject{}}, o),
              layout == DumpLayout::Indented  ? "[\n  [],\n  {}\n]"
              : layout == DumpLayout::Spaced ? "[[], {}]"
                                             : "[[],{}]");
  }
}

// Keys sort by code point, which is the order of their UTF-8 bytes (not of UTF-16 units:
// U+FF61 comes before U+1F600 although its UTF-16 unit is larger than the lead surrogate).
TEST(LegacyJsonWrite, KeysSortByCodePointAtEveryLevel) {
  // First bytes decide: B is 0x42, a is 0x61 and the accented letter starts with 0xC3. A key that
  // is a prefix of another comes first, so a precedes aa.
  const JsonValue v = JsonObject{{"a", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"aa", 4}};
  EXPECT_EQ(lj::dumps(v, {}), R"({"B":2,"a":1,"aa":4,"\u00e9":3})");

  const JsonValue wide = JsonObject{{"\xF0\x9F\x98\x80", 1}, {"\xEF\xBD\xA1", 2}, {"\x7F", 3}, {"", 4}};
  EXPECT_EQ(lj::dumps(wide, {}), "{\"\":4,\"\x7F\":3,\"\\uff61\":2,\"\\ud83d\\ude00\":1}");

  // Sorting has to reach objects inside arrays and objects inside objects, not just the outermost
  // one.
  const JsonValue nested = JsonArray{JsonObject{{"z", JsonObject{{"y", 1}, {"x", 2}}}, {"m", 0}}};
  EXPECT_EQ(lj::dumps(nested, {}), R"([{"m":0,"z":{"x":2,"y":1}}])");
}

TEST(LegacyJsonWrite, StringEscapes) {
  struct Case {
    // A std::string, because one row contains a zero byte that would cut a C string short.
    std::string text;
    bool ensure_ascii;
    std::string written;  // without the quotes
  };
  // Code points above U+FFFF are escaped as a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose
  // upper ten bits 0x3D give d83d and lower ten bits 0x200 give de00. Control characters are
  // escaped even when ensure_ascii is false. E2 82 is a valid start cut short and yields one
  // replacement, but ED cannot be followed by A0, so each of those three bytes yields its own.
  const Case cases[] = {
      {"plain / and \x7F", true, "plain / and \x7F"},
      {"\"\\", true, "\\\"\\\\"},
      {"\b\t\n\f\r", true, "\\b\\t\\n\\f\\r"},
      {std::string("\0\x01\x1f", 3), true, "\\u0000\\u0001\\u001f"},
      {"\xC3\xA9", true, "\\u00e9"},
      {"\xC3\xA9", false, "\xC3\xA9"},
      {"\xE2\x80\xA8", true, "\\u2028"},
      {"\xEF\xBF\xBF", true, "\\uffff"},
      {"\xF0\x9F\x98\x80", true, "\\ud83d\\ude00"},
      {"\xF0\x9F\x98\x80", false, "\xF0\x9F\x98\x80"},
      {"\xF0\x90\x80\x80", true, "\\ud800\\udc00"},
      {"\xF4\x8F\xBF\xBF", true, "\\udbff\\udfff"},
      {"\x1f\xC3\xA9\n", false, "\\u001f\xC3\xA9\\n"},
      // Bytes that are not UTF-8 become U+FFFD, one per maximal invalid sequence.
      {"a\xFF" "b", true, "a\\ufffdb"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", true, "\\ufffd"},
      {"\xE2\x82x", true, "\\ufffdx"},
      {"\xED\xA0\x80", true, "\\ufffd\\ufffd\\ufffd"},
      {"\xC0\xAF", true, "\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    std::string out;
    lj::write_string(out, c.text, c.ensure_ascii);
    EXPECT_EQ(out, "\"" + c.written + "\"") << "text " << testing::PrintToString(c.text);
  }
}

TEST(LegacyJsonWrite, FloatText) {
  struct Case {
    double value;
    const char* text;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Rows sit on both sides of the switch to exponent form: 0.0001 stays positional and 0.00001
  // does not, and 9999999999999998.0, the last double below 1e16, is still written out. Exponents
  // carry a sign and at least two digits, as in 1e-05. Negative zero keeps its sign, while NaN
  // loses it.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lj::python_float_repr(c.value), c.text);
    EXPECT_EQ(lj::dumps(JsonValue(c.value), {}), c.text);
  }
}

TEST(LegacyJsonWrite, IntegersAndFloatsKeepTheirKind) {
  // This value fits neither a signed 64-bit integer nor a double exactly, so a detour through
  // either would change the digits.
  EXPECT_EQ(lj::dumps(JsonValue(std::numeric_limits<std::uint64_t>::max()), {}),
            "18446744073709551615");
  EXPECT_EQ(lj::dumps(JsonValue(std::numeric_limits<std::int64_t>::min()), {}),
            "-9223372036854775808");
  // A whole-numbered double keeps its .0, which lets a reader tell 1.0 from the integer 1.
  EXPECT_EQ(lj::dumps(JsonArray{1, 1.0, -1, -1.0, 0, 0.0}, {}), "[1,1.0,-1,-1.0,0,0.0]");
  EXPECT_EQ(lj::dumps(JsonArray{true, false, nullptr}, {}), "[true,false,null]");
}
