// Where an installation's folders lie for an Android target, and where its runtime is.
#include <gtest/gtest.h>

#include <filesystem>

#include "android_library_dir.hpp"
#include "core_test_helpers.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace install = kelvo_core::install;

using core_test::resolved;

// The calls build on each other: the first one that succeeds with an Android target fixes the
// library folder for the whole process, so the later Android call has to name the same folder.
TEST(InstallationPaths, AndroidTargetTakesTheProfileDataAndTheApplicationsLibraries) {
  kelvo_test::TempDir dir;
  const fs::path libraries = kelvo_test::fresh_android_library_dir();
  const install::AndroidTarget android{libraries, dir / "profile"};

  // With no data root given, the Android target supplies it: the "data" folder inside the profile,
  // here profile/data.
  auto defaulted = install::installation_paths(dir / "pkg", std::nullopt, &android);
  ASSERT_TRUE(defaulted.has_value()) << defaulted.error().message;
  EXPECT_EQ(defaulted->package_root, resolved(dir / "pkg"));
  EXPECT_EQ(defaulted->data_root, resolved(dir / "profile" / "data"));

  // A given data root wins, with "~" expanded; the same library folder, spelled otherwise,
  // is accepted again.
  kelvo_test::ScopedEnv env;
  // Both variables name the same folder, so "~/games" becomes home/games whichever of them the
  // expansion reads.
  env.set("HOME", (dir / "home").string()).set("USERPROFILE", (dir / "home").string());
  auto given = install::installation_paths(dir / "pkg", fs::path("~") / "games", nullptr);
  ASSERT_TRUE(given.has_value());
  // Appending an empty component only adds a trailing separator: the path text differs, the folder
  // does not.
  const install::AndroidTarget respelled{libraries / "", dir / "profile"};
  auto android_given = install::installation_paths(dir / "pkg", fs::path("~") / "games", &respelled);
  ASSERT_TRUE(android_given.has_value()) << android_given.error().message;
  EXPECT_EQ(android_given->data_root, resolved(dir / "home" / "games"));
  // Once a data root is given, the target no longer matters: the call with a null target and the
  // Android call agree.
  EXPECT_EQ(android_given->data_root, given->data_root);

  // The runtime is the library in the application's folder, not the package's copy.
  auto runtime = install::target_runtime(defaulted->package_root, &android);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(*runtime, resolved(libraries) / "libOstrelin.so");
  // A null target means no Android application, so the answer falls back to the package's own
  // runtime path.
  EXPECT_EQ(*install::target_runtime(defaulted->package_root, nullptr), *install::runtime_path(defaulted->package_root));
}

TEST(InstallationPaths, AnotherLibraryFolderInTheSameProcessIsRefused) {
  kelvo_test::TempDir dir;
  const fs::path libraries = kelvo_test::fresh_android_library_dir();
  const install::AndroidTarget first{libraries, dir / "profile"};
  // This call has to succeed first, because it sets the folder that the next call conflicts with.
  ASSERT_TRUE(install::installation_paths(dir / "pkg", std::nullopt, &first).has_value());
  // The profile stays the same, so the library folder alone can cause the refusal.
  const install::AndroidTarget other{dir / "other-libraries", dir / "profile"};
  auto refused = install::installation_paths(dir / "pkg", std::nullopt, &other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, kelvo_base::ErrorKind::Internal);
  EXPECT_EQ(refused.error().message, "The native library directory is already set");
  // The first folder stays in force.
  EXPECT_EQ(*install::target_runtime(dir / "pkg", &first), resolved(libraries) / "libOstrelin.so");
}

}  // namespace
