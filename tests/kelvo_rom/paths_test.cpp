/*
 * Checks how paths given by a user become absolute ones. Expanding replaces a leading tilde with
 * the profile folder, resolving makes the existing part canonical and appends the rest, and the
 * prefix test compares component by component. The tests set the environment within a scope and
 * create their folders in a temporary one.
 */
#include <gtest/gtest.h>

#include "kelvo_base/os/files.hpp"
#include "kelvo_rom/paths.hpp"
#include "rom_test_util.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_rom::paths::expand_user;
using kelvo_rom::paths::resolve;

fs::path u(const char* text) { return kelvo_base::os::path_from_utf8(text); }

TEST(RomPaths, ExpandUserTakesOnlyUserProfile) {
  kelvo_test::TempDir tmp;
  const fs::path home = tmp / "Jürgen";
  {
    kelvo_test::ScopedEnv env;
    env.set("USERPROFILE", kelvo_base::os::path_to_utf8(home)).set("HOME", "/elsewhere");
    EXPECT_EQ(expand_user(u("~")), home);
    EXPECT_EQ(expand_user(fs::path("~") / "a" / "b"), home / "a" / "b");
    // The tilde counts only as a whole first component; "~user" is not one.
    for (const char* unchanged : {"~user/x", "x/~", "/~/x", "a~"}) {
      EXPECT_EQ(expand_user(u(unchanged)), u(unchanged)) << unchanged;
    }
  }
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // No fallback: without USERPROFILE the tilde stays.
    kelvo_test::ScopedEnv env;
    env.set("USERPROFILE", value).set("HOME", kelvo_base::os::path_to_utf8(home));
    EXPECT_EQ(expand_user(fs::path("~") / "x"), fs::path("~") / "x");
    EXPECT_EQ(resolve(fs::path("~") / "x"), resolve(fs::current_path()) / "~" / "x");
  }
}

TEST(RomPaths, ResolveKeepsExistingPartsCanonicalAndAppendsTheRest) {
  kelvo_test::TempDir tmp;
  fs::create_directories(tmp / "real" / "sub");
  // The temporary folder may itself lie behind a link, so expected paths start from its canonical
  // form.
  const fs::path base = fs::canonical(tmp.path());
  EXPECT_EQ(resolve(fs::path()), fs::path());
  EXPECT_EQ(resolve(tmp / "real" / "sub"), base / "real" / "sub");
  EXPECT_EQ(resolve(tmp / "real" / "." / "sub" / ".." / "sub"), base / "real" / "sub");
  // Nothing under missing exists, so "a/.." can only be dropped by name.
  EXPECT_EQ(resolve(tmp / "missing" / "a" / ".." / "b"), base / "missing" / "b");
  EXPECT_EQ(resolve(tmp / "real" / "sub" / "new" / "deeper"), base / "real" / "sub" / "new" / "deeper");
  // A trailing separator names the same folder.
  EXPECT_EQ(resolve(fs::path((tmp / "real").native() + fs::path::value_type(fs::path::preferred_separator))),
            base / "real");
  // Where links cannot be made, the link checks are left out.
  if (rom_test::make_link(tmp / "real", tmp / "link")) {
    EXPECT_EQ(resolve(tmp / "link" / "sub"), base / "real" / "sub");
    EXPECT_EQ(resolve(tmp / "link" / "not-yet"), base / "real" / "not-yet");
  }
}

TEST(RomPaths, StartsWithComparesWholeComponents) {
  const fs::path root = fs::path("/") / "a" / "b";
  EXPECT_TRUE(kelvo_rom::paths::starts_with(root, root));
  EXPECT_TRUE(kelvo_rom::paths::starts_with(root / "c", root));
  // A plain text prefix would wrongly accept this, as "/a/bc" begins with "/a/b".
  EXPECT_FALSE(kelvo_rom::paths::starts_with(fs::path("/") / "a" / "bc", root));
  EXPECT_FALSE(kelvo_rom::paths::starts_with(fs::path("/") / "a", root));
}

}  // namespace
