#pragma once
// Test-only (Linux): a small exFAT volume, made by mkfs.exfat (exfatprogs) in a test's own
// folder, attached to a loop device and mounted there through FUSE (exfat-fuse), as older Linux
// systems mount a user's exFAT card or stick. The volume refuses the no-replace rename flag and
// hard links, and its file numbers change when it is mounted again.
//
// It never outlives its test: the loop device is set to detach itself when the file system lets
// go of it, and a watch process in a session of its own unmounts the volume when the test
// process ends in any way (killed included). While the test runs, the watch asks the file
// system every second; a daemon that stops answering has its FUSE connection aborted
// (/sys/fs/fuse/connections/<n>/abort), so that the test's calls fail instead of hanging.
//
// The FUSE FAT driver of this machine's distribution empties a folder it renames, so no FAT
// volume can stand beside this one.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvo_test {

#ifndef _WIN32
class ExfatVolume {
 public:
  // Empty where a volume can be mounted; otherwise why this machine cannot have one (no FUSE
  // device, no loop devices, or no right to attach one), for GTEST_SKIP. Missing programs are
  // not a reason: scripts/lib/setup.sh installs them, and the volume then fails its test.
  static std::string unavailable();

  // Makes the image (`bytes` large) in `folder` and mounts it at folder/"volume". A failure
  // is reported through GoogleTest and leaves mounted() false.
  explicit ExfatVolume(const std::filesystem::path& folder, std::uint64_t bytes = std::uint64_t{64} << 20);
  // Makes the image at `image` and mounts it at `mount_point` (made where missing). Several
  // volumes may share a mount point, one mounted at a time: drives plugged in turn at one place.
  ExfatVolume(const std::filesystem::path& image, const std::filesystem::path& mount_point,
              std::uint64_t bytes = std::uint64_t{64} << 20);
  ~ExfatVolume();
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  bool mounted() const { return daemon_ > 0; }
  // The mount point: the volume's root folder.
  const std::filesystem::path& root() const { return mount_point_; }
  // Unmounts the volume and mounts the same image again (on a loop device attached anew).
  void remount();
  // The same, with the loop device the volume had held meanwhile, so that the volume comes
  // back on another device: another device number for everything on it, as a stick plugged
  // into another port gets.
  void remount_on_another_device();
  // The drive unplugged: the volume unmounted, its mount point left as an empty folder (which
  // the test may remove). Nothing happens to a volume that is not mounted.
  void unmount();
  // The drive plugged in again: the image mounted anew at the mount point, which is made again
  // where it was removed. Nothing happens to a mounted volume.
  void mount();

 private:

  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  int daemon_ = -1;  // the FUSE daemon, run in the foreground as this process's child
  int watch_ = -1;
  std::string loop_;  // the loop device of the mount
};
#endif

}  // namespace kelvo_test
