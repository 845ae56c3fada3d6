#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/debug_text.hpp"

namespace {

using kelvo_base::debug_text::debug_form;

TEST(DebugText, EscapesWhatWouldNotShowPlainly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain/path.txt", "\"plain/path.txt\""},
      {"it's", "\"it's\""},  // a single quote stays
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {std::string("t\tr\rn\nz\0!", 9), "\"t\\tr\\rn\\nz\\0!\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},                            // C1 control
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                     // printable letters stay
      {"e\xcc\x81", "\"e\\u{301}\""},                         // combining acute accent
      {"\xe2\x80\x8b", "\"\\u{200b}\""},                      // zero width space (format)
      {"a\xe2\x80\xa8" "b", "\"a\\u{2028}b\""},              // line separator
      {"a\xc2\xa0" "b c", "\"a\\u{a0}b c\""},                // no-break space; the space itself stays
      {"\xee\x80\x80", "\"\\u{e000}\""},                      // private use
      {"\xef\xbf\xbe", "\"\\u{fffe}\""},                      // noncharacter
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // emoji are printable
      {"\xf3\xa0\x84\x80", "\"\\u{e0100}\""},                 // variation selector (extending)
      {"\xff" "a", "\"\xef\xbf\xbd" "a\""},                   // not UTF-8: U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(debug_form(c.text), c.expected) << c.expected;
}

}  // namespace
