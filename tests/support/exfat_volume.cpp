#include "support/exfat_volume.hpp"

#ifndef _WIN32

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/tree_activity.hpp"
#include "support/volume_tools.hpp"


namespace kelvo_test {

namespace fs = std::filesystem;

namespace {

// The watch: it ends when the test process is gone or on SIGTERM, and then unmounts what is
// still mounted (aborting a connection whose daemon does not answer), ends the daemon and
// detaches the loop device. Arguments: test pid, mount point, connection number, daemon pid,
// loop device.
constexpr const char* kWatch = R"sh(
test_pid=$1 mnt=$2 conn=$3 daemon=$4 loop=$5
abort_connection() {
  [ -e "/sys/fs/fuse/connections/$conn/abort" ] && echo 1 > "/sys/fs/fuse/connections/$conn/abort"
}
answers() { timeout -s KILL "$1" stat -f "$mnt" > /dev/null 2>&1; }
cleanup() {
  if grep -q " $mnt " /proc/self/mountinfo; then
    answers 5 || abort_connection
    umount "$mnt" 2> /dev/null || umount -l "$mnt"
  fi
  kill -CONT "$daemon" 2> /dev/null
  kill -TERM "$daemon" 2> /dev/null
  losetup -d "$loop" 2> /dev/null
  exit 0
}
trap cleanup TERM
while kill -0 "$test_pid" 2> /dev/null; do
  answers 10 || abort_connection
  sleep 1 & wait $!
done
cleanup
)sh";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string ExfatVolume::unavailable() {
  if (!fs::exists("/dev/fuse")) return "this machine has no FUSE device (/dev/fuse)";
  if (!fs::exists("/dev/loop-control")) return "this machine has no loop devices (/dev/loop-control)";
  if (::geteuid() != 0) return "attaching a loop device needs root, and this test does not run as root";
  return {};
}

ExfatVolume::ExfatVolume(const fs::path& folder, std::uint64_t bytes)
    : ExfatVolume(folder / "exfat.img", folder / "volume", bytes) {}

ExfatVolume::ExfatVolume(const fs::path& image, const fs::path& mount_point, std::uint64_t bytes)
    : image_(image), mount_point_(mount_point) {
  {
    std::ofstream image(image_, std::ios::binary);
  }
  fs::resize_file(image_, bytes);
  const ProgramRun made = run_program(system_program("mkfs.exfat"), {image_.string()});
  if (made.status != 0) {
    ADD_FAILURE() << "mkfs.exfat failed (install exfatprogs): " << made.out << made.err;
    return;
  }
  fs::create_directories(mount_point_);
  mount();
}

ExfatVolume::~ExfatVolume() { unmount(); }

void ExfatVolume::remount() {
  unmount();
  mount();
}

void ExfatVolume::remount_on_another_device() {
  const std::string was = loop_;
  unmount();
  // The device detaches itself once the daemon has let go of it: devices are taken (the
  // lowest free first) until the one the volume had is among them, a few at most.
  const fs::path holder = fs::path(image_.string() + ".holder");
  {
    std::ofstream file(holder, std::ios::binary);
  }
  fs::resize_file(holder, std::uint64_t{1} << 20);
  std::vector<std::string> held;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ProgramRun attached = run_program(system_program("losetup"), {"--find", "--show", holder.string()});
    if (attached.status != 0) break;
    held.push_back(trimmed(attached.out));
    if (held.back() == was) break;
  }
  mount();
  for (const std::string& device : held) (void)run_program(system_program("losetup"), {"-d", device});
  fs::remove(holder);
}

void ExfatVolume::mount() {
  if (mounted()) return;
  fs::create_directories(mount_point_);
  // The control file system holds the connections' abort files; mounted once for the machine.
  if (!mounted_at("/sys/fs/fuse/connections"))
    (void)run_program(system_program("mount"), {"-t", "fusectl", "fusectl", "/sys/fs/fuse/connections"});
  // A loop device that the previous mount's device is still letting go of can be handed out
  // before its size is set ("failed to get size of '/dev/loopN'"), and the daemon then ends at
  // once: the attach and the mount are tried again after a pause.
  std::string loop;
  std::uint64_t connection = 0;
  pid_t daemon = -1;
  const fs::path log_path = fs::path(image_.string() + ".log");
  for (int attempt = 1;; ++attempt) {
    const ProgramRun attached = run_program(system_program("losetup"), {"--find", "--show", image_.string()});
    if (attached.status != 0) {
      ADD_FAILURE() << "losetup could not attach " << image_ << ": " << attached.err;
      return;
    }
    loop = trimmed(attached.out);
    struct stat device {};
    ::stat(loop.c_str(), &device);
    // The connection of a volume on a block device is named by the device's kernel number.
    connection =
        (static_cast<std::uint64_t>(major(device.st_rdev)) << 20) | static_cast<std::uint64_t>(minor(device.st_rdev));

    daemon = spawn_program({system_program("mount.exfat-fuse"), "-d", loop, mount_point_.string()}, false, log_path);
    bool ended = false;
    // The daemon's start is waited for as long as it keeps doing something; one that stood still
    // for a minute without mounting is started again.
    TreeActivity starting(static_cast<std::uint32_t>(daemon > 0 ? daemon : 0));
    while (daemon > 0 && !mounted_at(mount_point_) && !starting.still_for(std::chrono::minutes(1))) {
      if (::waitpid(daemon, nullptr, WNOHANG) == daemon) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // From here the device detaches itself once the file system lets go of it.
    (void)run_program(system_program("losetup"), {"-d", loop});
    if (daemon > 0 && !ended && mounted_at(mount_point_)) break;
    if (daemon > 0 && !ended) {
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
    }
    if (attempt < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    std::ifstream log(log_path);
    std::stringstream text;
    text << log.rdbuf();
    const std::string said = text.str();
    ADD_FAILURE() << "mount.exfat-fuse did not mount " << loop << " at " << mount_point_
                  << " (install exfat-fuse), three times; the end of its log: "
                  << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
    return;
  }
  daemon_ = daemon;
  loop_ = loop;
  watch_ = spawn_program({"/bin/sh", "-c", kWatch, "exfat-watch", std::to_string(::getpid()), mount_point_.string(),
                  std::to_string(connection), std::to_string(daemon), loop},
                 true, "/dev/null");
}

void ExfatVolume::unmount() {
  if (daemon_ > 0) {
    // A process the test just ended may still be letting go of its files on a loaded machine:
    // a busy volume is asked again for a while; one that stays busy is a failure.
    ProgramRun unmounted = run_program(system_program("umount"), {mount_point_.string()});
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         unmounted.status != 0 && unmounted.err.find("busy") != std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      unmounted = run_program(system_program("umount"), {mount_point_.string()});
    }
    if (unmounted.status != 0) {
      ADD_FAILURE() << "the volume at " << mount_point_ << " could not be unmounted: " << unmounted.err;
      ::kill(daemon_, SIGCONT);
    }
    // The daemon ends with its mount; the watch ends it otherwise, after a lazy unmount.
    if (watch_ > 0) ::kill(watch_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }
  if (watch_ > 0) {
    ::kill(watch_, SIGTERM);
    ::waitpid(watch_, nullptr, 0);
    watch_ = -1;
  }
}

}  // namespace kelvo_test

#endif
