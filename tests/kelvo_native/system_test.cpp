// Free space of the nearest existing folder, and the loader probe.
#include <gtest/gtest.h>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/system.hpp"
#include "kelvo_native/system.hpp"
#include "support/temp_dir.hpp"

namespace sys = kelvo_native::system;
using kelvo_test::TempDir;

TEST(AvailableSpace, AskedOfTheNearestExistingAncestor) {
  TempDir tmp;
  kelvo_test::write_file(tmp / "file", "x");
  const auto here = sys::available_space(tmp.path());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  // Not yet created folders below an existing one are answered by that folder's volume.
  const auto deeper = sys::available_space(tmp.path() / "not" / "yet" / "there");
  ASSERT_TRUE(deeper.has_value());
  EXPECT_GT(*deeper, 0u);
  // An existing file is asked about itself; Linux answers for its volume.
  const auto file = sys::available_space(tmp / "file");
  if (kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Posix) {
    EXPECT_TRUE(file.has_value());
  }
}

TEST(AvailableSpace, NoAnswerWithoutAnExistingAncestor) {
  EXPECT_FALSE(sys::available_space("").has_value());
  EXPECT_FALSE(sys::available_space("kelvo-no-such-folder/child").has_value());
  if (kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows) {
    // A drive letter that is not mapped (Wine maps C: and Z:; Q: is left free).
    EXPECT_FALSE(sys::available_space("Q:\\kelvo\\target").has_value());
  }
}

TEST(LoaderProbe, LoadsNothingThatStays) {
  const bool windows = kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows;
  const char* loader = windows ? "vulkan-1.dll" : "libvulkan.so.1";
  const bool loaded_before = kelvo_base::os::library_loaded(loader);
  const bool present = sys::vulkan_loader_present();
  EXPECT_EQ(kelvo_base::os::library_loaded(loader), loaded_before);
  EXPECT_EQ(present, kelvo_base::os::library_loadable(loader));
  EXPECT_FALSE(kelvo_base::os::library_loadable(windows ? "kelvo-no-such-library.dll" : "libkelvo-no-such.so.1"));
  EXPECT_TRUE(kelvo_base::os::library_loadable(windows ? "kernel32.dll" : "libc.so.6"));
}
