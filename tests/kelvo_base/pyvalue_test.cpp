/*
 * Pins how JSON values are compared, tested for truth and written as text when they follow
 * Python's rules, where True equals 1 and null prints as None. Most tests walk a local table of
 * inputs and expected results, so a new case is usually one more row. The equality table comes
 * first because the object lookups after it are expected to obey the same rules.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/pyvalue.hpp"

namespace kb = kelvo_base;
namespace pv = kelvo_base::pyvalue;
using kb::JsonArray;
using kb::JsonObject;
using kb::JsonValue;

namespace {

// Unequal even to itself under equality, yet true in the truth table because it is not zero.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Labels a failing row. Key sorting is off so that the message does not reorder an object's
// members.
std::string shown(const JsonValue& v) { return kb::legacy_json::dumps(v, {.sort_keys = false}); }

}  // namespace

TEST(PyValue, Equality) {
  struct Case {
    JsonValue a;
    JsonValue b;
    bool equal;
  };
  // Integers and doubles must compare exactly, not after conversion to double. 9007199254740993 is
  // 2^53 + 1 and would round to 9007199254740992.0, and kU64Max would round up to
  // 18446744073709551616.0, so both rows would wrongly come out equal. kI64Min is a power of two
  // that a double holds exactly, hence its true row.
  const Case cases[] = {
      // the numeric group
      {true, 1, true},
      {1, 1.0, true},
      {0, -0.0, true},
      {false, 0.0, true},
      {true, 1.0, true},
      {0.0, -0.0, true},
      {-1, -1.0, true},
      {kI64Min, -9223372036854775808.0, true},
      {9007199254740992ULL, 9007199254740992.0, true},
      {kInf, kInf, true},
      {true, 2, false},
      {false, true, false},
      {-1, 1, false},
      {-1, 1.0, false},
      {1, 1.5, false},
      {kNan, kNan, false},
      {kInf, 1, false},
      {kU64Max, 18446744073709551616.0, false},
      {9007199254740993ULL, 9007199254740992.0, false},
      // no member of the numeric group equals anything else
      {1, "1", false},
      {false, nullptr, false},
      {0, nullptr, false},
      {0, "", false},
      {0, JsonArray{}, false},
      {nullptr, nullptr, true},
      {"", nullptr, false},
      // texts by bytes
      {"a", "a", true},
      {"a", "A", false},
      {"\xC3\xA9", "e\xCC\x81", false},
      // arrays in order, elements by these rules
      {JsonArray{1, true, "x"}, JsonArray{1.0, 1, "x"}, true},
      {JsonArray{1}, JsonArray{1, 1}, false},
      {JsonArray{1, 2}, JsonArray{2, 1}, false},
      {JsonArray{}, JsonObject{}, false},
      // objects in any order
      {JsonObject{{"a", 1}, {"b", JsonArray{2}}}, JsonObject{{"b", JsonArray{2.0}}, {"a", true}}, true},
      {JsonObject{{"a", 1}}, JsonObject{{"a", 1}, {"b", 2}}, false},
      {JsonObject{{"a", nullptr}}, JsonObject{}, false},
      {JsonObject{{"a", nullptr}}, JsonObject{{"b", nullptr}}, false},
      {JsonObject{{"a", JsonObject{{"x", 0}}}}, JsonObject{{"a", JsonObject{{"x", false}}}}, true},
  };
  // Both orders are asked, so the row 1 against 1.0 also covers a double on the left and an
  // integer on the right.
  for (const Case& c : cases) {
    EXPECT_EQ(pv::py_eq(c.a, c.b), c.equal) << shown(c.a) << " vs " << shown(c.b);
    EXPECT_EQ(pv::py_eq(c.b, c.a), c.equal) << shown(c.b) << " vs " << shown(c.a);
  }
}

TEST(PyValue, Lookups) {
  const JsonObject o{{"a", 3.0}, {"b", nullptr}, {"t", true}, {"s", "3"}};
  // Addresses are compared, not values: a missing key yields the one shared null, and a present
  // key yields the object's own element rather than a copy.
  EXPECT_EQ(&pv::get(o, "missing"), &pv::kNull);
  EXPECT_EQ(&pv::null_value(), &pv::kNull);
  EXPECT_TRUE(pv::kNull.is_null());
  EXPECT_EQ(&pv::get(o, "a"), o.find("a"));

  // A missing key and a stored null look the same here; neither equals false.
  EXPECT_TRUE(pv::get_eq(o, "missing", nullptr));
  EXPECT_TRUE(pv::get_eq(o, "b", nullptr));
  EXPECT_FALSE(pv::get_eq(o, "missing", false));
  EXPECT_TRUE(pv::get_eq(o, "a", 3));

  EXPECT_TRUE(pv::eq_int(pv::get(o, "a"), 3));
  EXPECT_TRUE(pv::eq_int(pv::get(o, "t"), 1));
  EXPECT_FALSE(pv::eq_int(pv::get(o, "s"), 3));
  // The missing key reads as null, which is not the number 0.
  EXPECT_FALSE(pv::eq_int(pv::get(o, "missing"), 0));
  EXPECT_TRUE(pv::eq_int(JsonValue(kU64Max), kU64Max));
  // Converting -1 to unsigned gives exactly kU64Max, so a comparison by cast would wrongly match.
  EXPECT_FALSE(pv::eq_int(JsonValue(-1), kU64Max));
}

TEST(PyValue, HasKeys) {
  const JsonObject ab{{"a", 1}, {"b", 2}};
  EXPECT_FALSE(pv::has_keys(ab, {"a"}));
  EXPECT_TRUE(pv::has_keys(ab, {"a", "b"}));
  EXPECT_TRUE(pv::has_keys(ab, {"b", "a"}));
  // Two keys against two keys: matching the count is not enough, the names must match too.
  EXPECT_FALSE(pv::has_keys(ab, {"a", "c"}));
  EXPECT_FALSE(pv::has_keys(ab, {"a", "b", "c"}));
  EXPECT_TRUE(pv::has_keys(JsonObject{}, {}));
  const std::string_view listed[] = {"b", "a"};
  EXPECT_TRUE(pv::has_keys(ab, listed));
}

TEST(PyValue, HexDigest) {
  // 32 + 16 + 16 characters make the 64 that a digest needs.
  const std::string good = std::string(32, 'a') + std::string(16, '0') + "0123456789abcdef";
  ASSERT_EQ(good.size(), 64u);
  EXPECT_TRUE(pv::is_hex_digest(good));
  std::string upper = good;
  upper[63] = 'F';
  std::string letter = good;
  letter[0] = 'g';
  // Each value breaks one rule: 63 characters, 65 characters, an upper-case digit at the end, a
  // letter past f at the start, then values that are not text, the empty text, and a good digest
  // wrapped in an array.
  for (const JsonValue& v : {JsonValue(good.substr(1)), JsonValue(good + "0"), JsonValue(upper),
                             JsonValue(letter), JsonValue(), JsonValue(123), JsonValue(""),
                             JsonValue(JsonArray{good})}) {
    EXPECT_FALSE(pv::is_hex_digest(v)) << shown(v);
  }
}

TEST(PyValue, Truth) {
  struct Case {
    JsonValue value;
    bool truth;
  };
  // Containers and texts count by size, not content: an array holding only 0 is true, and so is a
  // single space.
  const Case cases[] = {
      {nullptr, false},       {false, false},       {true, true},
      {0, false},             {7, true},            {-1, true},
      {kU64Max, true},        {0.0, false},         {-0.0, false},
      {kNan, true},           {0.5, true},          {"", false},
      {" ", true},            {JsonArray{}, false}, {JsonArray{0}, true},
      {JsonObject{}, false},  {JsonObject{{"a", nullptr}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(pv::truthy(c.value), c.truth) << shown(c.value);
}

TEST(PyValue, Repr) {
  struct Case {
    JsonValue value;
    const char* text;
  };
  // Members keep their given order, b before a. A whole double keeps its .0 so that it differs
  // from an integer, and exponents have at least two digits, as in 1.5e-05.
  const Case cases[] = {
      {JsonObject{{"b", 1}, {"a", JsonArray{true, nullptr, 2.5, "x"}}},
       "{'b': 1, 'a': [True, None, 2.5, 'x']}"},
      {JsonObject{{"k", JsonObject{}}, {"l", JsonArray{}}}, "{'k': {}, 'l': []}"},
      {JsonArray{JsonArray{1, -2}, false}, "[[1, -2], False]"},
      {1.0, "1.0"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {1.5e-5, "1.5e-05"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNan, "nan"},
      {kU64Max, "18446744073709551615"},
      {kI64Min, "-9223372036854775808"},
      {JsonObject{{"it's", "\"q\""}}, "{\"it's\": '\"q\"'}"},
  };
  for (const Case& c : cases) EXPECT_EQ(pv::repr(c.value), c.text);
}

TEST(PyValue, QuotedText) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Single quotes are the default; double quotes are used only when the text has a single quote
  // and no double one. With both present, the single quote is escaped instead. The
  // control-character row passes its length, 5, because its first byte is NUL and would otherwise
  // end the text.
  const Case cases[] = {
      {"", "''"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"\t\n\r\\", "'\\t\\n\\r\\\\'"},
      {std::string("\0\x07\x1b\x1f\x7f", 5), "'\\x00\\x07\\x1b\\x1f\\x7f'"},
      {"/ ~", "'/ ~'"},
      // every character above U+007F stays as it is, printable or not
      {"\xC3\xA9", "'\xC3\xA9'"},
      {"\xC2\x85\xC2\xA0\xE2\x80\xA8\xF0\x9F\x98\x80", "'\xC2\x85\xC2\xA0\xE2\x80\xA8\xF0\x9F\x98\x80'"},
      // bytes that are not UTF-8
      {"a\xFF" "b", "'a\xEF\xBF\xBD" "b'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pv::repr_str(c.text), c.quoted) << testing::PrintToString(c.text);
    EXPECT_EQ(pv::repr(JsonValue(c.text)), c.quoted);
  }
}

TEST(PyValue, PlainText) {
  EXPECT_EQ(pv::py_str("it's"), "it's");
  EXPECT_EQ(pv::py_str(2), "2");
  EXPECT_EQ(pv::py_str(nullptr), "None");
  EXPECT_EQ(pv::py_str(1.0), "1.0");
  // Text is bare only at the top level; inside an array it is quoted as repr does.
  EXPECT_EQ(pv::py_str(JsonArray{"a"}), "['a']");
}
