/*
 * Checks the path rules of the catalog: cleaning up relative paths given as text, resolving paths
 * that may not fully exist, and comparing paths or finding one inside another. Relative texts
 * follow the same rules on every host, while prefix removal and letter case depend on the host
 * family, so those tests choose their expected values at run time.
 */
#include <gtest/gtest.h>

#include "catalog_test_support.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::fails_with;
using kelvo_base::ErrorKind;
namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace paths = kelvo_catalog::paths;

TEST(NormalizeRelativePath, GivesTheCanonicalText) {
  // Backslashes become slashes, and empty and "." parts drop out; if nothing is left, the result
  // is ".". Names such as "..b" and "..." merely begin with dots and are kept.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\\b/./c", "a/b/c"}, {"a//b/", "a/b"},   {".", "."},         {"./.", "."},
      {"a/..b", "a/..b"},    {"...", "..."},     {"runtime/./Ostrelin.exe", "runtime/Ostrelin.exe"},
      {"runtime\\Ostrelin.exe", "runtime/Ostrelin.exe"},
  };
  for (const auto& c : cases) {
    auto got = paths::normalize_relative_path(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(NormalizeRelativePath, RefusesTextsThatCouldLeaveTheRoot) {
  // The second column is the text as the message quotes it: backslashes are doubled, and a text
  // with a single quote in it is put in double quotes. A ".." part is refused even where the path
  // would stay inside, as in a/../b.
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"", "''"},           {"/x", "'/x'"},        {"\\x", "'\\\\x'"},   {"C:x", "'C:x'"},
      {"a:b", "'a:b'"},     {"C:/x", "'C:/x'"},    {"../x", "'../x'"},   {"..", "'..'"},
      {"a/../b", "'a/../b'"}, {"a\\..\\b", "'a\\\\..\\\\b'"}, {"it's/..", "\"it's/..\""},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(fails_with(paths::normalize_relative_path(c.text),
                           {ErrorKind::InvalidInput, std::string("unsafe relative path: ") + c.quoted}))
        << c.text;
}

TEST(Resolve, KeepsTheMissingTailBehindTheCanonicalAncestor) {
  kelvo_test::TempDir dir;
  // The temporary directory may itself be reached through a link, so the expected paths start from
  // its canonical form.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(dir.path() / "x");
  EXPECT_TRUE(paths::same_path(paths::resolve(dir.path() / "x"), base / "x"));
  // Neither "missing" nor "deeper" exists, so a resolver that needs the whole path to exist would
  // fail here.
  EXPECT_TRUE(paths::same_path(paths::resolve(dir.path() / "x" / "missing" / "deeper"), base / "x" / "missing" / "deeper"));
  EXPECT_TRUE(paths::same_path(paths::resolve(dir.path() / "x" / ".." / "y"), base / "y"));
  EXPECT_EQ(paths::resolve(fs::path()), fs::path());
}

TEST(StripVerbatim, RemovesTheWindowsPrefixOnlyWhereItExists) {
  const auto p = [](const char* text) { return os::path_from_utf8(text); };
  if (os::host_family() == os::HostFamily::Windows) {
    EXPECT_EQ(paths::strip_verbatim(p("\\\\?\\C:\\x")), p("C:\\x"));
    EXPECT_EQ(paths::strip_verbatim(p("\\\\?\\UNC\\server\\share\\x")), p("\\\\server\\share\\x"));
    // Without the prefix this volume name would no longer be an absolute path, so it stays as it
    // is, unlike the drive and UNC forms.
    EXPECT_EQ(paths::strip_verbatim(p("\\\\?\\Volume{1}\\x")), p("\\\\?\\Volume{1}\\x"));
  } else {
    EXPECT_EQ(paths::strip_verbatim(p("\\\\?\\C:\\x")), p("\\\\?\\C:\\x"));
  }
  EXPECT_EQ(paths::strip_verbatim(p("plain/x")), p("plain/x"));
}

TEST(PathComparison, FollowsTheHostRuleForLetterCase) {
  const auto p = [](const char* text) { return os::path_from_utf8(text); };
  const bool windows = os::host_family() == os::HostFamily::Windows;
  EXPECT_TRUE(paths::same_path(p("/pkg/runtime/x"), p("/pkg/runtime/x")));
  EXPECT_TRUE(paths::same_path(p("/pkg/runtime/"), p("/pkg/runtime")));
  EXPECT_FALSE(paths::same_path(p("/pkg/runtime"), p("/pkg/runtimes")));
  // The escapes are UTF-8 for an upper-case and a lower-case accented e, so on Windows case must
  // be ignored beyond ASCII too.
  EXPECT_EQ(paths::same_path(p("/Pkg/RUNTIME/\xC3\x89t\xC3\xA9"), p("/pkg/runtime/\xC3\xA9t\xC3\xA9")), windows);
  EXPECT_EQ(paths::relative_within(p("/PKG/a/b"), p("/pkg")).has_value(), windows);
  auto inside = paths::relative_within(p("/pkg/a/b"), p("/pkg"));
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, p("a") / p("b"));
  // "/pkgs" begins with the text "/pkg" but is another directory, so the comparison has to go by
  // whole components.
  EXPECT_FALSE(paths::relative_within(p("/pkgs/a"), p("/pkg")).has_value());
  EXPECT_FALSE(paths::relative_within(p("/pk"), p("/pkg")).has_value());
  // The text mixes ASCII with accented Latin, Greek and Cyrillic capitals. On Windows all of them
  // turn to lower case; elsewhere the key is the text unchanged.
  EXPECT_EQ(paths::component_key("A\xC3\x89\xCE\xA3\xD0\x96Z"),
            windows ? "a\xC3\xA9\xCF\x83\xD0\xB6z" : "A\xC3\x89\xCE\xA3\xD0\x96Z");
}

}  // namespace
