/*
 * Checks how join_posix appends a slash-separated text to a root: accepted texts give the host
 * path that under_root builds name by name, and refused ones give an InvalidInput error whose
 * message quotes the text. Both tests run a table of cases against the same root.
 */
#include <gtest/gtest.h>

#include "kelvo_catalog/paths.hpp"

namespace fs = std::filesystem;
using kelvo_catalog::paths::join_posix;

namespace {

fs::path root() {
#ifdef _WIN32
  return fs::path(L"C:\\pkg");
#else
  return fs::path("/pkg");
#endif
}

// Builds the expected host path from names, with the host's separator.
fs::path under_root(std::initializer_list<const char*> names) {
  fs::path p = root();
  // Appending an empty name adds just a separator, so the expected path for "a/" ends in one:
  // /pkg/a/ on a POSIX host.
  for (const char* n : names) p /= n;
  return p;
}

}  // namespace

TEST(JoinPosix, PushesEachComponent) {
  struct Case {
    const char* text;
    fs::path expected;
  } cases[] = {
      {"recipes/precompiled-titles.json", under_root({"recipes", "precompiled-titles.json"})},
      {"a/./b", under_root({"a", "b"})},
      {"./a", under_root({"a"})},
      {"a/", under_root({"a", ""})},
      {"", under_root({""})},
      {"a/..b/...", under_root({"a", "..b", "..."})},
  };
  for (const auto& c : cases) {
    auto r = join_posix(root(), c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    // Compares the native strings, because path equality goes by elements and would let a wrong
    // separator pass on Windows.
    EXPECT_EQ(r->native(), c.expected.native()) << c.text;
  }
}

// A stored text can never lead out of the root: parent components, absolute texts,
// Windows separators, drives and streams are all refused, with the text quoted.
TEST(JoinPosix, RefusesTextsThatEscapeTheRoot) {
  // In the message a backslash is written twice, and a text holding a single quote is put in
  // double quotes instead.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"..", "unsafe relative path: '..'"},
      {"a/../../etc", "unsafe relative path: 'a/../../etc'"},
      {"a/..", "unsafe relative path: 'a/..'"},
      {"/etc/passwd", "unsafe relative path: '/etc/passwd'"},
      {"\\x", "unsafe relative path: '\\\\x'"},
      {"a\\..\\..\\x", "unsafe relative path: 'a\\\\..\\\\..\\\\x'"},
      {"C:/x", "unsafe relative path: 'C:/x'"},
      {"a/C:x", "unsafe relative path: 'a/C:x'"},
      {"a/b:stream", "unsafe relative path: 'a/b:stream'"},
      {"it's/../x", "unsafe relative path: \"it's/../x\""},
  };
  for (const auto& c : cases) {
    auto r = join_posix(root(), c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, kelvo_base::ErrorKind::InvalidInput) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}
