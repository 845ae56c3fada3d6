#pragma once
// Test-only (Linux): a small ext4 volume, made by mkfs.ext4 on an image file in a test's own
// folder and mounted through a loop device, as a user's second disk or stick formatted for
// Linux. Its file numbers last across mounts, and two volumes made the same way and filled in
// the same order hand out the same numbers: a test can put another drive at a drive's place
// whose folders carry the first one's numbers.
//
// It never outlives its test: the loop device detaches itself when the volume is unmounted,
// and a watch process in a session of its own unmounts the volume when the test process ends
// in any way (killed included).
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvo_test {

#ifndef _WIN32
class Ext4Volume {
 public:
  // Empty where a volume can be mounted; otherwise why this machine cannot have one (no loop
  // devices, or no right to attach one), for GTEST_SKIP. A missing mkfs.ext4 is not a reason:
  // the volume then fails its test.
  static std::string unavailable();

  // Makes the image at `image` (`bytes` large) and mounts it at `mount_point` (made where
  // missing). A failure is reported through GoogleTest and leaves mounted() false.
  Ext4Volume(const std::filesystem::path& image, const std::filesystem::path& mount_point,
             std::uint64_t bytes = std::uint64_t{16} << 20);
  ~Ext4Volume();
  Ext4Volume(const Ext4Volume&) = delete;
  Ext4Volume& operator=(const Ext4Volume&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& root() const { return mount_point_; }
  // The volume formatted anew, empty, and mounted: a fresh drive, numbered from the start.
  void format();
  // The drive unplugged: unmounted, its mount point left as an empty folder.
  void unmount();
  // The drive plugged in again, its mount point made again where it was removed.
  void mount();

 private:
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  std::uint64_t bytes_;
  bool mounted_ = false;
  int watch_ = -1;
};
#endif

}  // namespace kelvo_test
