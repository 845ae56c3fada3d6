/*
 * Pins the release platform table: its four rows and their order, the row chosen for the host,
 * lookup by target and comparison of rows. Other tests take rows by position, so a changed order
 * would break them too.
 */
#include <gtest/gtest.h>

#include "kelvo_catalog/platform.hpp"

namespace platform = kelvo_catalog::platform;
using kelvo_base::ErrorKind;

TEST(ReleasePlatformTable, FourRowsInOrderWithTheirNames) {
  auto rows = platform::table();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].target, "x86_64-w64-windows-gnu");
  EXPECT_EQ(rows[0].runtime, "runtime/Ostrelin.exe");
  EXPECT_EQ(rows[0].aot_support_library, "ostrelin_title_whole_aot_support.lib");
  EXPECT_EQ(rows[0].game_executable, "Morrowgleam.exe");
  EXPECT_EQ(rows[1].target, "x86_64-unknown-linux-gnu");
  EXPECT_EQ(rows[1].package_extension, ".tar.gz");
  EXPECT_EQ(rows[1].game_executable, "Morrowgleam");
  EXPECT_EQ(rows[2].target, "aarch64-linux-android");
  EXPECT_TRUE(rows[2].game_module.empty());
  // Android has no separate game module, and its runtime and game executable are one and the same
  // file name.
  EXPECT_EQ(rows[2].runtime, rows[2].game_executable);
  EXPECT_EQ(rows[3].target, "aarch64-apple-darwin");
  EXPECT_EQ(rows[3].game_executable, "Ostrelin");
  EXPECT_EQ(rows[3].build_profile, "aarch64-macos-release-v1");
}

TEST(ReleasePlatformTable, HostRowIsThisBuildsOwn) {
#ifdef _WIN32
  EXPECT_EQ(platform::host_row().target, "x86_64-w64-windows-gnu");
#else
  // Any host that is not Windows gets the Linux row, whatever its processor.
  EXPECT_EQ(platform::host_row().target, "x86_64-unknown-linux-gnu");
#endif
}

TEST(ReleasePlatformTable, ForTargetFindsEachRowExactly) {
  for (const auto& row : platform::table()) {
    auto found = platform::for_target(row.target);
    ASSERT_TRUE(found) << row.target;
    EXPECT_EQ(*found, row);
  }
  // Near misses: other letter case, a trailing space, an empty text and a mere prefix. Lookup
  // neither trims nor folds case.
  for (const char* bad : {"X86_64-w64-windows-gnu", "x86_64-w64-windows-gnu ", "", "x86_64"}) {
    auto r = platform::for_target(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleTarget);
    EXPECT_EQ(r.error().message, std::string("Unsupported release target: ") + bad);
    EXPECT_TRUE(r.error().paths.empty());
    EXPECT_FALSE(r.error().reason);
  }
}

TEST(ReleasePlatformTable, RowsDifferingInOneTextAreUnequal) {
  platform::ReleasePlatform a = platform::table()[1];
  platform::ReleasePlatform b = a;
  EXPECT_EQ(a, b);
  // One changed member must be enough, so equality has to take the archiver into account.
  b.archiver = "ar";
  EXPECT_NE(a, b);
}
