// The lexical rules of both hosts are pure functions of text, so both sets are checked on
// every build.
#include <gtest/gtest.h>

#include "kelvo_prepare/path_rules.hpp"

namespace rules = kelvo_prepare::path_rules;
using rules::Kind;
using rules::Style;

namespace {

// Flattens the components into one line so that a table can hold the expected split as text. C:\a
// becomes "P:C: | R | a". A name spelled R would read like a root, so the tables use none.
std::string describe(const std::vector<rules::Component>& parts) {
  std::string out;
  for (const auto& c : parts) {
    if (!out.empty()) out += " | ";
    switch (c.kind) {
      case Kind::Prefix: out += "P:" + c.text; break;
      case Kind::Root: out += "R"; break;
      case Kind::CurDir: out += "."; break;
      case Kind::ParentDir: out += ".."; break;
      case Kind::Name: out += c.text; break;
    }
  }
  return out;
}

}  // namespace

TEST(WindowsPathRules, Components) {
  struct Case {
    const char* path;
    const char* parts;
  } cases[] = {
      {R"(C:\a\b)", R"(P:C: | R | a | b)"},
      {R"(C:a)", R"(P:C: | a)"},
      {R"(c:/Work//Games/)", R"(P:c: | R | Work | Games)"},
      {R"(\\server\share\x)", R"(P:\\server\share | R | x)"},
      {R"(//server/share)", R"(P://server/share | R)"},
      {R"(\\server)", R"(R | server)"},
      {R"(\\?\C:\a\.\b)", R"(P:\\?\C: | R | a | . | b)"},
      {R"(\\?\C:/a)", R"(P:\\?\C:/a)"},
      {R"(\\?\UNC\srv\sh\x)", R"(P:\\?\UNC\srv\sh | R | x)"},
      {R"(\\?\pipe\x/y)", R"(P:\\?\pipe | R | x/y)"},
      {R"(\\.\COM1)", R"(P:\\.\COM1 | R)"},
      {R"(\x\..)", R"(R | x | ..)"},
      {R"(./a/./b)", R"(. | a | b)"},
      {R"(.)", R"(.)"},
      {R"(a\..\..\b)", R"(a | .. | .. | b)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(rules::components(Style::Windows, c.path)), c.parts) << c.path;
}

// Both a prefix and a root are needed: C:x has no root and \x has no prefix. \\?\C: passes without
// a trailing separator because that kind of prefix implies its root.
TEST(WindowsPathRules, Absolute) {
  for (const char* p : {R"(C:\x)", R"(c:/)", R"(\\server\share\x)", R"(\\server\share)", R"(\\?\C:\x)",
                        R"(\\?\C:)", R"(\\.\COM1)"}) {
    EXPECT_TRUE(rules::is_absolute(Style::Windows, p)) << p;
  }
  for (const char* p : {R"(C:x)", R"(C:)", R"(\x)", R"(/x)", "x", "", R"(\\server)"}) {
    EXPECT_FALSE(rules::is_absolute(Style::Windows, p)) << p;
  }
}

// A path with its own prefix replaces the folder, even the drive-relative D:x. One with just a
// root keeps the folder's prefix. Otherwise it is appended, with a backslash added unless the
// folder is empty, already ends in either separator, or is a bare drive: C:\b would mean something
// other than C:b. An empty path still adds the separator.
TEST(WindowsPathRules, Join) {
  struct Case {
    const char* folder;
    const char* path;
    const char* joined;
  } cases[] = {
      {R"(C:\a)", R"(D:\x)", R"(D:\x)"},
      {R"(C:\a)", R"(D:x)", R"(D:x)"},
      {R"(C:\a)", R"(\\s\sh\x)", R"(\\s\sh\x)"},
      {R"(C:\a)", R"(\x)", R"(C:\x)"},
      {R"(\\s\sh\a)", R"(\x)", R"(\\s\sh\x)"},
      {R"(C:\a)", "b", R"(C:\a\b)"},
      {R"(C:\a\)", "b", R"(C:\a\b)"},
      {R"(C:\a/)", "b", R"(C:\a/b)"},
      {"C:", "b", "C:b"},
      {R"(C:\a)", "", R"(C:\a\)"},
      {"", "b", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::join(Style::Windows, c.folder, c.path), c.joined) << c.folder << " + " << c.path;
  }
}

// Parent steps are resolved on the text and stop at the root: in C:\a\..\..\b the first removes a,
// the second has nothing left to remove, and C:\b remains. Separators after the prefix become
// backslashes, but the prefix keeps its spelling, hence //srv/share\. A drive-relative path stays
// relative.
TEST(WindowsPathRules, Normalize) {
  struct Case {
    const char* path;
    const char* normal;
  } cases[] = {
      {R"(C:/Work/Games/)", R"(C:\Work\Games)"},
      {R"(C:\a\..\..\b)", R"(C:\b)"},
      {R"(C:\a\.\b)", R"(C:\a\b)"},
      {R"(C:\..)", R"(C:\)"},
      {R"(C:\)", R"(C:\)"},
      {R"(\\?\Q:\a\..\b)", R"(\\?\Q:\b)"},
      {R"(\\srv\share)", R"(\\srv\share\)"},
      {R"(//srv/share/x/..)", R"(//srv/share\)"},
      {R"(D:x\..\y)", R"(D:y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::normalize(Style::Windows, c.path), c.normal) << c.path;
}

// The parent loses its trailing separator unless that separator is the root. There is no result
// when the path ends in a root, a share or a parent step, since none of these is a name to split
// off.
TEST(WindowsPathRules, SplitLast) {
  auto last = rules::split_last(Style::Windows, R"(C:\a\b)");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, R"(C:\a)");
  EXPECT_EQ(last->second, "b");
  last = rules::split_last(Style::Windows, R"(C:\a)");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, R"(C:\)");
  last = rules::split_last(Style::Windows, R"(\\srv\sh\a)");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, R"(\\srv\sh\)");
  EXPECT_FALSE(rules::split_last(Style::Windows, R"(C:\)"));
  EXPECT_FALSE(rules::split_last(Style::Windows, R"(\\srv\sh)"));
  EXPECT_FALSE(rules::split_last(Style::Windows, R"(C:\a\..)"));
}

// Keys are for comparing, not for display. Lowercasing reaches beyond ASCII and may lengthen the
// text, as one code point becomes two for U+0130. Some literals are split because B and E are hex
// digits and would be read as part of the escape before them.
TEST(WindowsPathRules, KeysIgnoreCaseAndSeparatorSpelling) {
  EXPECT_EQ(rules::key(Style::Windows, "Games"), "games");
  EXPECT_EQ(rules::key(Style::Windows, "//server/share"), rules::key(Style::Windows, R"(\\SERVER\share)"));
  EXPECT_EQ(rules::key(Style::Windows, "\xC3\x9C" "BER"), "\xC3\xBC" "ber");        // Ü
  EXPECT_EQ(rules::key(Style::Windows, "\xD0\x94\xD0\x9E\xD0\x9C"), "\xD0\xB4\xD0\xBE\xD0\xBC");  // ДОМ
  EXPECT_EQ(rules::key(Style::Windows, "\xC4\xB0"), "i\xCC\x87");                   // İ, two code points
  EXPECT_EQ(rules::key(Style::Windows, "\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");   // Deseret, above U+FFFF
  EXPECT_EQ(rules::key(Style::Windows, "\\"), "\\");
}

// Whole components are compared, so C:\ab is not inside C:\a although the text begins the same. A
// path is inside itself, and an empty base contains C:\a. The \\?\C: prefix does not match plain
// C:.
TEST(WindowsPathRules, RelativeToComparesComponentsByKey) {
  struct Case {
    const char* path;
    const char* base;
    bool inside;
  } cases[] = {
      {R"(C:\A\b)", R"(c:\a)", true},
      {R"(C:\ab)", R"(C:\a)", false},
      {R"(C:\a)", R"(C:\a)", true},
      {R"(C:\a)", R"(C:\a\b)", false},
      {R"(\\?\C:\a\b)", R"(C:\a)", false},
      {R"(C:\a)", "", true},
      {R"(\\SRV\Share\x)", R"(//srv/share)", true},
      {R"(C:/a/b)", R"(C:\a\)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::is_relative_to(Style::Windows, c.path, c.base), c.inside) << c.path << " in " << c.base;
  }
}

TEST(WindowsPathRules, UnpairedSurrogatesSurviveAndShowAsOneReplacement) {
  std::u16string name = u"a";
  name += char16_t{0xD800};
  name += u"b\U0001F600";
  std::string wtf8 = rules::wtf8_from_utf16(name);
  // The lone surrogate becomes three bytes of its own, while the valid pair for U+1F600 is joined
  // into the usual four-byte form. That difference lets the conversion back restore the same
  // UTF-16.
  EXPECT_EQ(wtf8, "a\xED\xA0\x80" "b\xF0\x9F\x98\x80");
  EXPECT_EQ(rules::utf16_from_wtf8(wtf8), name);
  EXPECT_FALSE(rules::is_valid_unicode(wtf8));
  EXPECT_EQ(rules::lossy(Style::Windows, wtf8), "a\xEF\xBF\xBD" "b\xF0\x9F\x98\x80");
}

// The UNC form needs its two leading backslashes put back: dropping the prefix text alone would
// leave srv\share\x, a relative path. Text without the prefix is returned unchanged.
TEST(WindowsPathRules, FinalPathPrefixes) {
  EXPECT_EQ(rules::strip_final_prefix(R"(\\?\C:\x)"), R"(C:\x)");
  EXPECT_EQ(rules::strip_final_prefix(R"(\\?\UNC\srv\share\x)"), R"(\\srv\share\x)");
  EXPECT_EQ(rules::strip_final_prefix(R"(C:\x)"), R"(C:\x)");
}

// Backslashes and drive letters mean nothing here, so C:\a is a single name. Repeated slashes
// collapse, at the start as well, and the leading dot is kept as on Windows.
TEST(PosixPathRules, Components) {
  struct Case {
    const char* path;
    const char* parts;
  } cases[] = {
      {"/a//b/./c/", "R | a | b | c"},
      {"./a", ". | a"},
      {"a/../b", "a | .. | b"},
      {"//x", "R | x"},
      {"C:\\a", "C:\\a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(rules::components(Style::Posix, c.path)), c.parts) << c.path;
}

TEST(PosixPathRules, JoinNormalizeAndCompare) {
  EXPECT_EQ(rules::join(Style::Posix, "/a", "b"), "/a/b");
  EXPECT_EQ(rules::join(Style::Posix, "/a/", "b"), "/a/b");
  EXPECT_EQ(rules::join(Style::Posix, "/a", "/b"), "/b");
  EXPECT_EQ(rules::join(Style::Posix, "/a", ""), "/a/");
  // The first parent step removes a and the second stops at the root, then b and c remain; the
  // inner dot and the final slash disappear.
  EXPECT_EQ(rules::normalize(Style::Posix, "/a/../../b/./c/"), "/b/c");
  EXPECT_EQ(rules::normalize(Style::Posix, "/.."), "/");
  EXPECT_TRUE(rules::is_absolute(Style::Posix, "/x"));
  EXPECT_FALSE(rules::is_absolute(Style::Posix, "C:\\x"));
  // Case is kept in keys, so /home/U and /home/u are different folders in the check that follows.
  EXPECT_EQ(rules::key(Style::Posix, "Games"), "Games");
  EXPECT_FALSE(rules::is_relative_to(Style::Posix, "/home/U/x", "/home/u"));
  EXPECT_TRUE(rules::is_relative_to(Style::Posix, "/a/b", "/a"));
  EXPECT_FALSE(rules::is_relative_to(Style::Posix, "/ab", "/a"));
  EXPECT_EQ(rules::lossy(Style::Posix, "a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // An encoded surrogate is three invalid bytes in a POSIX name.
  EXPECT_EQ(rules::lossy(Style::Posix, "\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}
