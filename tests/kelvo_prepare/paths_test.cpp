/*
 * Checks how paths are resolved, expanded, spelled as text, compared and shortened to relative
 * references. The same expectations run on Windows and POSIX: one constant picks the host, and a
 * helper turns a pair of spellings into that host's path. Tests that need real folders build them
 * in a temporary folder and compare against its resolved form, because the temporary folder itself
 * may be reached through a link. Home-folder tests pass in a table instead of the process
 * environment, so they do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <map>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace paths = kelvo_prepare::paths;
using kelvo_test::TempDir;

namespace {

#ifdef _WIN32
// Being a constant and not a macro, it lets plain if statements choose the host while both
// branches still have to compile.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The host's spelling of a case: the Windows text on the Windows build, else the POSIX one.
fs::path host(const char* windows, const char* posix) {
  std::string s = kWindows ? windows : posix;
  // The char8_t view makes the path constructor read the bytes as UTF-8; plain char text would go
  // through the narrow code page on Windows and could change non-ASCII names.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// A failure is recorded and gives an empty path, so the calling test goes on without reading the
// value of a failed result.
fs::path resolved(const fs::path& p) {
  auto r = paths::resolve(p);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : fs::path();
}

using Env = std::map<std::string, std::string>;

// Takes the place of the environment in expanduser. An absent name gives nullopt while a name set
// to "" gives an empty string, a difference the tests below rely on.
struct EnvTable {
  Env vars;
  std::optional<std::string> operator()(std::string_view name) const {
    // The map compares std::string keys only, so the view has to be copied before the lookup.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace

TEST(Resolve, EmptyAndDotGiveTheWorkingFolder) {
  const fs::path cwd = resolved(fs::current_path());
  EXPECT_EQ(resolved(""), cwd);
  EXPECT_EQ(resolved("."), cwd);
}

TEST(Resolve, ExistingPartCanonicalAndMissingRestNormalised) {
  TempDir t;
  fs::create_directories(t / "docs");
  const fs::path base = resolved(t.path());
  // Only docs exists. The missing x is cancelled by the ".." after it, leaving docs/new/file.
  EXPECT_EQ(resolved(t.path() / "docs" / "." / "x" / ".." / "new" / "file"), base / "docs" / "new" / "file");
  // a and the first ".." cancel, the second ".." leaves the temporary folder, and its own name
  // leads back in, so the result is docs again.
  EXPECT_EQ(resolved(t.path() / "a" / ".." / ".." / fs::path(t.path().filename()) / "docs"), base / "docs");
  // Applying it to its own result changes nothing.
  const fs::path once = resolved(t.path() / "docs" / "missing");
  EXPECT_EQ(resolved(once), once);
}

TEST(Resolve, NamesComeBackAsTheFileSystemSpellsThem) {
  TempDir t;
  fs::create_directories(t / "Docs");
  const fs::path spelled = resolved(t.path()) / "Docs";
  if (kWindows) {
    EXPECT_EQ(resolved(t.path() / "dOCS" / "new"), spelled / "new");
  } else {
    // Linux names are case-sensitive: another spelling is another, missing, name.
    EXPECT_EQ(resolved(t.path() / "dOCS"), resolved(t.path()) / "dOCS");
  }
}

TEST(Resolve, LinksAreFollowed) {
  TempDir t;
  fs::create_directories(t / "target" / "inner");
  // With the error_code overload a refused link becomes a skip instead of an exception.
  std::error_code ec;
  fs::create_directory_symlink(t / "target", t / "link", ec);
  if (ec) GTEST_SKIP() << "this system cannot create a folder link: " << ec.message();
  EXPECT_EQ(resolved(t.path() / "link" / "inner"), resolved(t.path() / "target" / "inner"));
  // The link must be followed even when the last name does not exist.
  EXPECT_EQ(resolved(t.path() / "link" / "missing"), resolved(t.path() / "target") / "missing");
}

TEST(Resolve, VerbatimAndMissingDrives) {
  if (!kWindows) GTEST_SKIP() << "drive letters and verbatim prefixes are Windows rules";
  TempDir t;
  fs::create_directories(t / "x");
  const fs::path plain = resolved(t.path() / "x");
  EXPECT_EQ(resolved(fs::path(L"\\\\?\\" + plain.wstring())), plain);
  // Nothing of a missing drive can be opened: the path stays lexical, prefix and all.
  EXPECT_EQ(resolved(fs::path(L"\\\\?\\Q:\\a\\..\\b")).wstring(), L"\\\\?\\Q:\\b");
  // Slashes become backslashes, a/.. cancels and the trailing separator goes. The expectation
  // assumes that the machine has no drive Q:.
  EXPECT_EQ(resolved(fs::path(L"Q:/a/../b/")).wstring(), L"Q:\\b");
  // A root without a drive takes the working folder's drive.
  const std::wstring cwd = resolved(fs::current_path()).wstring();
  // The first two characters are the drive letter and its colon, so the working folder must be on
  // a lettered drive.
  EXPECT_EQ(resolved(fs::path(L"\\kelvo-missing-x")).wstring(), cwd.substr(0, 2) + L"\\kelvo-missing-x");
}

TEST(ResolveReference, RelativeToTheBaseAbsoluteAsItIs) {
  TempDir t;
  fs::create_directories(t / "data" / "titles");
  EXPECT_EQ(*paths::resolve_reference("titles/abc", t.path() / "data"), resolved(t.path() / "data" / "titles" / "abc"));
  // The base need not exist, since an absolute reference ignores it.
  EXPECT_EQ(*paths::resolve_reference(t.path() / "data", t.path() / "elsewhere"), resolved(t.path() / "data"));
  EXPECT_EQ(*paths::resolve_reference("../x", t.path() / "data"), resolved(t.path() / "x"));
}

// A named user's folder is expected beside the known home: with /home/me, ~other/x gives
// /home/other/x. The name is used as typed, so ~ME gives /home/ME and not the home of me.
TEST(ExpandUser, HomeFolderAndNamedUsers) {
  const fs::path home = host("C:\\Users\\me", "/home/me");
  EnvTable env{kWindows ? Env{{"USERPROFILE", "C:\\Users\\me"}} : Env{{"HOME", "/home/me"}}};
  struct Case {
    const char* input;
    fs::path expected;
  } cases[] = {
      {"~", home},
      {"~/", home},
      {"~//x", home / "x"},
      {"~/Docs", home / "Docs"},
      {"~me/x", home / "x"},
      {"~other/x", host("C:\\Users\\other\\x", "/home/other/x")},
      {"~ME", host("C:\\Users\\ME", "/home/ME")},
      {"a~b", "a~b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Native text is compared because path equality ignores repeated separators and would let
    // "~//x" pass with a doubled one.
    EXPECT_EQ(paths::expanduser(c.input, env).native(), c.expected.native()) << c.input;
  }
}

TEST(ExpandUser, WhereTheHomeFolderComesFrom) {
  if (kWindows) {
    EXPECT_EQ(paths::expanduser("~\\Docs", EnvTable{{{"USERPROFILE", "C:\\Users\\me"}}}).wstring(),
              L"C:\\Users\\me\\Docs");
    EXPECT_EQ(paths::expanduser("~", EnvTable{{{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\me"}}}).wstring(),
              L"C:\\Users\\me");
    // HOMEPATH works without HOMEDRIVE, but HOMEDRIVE alone gives no home and leaves the text
    // unchanged.
    EXPECT_EQ(paths::expanduser("~", EnvTable{{{"HOMEPATH", "\\Users\\me"}}}).wstring(), L"\\Users\\me");
    EXPECT_EQ(paths::expanduser("~x", EnvTable{{{"USERPROFILE", "C:\\"}}}).wstring(), L"C:\\");
    EXPECT_EQ(paths::expanduser("~/a", EnvTable{{{"HOMEDRIVE", "C:"}}}).wstring(), L"~/a");
    // A rest that names a drive replaces the home folder, as any join does.
    EXPECT_EQ(paths::expanduser("~/D:/x", EnvTable{{{"USERPROFILE", "C:\\Users\\me"}}}).wstring(), L"D:/x");
  } else {
    EXPECT_EQ(paths::expanduser("~", EnvTable{{{"USERPROFILE", "/ignored"}}}), fs::path("~"));
    // A home at the root has no last name to exchange, so the root itself comes back.
    EXPECT_EQ(paths::expanduser("~x", EnvTable{{{"HOME", "/"}}}), fs::path("/"));
    // An empty HOME still counts as set: joining "" and "a" gives "a".
    EXPECT_EQ(paths::expanduser("~/a", EnvTable{{{"HOME", ""}}}), fs::path("a"));
  }
}

TEST(PathText, InvalidUnicodeIsRefusedWithTheLossyForm) {
#ifdef _WIN32
  std::wstring raw = L"a";
  // A high surrogate without its partner is not valid UTF-16.
  raw += wchar_t(0xD800);
  const fs::path bad(raw);
#else
  // The byte 0xFF cannot occur in UTF-8.
  const fs::path bad(std::string("a\xFF"));
#endif
  auto r = paths::path_string(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kelvo_base::ErrorKind::InvalidInput);
  // EF BF BD is U+FFFD in UTF-8; it stands in the message for the one bad unit.
  EXPECT_EQ(r.error().message, "path is not valid Unicode: a\xEF\xBF\xBD");
  EXPECT_FALSE(paths::posix_spelling(bad));
  EXPECT_EQ(*paths::path_string(host("C:\\a\\\xC3\xA9", "/a/\xC3\xA9")), kWindows ? "C:\\a\\\xC3\xA9" : "/a/\xC3\xA9");
  // A backslash is a separator only on Windows; elsewhere it is part of a name and must survive.
  EXPECT_EQ(*paths::posix_spelling(host("C:\\a\\b", "/a/b\\c")), kWindows ? "C:/a/b" : "/a/b\\c");
}

TEST(ComponentKey, FollowsTheHostsCaseRule) {
  EXPECT_EQ(paths::component_key("Games"), kWindows ? "games" : "Games");
  EXPECT_EQ(paths::is_relative_to(host("C:\\A\\b", "/A/b"), host("c:\\a", "/a")), kWindows);
  EXPECT_TRUE(paths::is_relative_to(host("C:\\a\\b", "/a/b"), host("C:\\a", "/a")));
  // Whole components are compared, so a shared text prefix is not enough: /ab is not inside /a.
  EXPECT_FALSE(paths::is_relative_to(host("C:\\ab", "/ab"), host("C:\\a", "/a")));
}

TEST(RelpathPosix, RelativeSpellings) {
  // From /a/c/d two steps up reach /a, then b follows.
  EXPECT_EQ(*paths::relpath_posix(host("C:\\a\\b", "/a/b"), host("C:\\a\\c\\d", "/a/c/d")), "../../b");
  EXPECT_EQ(*paths::relpath_posix(host("C:\\a\\b", "/a/b"), host("C:\\a\\b", "/a/b")), ".");
  EXPECT_EQ(*paths::relpath_posix(host("C:\\a\\b\\c", "/a/b/c"), host("C:\\a", "/a")), "b/c");
  auto r = paths::relpath_posix(host("C:\\x", "x"), host("D:\\y", "/y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kWindows ? "path is on mount C:\\x, start on mount D:\\y"
                                        : "path is on mount x, start on mount /y");
}

// Lays out an installation folder pkg with a sibling, outside, that does not belong to it. Tests
// pass the unresolved temporary path in and expect absolute results under root_, its resolved
// form.
class InstallationContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_ / "pkg" / "runtime");
    fs::create_directories(t_ / "pkg" / "data" / "profiles");
    fs::create_directories(t_ / "outside");
    root_ = resolved(t_.path());
  }
  TempDir t_;
  fs::path root_;
};

TEST_F(InstallationContextTest, ScopeAndReference) {
  paths::InstallationContext ctx(t_.path() / "pkg");
  EXPECT_FALSE(*ctx.scope(t_.path() / "pkg" / "data" / "x", std::nullopt));
  EXPECT_TRUE(*ctx.scope(t_.path() / "outside" / "x", std::nullopt));
  // The scope tests true when either end lies outside pkg: here the target is inside, but the
  // folder that refers to it is not.
  EXPECT_TRUE(*ctx.scope(t_.path() / "pkg" / "data" / "x", t_.path() / "outside"));
  EXPECT_FALSE(*ctx.scope(t_.path() / "pkg" / "data" / "x", t_.path() / "pkg" / "runtime"));

  EXPECT_EQ(*ctx.reference(t_.path() / "pkg" / "data" / "x", t_.path() / "pkg" / "runtime"), "../data/x");
  EXPECT_EQ(*ctx.reference(t_.path() / "outside" / "x", t_.path() / "pkg"),
            *paths::path_string(root_ / "outside" / "x"));
}

TEST_F(InstallationContextTest, ProfileArgumentsAndTheirExpansion) {
  paths::InstallationContext ctx(t_.path() / "pkg");
  const fs::path profile = t_.path() / "pkg" / "data" / "profiles" / "game.launch.json";
  const fs::path runtime = t_.path() / "pkg" / "runtime";
  EXPECT_EQ(*ctx.profile_argument(runtime / "shaders" / "a.bin", profile, runtime), "${runtime_dir}/shaders/a.bin");
  // The runtime folder itself keeps a trailing slash after its placeholder.
  EXPECT_EQ(*ctx.profile_argument(runtime, profile, runtime), "${runtime_dir}/");
  // Without a runtime folder the profile's folder is the anchor: two steps up from
  // pkg/data/profiles reach pkg.
  EXPECT_EQ(*ctx.profile_argument(runtime / "x", profile, std::nullopt), "${profile_dir}/../../runtime/x");
  EXPECT_EQ(*ctx.profile_argument(t_.path() / "pkg" / "data" / "saves", profile, runtime), "${profile_dir}/../saves");
  const std::string outside = *ctx.profile_argument(t_.path() / "outside" / "y", profile, runtime);
  EXPECT_EQ(outside, *paths::path_string(root_ / "outside" / "y"));

  const std::string runtime_spelling = *paths::posix_spelling(root_ / "pkg" / "runtime");
  const std::string profile_spelling = *paths::posix_spelling(root_ / "pkg" / "data" / "profiles");
  EXPECT_EQ(*paths::expand_profile_argument("${runtime_dir}/a:${profile_dir}/b:${profile_dir}", profile, runtime),
            runtime_spelling + "/a:" + profile_spelling + "/b:" + profile_spelling);
  // With no runtime folder given, its placeholder stays in the text, and the ".." after it is not
  // normalised.
  EXPECT_EQ(*paths::expand_profile_argument("${runtime_dir}/a/../b", profile, std::nullopt), "${runtime_dir}/a/../b");
}
