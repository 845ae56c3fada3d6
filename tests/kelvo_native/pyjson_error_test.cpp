// The earlier decoder's refusal messages. Every row was printed by tests/oracles/json_errors.py
// under Python 3.13.0, whose wording this system keeps (3.12 and earlier word trailing commas
// differently).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo_native/pyjson_error.hpp"
#include "kelvo_native/utf8.hpp"

namespace pj = kelvo_native::pyjson_error;

TEST(LegacyJsonMessages, MatchThePythonDecoder) {
  struct Case {
    std::string text;
    std::optional<std::string> message;  // none: the earlier decoder accepts the text
  };
  const std::vector<Case> cases = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {" ", "Expecting value: line 1 column 2 (char 1)"},
      {"\n\t ", "Expecting value: line 2 column 3 (char 3)"},
      {"x", "Expecting value: line 1 column 1 (char 0)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"nulll", "Extra data: line 1 column 5 (char 4)"},
      {"tru", "Expecting value: line 1 column 1 (char 0)"},
      {"True", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"--1", "Expecting value: line 1 column 1 (char 0)"},
      {"-a", "Expecting value: line 1 column 1 (char 0)"},
      {"+1", "Expecting value: line 1 column 1 (char 0)"},
      {".5", "Expecting value: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"1.e5", "Extra data: line 1 column 2 (char 1)"},
      {"1e", "Extra data: line 1 column 2 (char 1)"},
      {"1e+", "Extra data: line 1 column 2 (char 1)"},
      {"1E-", "Extra data: line 1 column 2 (char 1)"},
      {"1e5x", "Extra data: line 1 column 4 (char 3)"},
      {"[1, 2,]", "Illegal trailing comma before end of array: line 1 column 6 (char 5)"},
      {"[1,]", "Illegal trailing comma before end of array: line 1 column 3 (char 2)"},
      {"[,]", "Expecting value: line 1 column 2 (char 1)"},
      {"[", "Expecting value: line 1 column 2 (char 1)"},
      {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1,", "Expecting value: line 1 column 4 (char 3)"},
      {"[ ]", std::nullopt},
      {"[1]]", "Extra data: line 1 column 4 (char 3)"},
      {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{ ", "Expecting property name enclosed in double quotes: line 1 column 3 (char 2)"},
      {"{}", std::nullopt},
      {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\"a\"", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\":", "Expecting value: line 1 column 6 (char 5)"},
      {"{\"a\":1", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"{\"a\":1,}", "Illegal trailing comma before end of object: line 1 column 7 (char 6)"},
      {"{\"a\":1,", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"{\"a\":1 \"b\"}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"{\"a\":1, 2}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"{,}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\q\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"a\x01""b\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\t\"", "Invalid control character at: line 1 column 2 (char 1)"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u0041", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u0041\"", std::nullopt},
      {"\"\\ud800\"", std::nullopt},
      {"\"\\ud800\\u12\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\\ud800\\udc00", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\\ud800\\udc00\"", std::nullopt},
      {"\"\\ud800\\u00zz\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\\ud800\\x\"", "Invalid \\escape: line 1 column 8 (char 7)"},
      {"\"\\udc00\"", std::nullopt},
      {"[1]\nx", "Extra data: line 2 column 1 (char 4)"},
      {"[1]\r\n  x", "Extra data: line 2 column 3 (char 7)"},
      {"{\"a\":\n [1,\n 2,\n ]}", "Illegal trailing comma before end of array: line 3 column 3 (char 13)"},
      {"\xC3""\xA9""", "Expecting value: line 1 column 1 (char 0)"},
      {"\"\xC3""\xA9""\" x", "Extra data: line 1 column 5 (char 4)"},
      {"[\"\xF0""\x9F""\x98""\x80""\", ]", "Illegal trailing comma before end of array: line 1 column 5 (char 4)"},
      {"\"\xF0""\x9F""\x98""\x80""\" 1", "Extra data: line 1 column 5 (char 4)"},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"-Infinity", std::nullopt},
      {"[NaN, -Infinity]", std::nullopt},
      {"1e400", std::nullopt},
      {"Infinit", "Expecting value: line 1 column 1 (char 0)"},
      {"-Inf", "Expecting value: line 1 column 1 (char 0)"},
      {"[[[1]]] ]", "Extra data: line 1 column 9 (char 8)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"\"a\"\"b\"", "Extra data: line 1 column 4 (char 3)"},
      {"[true false]", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"{\"a\": nul}", "Expecting value: line 1 column 7 (char 6)"},
      {"[\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"]", std::nullopt},
      {"[1,\xC2""\xA0"" 2]", "Expecting value: line 1 column 4 (char 3)"},
  };
  for (const auto& c : cases) {
    // The text is printed on failure because many rows share the same message.
    EXPECT_EQ(pj::describe(c.text), c.message) << c.text;
  }
}

// Nesting depth has to cost memory that can grow, not call stack, since input of any depth may
// arrive here.
TEST(LegacyJsonMessages, DeepNestingNeedsNoStackOfItsOwn) {
  // Balanced nesting of 200 is accepted here although json_loads refuses the same text. That is
  // why json_loads reports its reader's recursion limit for it.
  EXPECT_EQ(pj::describe(std::string(200, '[') + std::string(200, ']')), std::nullopt);
  EXPECT_EQ(pj::describe(std::string(200, '[')), "Expecting value: line 1 column 201 (char 200)");
  std::string objects;
  // Alternating arrays and objects make the scanner remember which kind is open at each level, not
  // just how many.
  for (int i = 0; i < 100; ++i) objects += "[{\"a\":";
  objects += "1";
  for (int i = 0; i < 99; ++i) objects += "}]";
  // The last "]" is left out on purpose. The length is 100 * 6 + 1 + 99 * 2 + 1 = 800, so the
  // outermost array is found still open at char 800, where a comma or its end was due.
  objects += "}";
  EXPECT_EQ(pj::describe(objects), "Expecting ',' delimiter: line 1 column 801 (char 800)");
  // Far deeper than any recursion would survive.
  const std::string deep(1'000'000, '[');
  // All brackets are read before the fault is found, so the scan does reach the full depth of one
  // million.
  EXPECT_EQ(pj::describe(deep), "Expecting value: line 1 column 1000001 (char 1000000)");
}

// Both scan functions return the index just past what they read. The string scan starts after the
// opening quote: from 3 it passes the escaped quote at 6 and stops behind the closing one at 8,
// giving 9.
TEST(LegacyJsonMessages, ScannerReportsEndsAndFaults) {
  const std::u32string t = U"  \"ab\\\"c\" , [1, {\"k\": null}]";
  const auto s = pj::Scanner::string(t, 3);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, 9u);
  // Index 12 is the "[" itself. The value runs to the end of the text, so the result equals its
  // size, one past the last character.
  const auto v = pj::Scanner::value(t, 12);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, t.size());
  // The second comma, at index 3, stands where a value was due. The fault holds only the bare
  // words and the offset; line and column are not part of its message.
  const auto bad = pj::Scanner::value(U"[1,,]", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Expecting value");
  EXPECT_EQ(bad.error().position, 3u);
}
