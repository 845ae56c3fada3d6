#include "support/ext4_volume.hpp"

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/volume_tools.hpp"


namespace kelvo_test {

namespace fs = std::filesystem;

namespace {

// The watch: when the test process is gone, or on SIGTERM, it unmounts what is still mounted
// (lazily: a killed test may leave nothing that would let go of it otherwise). Arguments: test
// pid, mount point.
constexpr const char* kExt4Watch = R"sh(
test_pid=$1 mnt=$2
cleanup() {
  grep -q " $mnt " /proc/self/mountinfo && { umount "$mnt" 2> /dev/null || umount -l "$mnt"; }
  exit 0
}
trap cleanup TERM
while kill -0 "$test_pid" 2> /dev/null; do
  sleep 1 & wait $!
done
cleanup
)sh";

}  // namespace

std::string Ext4Volume::unavailable() {
  if (!fs::exists("/dev/loop-control")) return "this machine has no loop devices (/dev/loop-control)";
  if (::geteuid() != 0) return "mounting a loop device needs root, and this test does not run as root";
  return {};
}

Ext4Volume::Ext4Volume(const fs::path& image, const fs::path& mount_point, std::uint64_t bytes)
    : image_(image), mount_point_(mount_point), bytes_(bytes) {
  format();
}

Ext4Volume::~Ext4Volume() { unmount(); }

void Ext4Volume::format() {
  unmount();
  fs::remove(image_);
  {
    std::ofstream image(image_, std::ios::binary);
  }
  fs::resize_file(image_, bytes_);
  // No journal and no lazy initialisation: nothing runs in the background of the volume, and
  // the image made is the same each time.
  const ProgramRun made = run_program(
      system_program("mkfs.ext4"), {"-F", "-q", "-O", "^has_journal", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                                  image_.string()});
  if (made.status != 0) {
    ADD_FAILURE() << "mkfs.ext4 failed (install e2fsprogs): " << made.out << made.err;
    return;
  }
  mount();
}

void Ext4Volume::mount() {
  if (mounted_) return;
  fs::create_directories(mount_point_);
  const ProgramRun done = run_program(system_program("mount"), {"-o", "loop", image_.string(), mount_point_.string()});
  if (done.status != 0) {
    ADD_FAILURE() << "mount -o loop " << image_ << " " << mount_point_ << " failed: " << done.err;
    return;
  }
  mounted_ = true;
  watch_ = spawn_program({"/bin/sh", "-c", kExt4Watch, "ext4-watch", std::to_string(::getpid()), mount_point_.string()},
                         true, "/dev/null");
}

void Ext4Volume::unmount() {
  if (mounted_) {
    // A process the test just ended may still be letting go of its files on a loaded machine:
    // a busy volume is asked again while it stays busy, up to a bound only a fault reaches.
    ProgramRun done = run_program(system_program("umount"), {mount_point_.string()});
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         done.status != 0 && done.err.find("busy") != std::string::npos && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      done = run_program(system_program("umount"), {mount_point_.string()});
    }
    if (done.status != 0) ADD_FAILURE() << "the volume at " << mount_point_ << " could not be unmounted: " << done.err;
    mounted_ = false;
  }
  if (watch_ > 0) {
    ::kill(watch_, SIGTERM);
    ::waitpid(watch_, nullptr, 0);
    watch_ = -1;
  }
}

}  // namespace kelvo_test

#endif
