#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "kelvo_base/legacy_json.hpp"

namespace kb = kelvo_base;
namespace lj = kelvo_base::legacy_json;
using kb::JsonArray;
using kb::JsonObject;
using kb::JsonValue;

namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out += unit;
  return out;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

JsonValue parse_ok(std::string_view text) {
  auto parsed = lj::parse(text);
  EXPECT_TRUE(parsed.has_value()) << testing::PrintToString(std::string(text)) << ": "
                                  << (parsed ? "" : parsed.error().text());
  return parsed ? parsed->value : JsonValue();
}

}  // namespace

// Every failure: the message, and the line and column the reader stopped at. A "peek" failure
// points at the byte it looked at; a failure after consuming a byte points just past it; the
// end of the input is the number of bytes on the last line.
TEST(LegacyJsonRead, FailuresWithTheirPositions) {
  struct Case {
    std::string text;
    const char* message;
    std::size_t line;
    std::size_t column;
  };
  const std::string deep = repeat("[", lj::kMaxNesting + 1);
  const std::string deep_objects = repeat("{\"a\":", lj::kMaxNesting + 1);
  const Case cases[] = {
      // end of input
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"\n", "EOF while parsing a value", 2, 0},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1,\n  ", "EOF while parsing a value", 2, 2},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\ud800", "EOF while parsing a string", 1, 7},
      {"\"\\ud800\\", "EOF while parsing a string", 1, 8},
      {"tru", "EOF while parsing a value", 1, 3},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      // structure
      {"{\"a\":1}x", "trailing characters", 1, 8},
      {"{} {}", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"[1,\n]", "trailing comma", 2, 1},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1}", "expected `,` or `]`", 1, 3},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"{\"a\":1,2}", "key must be a string", 1, 8},
      {"[,1]", "expected value", 1, 2},
      {"[1,}", "expected value", 1, 4},
      {"x", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"Infinity", "expected value", 1, 1},
      {"'a'", "expected value", 1, 1},
      {"trUe", "expected ident", 1, 3},
      {"nan", "expected ident", 1, 2},
      {"[nulL]", "expected ident", 1, 5},
      // numbers
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"-x", "invalid number", 1, 2},
      {"[-]", "invalid number", 1, 3},
      {"1.x", "invalid number", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"-1.5e309", "number out of range", 1, 8},
      {"[1" + repeat("0", 400) + "]", "number out of range", 1, 402},
      {"1.7976931348623159e308", "number out of range", 1, 22},
      // an exponent beyond 32 bits stops at the digit that overflows
      {"1e2147483648", "number out of range", 1, 12},
      {"[1e99999999999]", "number out of range", 1, 13},
      // strings
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\U0041\"", "invalid escape", 1, 3},
      {"\"\\u12x4\"", "invalid escape", 1, 7},
      {"\"\\u12\"}\"", "invalid escape", 1, 7},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
      // nesting: the opening bracket of level 128 is refused
      {deep, "recursion limit exceeded", 1, 128},
      {deep_objects, "recursion limit exceeded", 1, 5 * lj::kMaxNesting + 1},
      {repeat("[", 100000), "recursion limit exceeded", 1, 128},
      // the byte-order mark is dropped before positions count
      {"\xEF\xBB\xBF", "EOF while parsing a value", 1, 0},
      {"\xEF\xBB\xBF x", "expected value", 1, 2},
  };
  for (const Case& c : cases) {
    const auto parsed = lj::parse(c.text);
    const std::string shown = c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text;
    ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(shown);
    const lj::ParseError& e = parsed.error();
    EXPECT_EQ(e.message, c.message) << testing::PrintToString(shown);
    EXPECT_EQ(e.line, c.line) << testing::PrintToString(shown);
    EXPECT_EQ(e.column, c.column) << testing::PrintToString(shown);
    EXPECT_EQ(e.text(), std::string(c.message) + " at line " + std::to_string(c.line) +
                            " column " + std::to_string(c.column));
  }
}

TEST(LegacyJsonRead, NestingLimitAcceptsTheLastLevel) {
  const auto arrays = lj::parse(repeat("[", lj::kMaxNesting) + repeat("]", lj::kMaxNesting));
  ASSERT_TRUE(arrays.has_value()) << arrays.error().text();
  const auto mixed =
      lj::parse(repeat("{\"a\":[", lj::kMaxNesting / 2) + "{}" + repeat("]}", lj::kMaxNesting / 2));
  ASSERT_TRUE(mixed.has_value()) << mixed.error().text();
  // Siblings do not add up: depth is what counts.
  std::string wide = "[";
  wide += repeat("[[]],", 500);
  wide += "[]]";
  EXPECT_TRUE(lj::parse(wide).has_value());
}

// The bytes are checked as UTF-8 before anything is parsed, with the decoder's own wording; the
// index counts bytes after a dropped byte-order mark.
TEST(LegacyJsonRead, InvalidUtf8) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"\xFF", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xEF\xBB\xBF\xFF", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"{\"a\":\"\xE2\x82\"}", "not UTF-8: invalid utf-8 sequence of 2 bytes from index 6"},
      {"\"\xF0\x9F\x98\"", "not UTF-8: invalid utf-8 sequence of 3 bytes from index 1"},
      {"\"\xE2\x82", "not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"\xEF\xBB", "not UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"\"\xC0\xAF\"", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\xED\xA0\x80\"", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\xF4\x90\x80\x80\"", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\x80\"", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      // a UTF-8 failure wins over a JSON failure that comes earlier in the text
      {"x\xFF", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const Case& c : cases) {
    const auto parsed = lj::parse(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(parsed.error().text(), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(parsed.error().line, 0u);
    EXPECT_EQ(lj::load_object(c.bytes).error(), c.text);
  }
}

TEST(LegacyJsonRead, LoadObject) {
  const auto bom = lj::load_object("\xEF\xBB\xBF{}");
  ASSERT_TRUE(bom.has_value());
  EXPECT_TRUE(bom->empty());

  for (const char* text : {"[]", "1", "null", "\"{}\"", " true "}) {
    EXPECT_EQ(lj::load_object(text).error(), "JSON document is not an object") << text;
  }
  EXPECT_EQ(lj::load_object("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(lj::load_object("{\"a\":1}x").error(), "trailing characters at line 1 column 8");

  const auto doc = lj::load_object(" \r\n\t{\"z\": 1, \"a\": {\"y\": [], \"b\": null}}\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, (JsonObject{{"z", 1}, {"a", JsonObject{{"y", JsonArray{}}, {"b", nullptr}}}}));
}

TEST(LegacyJsonRead, RepeatedKeysKeepTheFirstPositionAndTheLastValue) {
  lj::ParseReport report;
  auto doc = lj::load_object(R"({"a":1,"b":2,"a":3})", report);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, (JsonObject{{"a", 3}, {"b", 2}}));
  EXPECT_TRUE(report.repeated_key);
  EXPECT_FALSE(report.integer_out_of_range);

  // Large objects take another path to find repeats; same outcome.
  std::string text = "{";
  for (int k = 0; k < 100; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  text += "\"k3\":\"again\",\"k99\":\"last\"}";
  doc = lj::load_object(text, report);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->size(), 100u);
  EXPECT_EQ(*doc->find("k3"), JsonValue("again"));
  EXPECT_EQ(doc->begin()[3].first, "k3");
  EXPECT_EQ(doc->begin()[99].second, JsonValue("last"));
  EXPECT_TRUE(report.repeated_key);

  // The flag belongs to the document, not just the top level, and is clear otherwise.
  EXPECT_TRUE(lj::parse(R"([{"x":{"y":1,"y":1}}])")->report.repeated_key);
  EXPECT_FALSE(lj::parse(R"({"a":{"a":{"a":1}}})")->report.repeated_key);
}

TEST(LegacyJsonRead, Numbers) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    JsonValue value;
    bool out_of_range;  // an integer beyond both 64-bit ranges
  };
  const Case cases[] = {
      {"0", JsonValue(0), false},
      {"18446744073709551615", JsonValue(u64_max), false},
      {"-9223372036854775808", JsonValue(i64_min), false},
      {"-1", JsonValue(-1), false},
      {"9007199254740993", JsonValue(9007199254740993ULL), false},
      {"18446744073709551616", JsonValue(18446744073709551616.0), true},
      {"-9223372036854775809", JsonValue(-9223372036854775809.0), true},
      {"-18446744073709551616", JsonValue(-18446744073709551616.0), true},
      {"123456789012345678901234567890", JsonValue(1.2345678901234568e29), true},
      // Without a fraction or an exponent a number is an integer: "-0" is the integer 0.
      {"-0", JsonValue(0), false},
      {"-0.0", JsonValue(-0.0), false},
      {"0.0", JsonValue(0.0), false},
      {"1.0", JsonValue(1.0), false},
      {"1E2", JsonValue(100.0), false},
      {"1e+2", JsonValue(100.0), false},
      {"2.5e-3", JsonValue(0.0025), false},
      {"0.1", JsonValue(0.1), false},
      // correctly rounded, including the halfway and near-boundary cases
      {"9007199254740993.0", JsonValue(9007199254740992.0), false},
      {"9007199254740995.0", JsonValue(9007199254740996.0), false},
      {"2.2250738585072011e-308", JsonValue(2.225073858507201e-308), false},
      {"1.7976931348623158e308", JsonValue(std::numeric_limits<double>::max()), false},
      {"5e-324", JsonValue(5e-324), false},
      {"2.4703282292062328e-324", JsonValue(5e-324), false},
      {"2.4703282292062327e-324", JsonValue(0.0), false},
      {"1e-400", JsonValue(0.0), false},
      {"-1e-400", JsonValue(-0.0), false},
      {"0e99999999999", JsonValue(0.0), false},
      {"1e-99999999999", JsonValue(0.0), false},
      {"-0.000e99999999999", JsonValue(-0.0), false},
      {"0.30000000000000004", JsonValue(0.30000000000000004), false},
      {"123456789012345678901234567890.5e-10", JsonValue(1.2345678901234568e19), false},
  };
  for (const Case& c : cases) {
    const auto parsed = lj::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->value, c.value) << c.text << " read as " << lj::dumps(parsed->value, {});
    EXPECT_EQ(parsed->report.integer_out_of_range, c.out_of_range) << c.text;
  }
}

// A negative zero written as an integer comes back as Python writes it: 0, not -0.0.
TEST(LegacyJsonRead, NegativeIntegerZeroWritesBackAsZero) {
  const auto object = lj::load_object(R"({"a":-0,"b":[-0],"c":-0.0})");
  ASSERT_TRUE(object.has_value()) << object.error();
  lj::DumpOptions spaced;
  spaced.sort_keys = true;
  spaced.ensure_ascii = true;
  spaced.layout = lj::DumpLayout::Spaced;
  EXPECT_EQ(lj::dumps(JsonValue(*object), spaced), R"({"a": 0, "b": [0], "c": -0.0})");
}

// Every float text the writer produces reads back as the same bits.
TEST(LegacyJsonRead, FloatTextsReadBackExactly) {
  std::mt19937_64 random(20240611);
  for (int k = 0; k < 20000; ++k) {
    const double v = std::bit_cast<double>(random());
    if (!std::isfinite(v)) continue;
    const std::string text = lj::python_float_repr(v);
    const auto parsed = lj::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_TRUE(parsed->value.is_float()) << text;
    ASSERT_EQ(bits(*parsed->value.as_float()), bits(v)) << text;
  }
}

TEST(LegacyJsonRead, Strings) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\uffff")", "\xEF\xBF\xBF"},
      {"\"raw \xC3\xA9 \xF0\x9F\x98\x80 \x7F /\"", "raw \xC3\xA9 \xF0\x9F\x98\x80 \x7F /"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(c.text), JsonValue(c.value)) << c.text;
  }
}

// Whatever bytes come in, the reader answers with a value or a failure; and a value it accepts
// is written and read back unchanged. Mutations of valid documents reach most failure paths.
TEST(LegacyJsonRead, MutatedDocumentsNeverBreakTheReader) {
  const std::string seeds[] = {
      R"({"a":[1,-2,3.5e-7,true,false,null],"b":{"c":"\u00e9\ud83d\ude00\n"},"d":-0.0})",
      R"([18446744073709551615,-9223372036854775808,1e308,"x\"y",{"":{}},[[[]]]])",
      "{\n  \"k\": \"v\",\n  \"n\": [\n    1,\n    2\n  ]\n}\n",
  };
  const char alphabet[] = "{}[]\",:.-+eE0123456789\\u/ntrfabd \n\t\x01\x7F\xC3\xA9\xF0\x9F\xEF\xBB\xBF";
  std::mt19937 random(7);
  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[static_cast<std::size_t>(round) % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % (sizeof alphabet - 1)];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1 + random() % 3); break;
      }
    }
    const auto parsed = lj::parse(text);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message.empty());
      continue;
    }
    ++accepted;
    const std::string written = lj::dumps(parsed->value, {.sort_keys = false});
    const auto again = lj::parse(written);
    ASSERT_TRUE(again.has_value()) << written;
    EXPECT_EQ(again->value, parsed->value) << testing::PrintToString(text);
  }
  EXPECT_GT(accepted, 100);
}
