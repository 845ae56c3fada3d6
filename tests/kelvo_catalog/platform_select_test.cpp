/*
 * Checks how a catalog document selects its platform row, and how that row then leads to the
 * executable of an installed package. A document without a target takes the Windows row, and an
 * unknown or non-text target is refused as IncompatibleTarget. The path cases lay out real files
 * in a temporary folder, because the answer depends on what exists there.
 */
#include <gtest/gtest.h>

#include "catalog_test_support.hpp"
#include "kelvo_catalog/platform_select.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::fails_with;
using catalog_test::object;
using kelvo_base::ErrorKind;
namespace fs = std::filesystem;
namespace platform = kelvo_catalog::platform;

TEST(CatalogPlatform, ReadsTheTargetMember) {
  auto untargeted = platform::catalog_platform(object("{}"));
  ASSERT_TRUE(untargeted.has_value());
  EXPECT_EQ(untargeted->target, "x86_64-w64-windows-gnu");
  auto android = platform::catalog_platform(object(R"({"target": "aarch64-linux-android"})"));
  ASSERT_TRUE(android.has_value());
  EXPECT_EQ(android->target, "aarch64-linux-android");
  EXPECT_TRUE(android->game_module.empty());
  // The refused value appears in Python's spelling, null as None and true as True. A text stands
  // bare, so a trailing space stays at the end of the message.
  const struct {
    const char* document;
    const char* message;
  } refused[] = {
      {R"({"target": null})", "Unsupported release target: None"},
      {R"({"target": 3})", "Unsupported release target: 3"},
      {R"({"target": true})", "Unsupported release target: True"},
      {R"({"target": ["x"]})", "Unsupported release target: ['x']"},
      {R"({"target": "X86_64-w64-windows-gnu"})", "Unsupported release target: X86_64-w64-windows-gnu"},
      {R"({"target": "x86_64-w64-windows-gnu "})", "Unsupported release target: x86_64-w64-windows-gnu "},
  };
  for (const auto& c : refused)
    EXPECT_TRUE(fails_with(platform::catalog_platform(object(c.document)), {ErrorKind::IncompatibleTarget, c.message}))
        << c.document;
}

TEST(InstalledRuntimePath, FallsBackToOlderWindowsLayouts) {
  const auto windows = platform::untargeted_row();
  const auto linux_row = *platform::for_target("x86_64-unknown-linux-gnu");
  // With the Windows row, runtime/Ostrelin.exe wins if it is a file. Ostrelin.exe in the root is
  // taken when Morrowgleam.exe is not beside it, and otherwise the answer is Morrowgleam.exe, even
  // if no such file exists.
  const struct {
    const char* name;
    std::vector<const char*> files;
    const platform::ReleasePlatform* row;
    const char* want;
  } cases[] = {
      {"current layout", {"runtime/Ostrelin.exe", "Morrowgleam.exe", "Ostrelin.exe"}, &windows, "runtime/Ostrelin.exe"},
      {"only the old runtime", {"Ostrelin.exe"}, &windows, "Ostrelin.exe"},
      {"old runtime and game", {"Ostrelin.exe", "Morrowgleam.exe"}, &windows, "Morrowgleam.exe"},
      {"nothing", {}, &windows, "Morrowgleam.exe"},
      {"a folder in place of the runtime", {"runtime/Ostrelin.exe/x"}, &windows, "Morrowgleam.exe"},
      {"other row, nothing", {}, &linux_row, "Morrowgleam"},
      {"other row ignores the old runtime", {"Ostrelin.exe"}, &linux_row, "Morrowgleam"},
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir dir;
    for (const char* f : c.files) {
      // The parent folders must exist before the write. For runtime/Ostrelin.exe/x this turns
      // Ostrelin.exe into a folder, which must not count as the runtime.
      fs::create_directories((dir.path() / fs::path(f)).parent_path());
      kelvo_test::write_file(dir.path() / fs::path(f), "x");
    }
    EXPECT_EQ(platform::installed_runtime_path(dir.path(), *c.row), dir.path() / fs::path(c.want)) << c.name;
  }
}

}  // namespace
