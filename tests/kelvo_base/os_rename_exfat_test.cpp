// The rename without replacement on a real exFAT volume mounted through FUSE, which refuses the
// no-replace flag and hard links: raced a few thousand times against another program that makes
// its own file or empty folder at the same name at the same moment, the move never replaces
// what the other program made; where the other one was first, the move is refused as a taken
// name and its source stays. Linux only; skipped where the machine has no FUSE or loop devices
// (tests/support/exfat_volume).
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "kelvo_base/os/files.hpp"
#include "support/exfat_volume.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace os = kelvo_base::os;
namespace fs = std::filesystem;

enum class Kind { File, Folder };

const char* kind_name(Kind kind) { return kind == Kind::File ? "a file" : "an empty folder"; }

// This system's source: a file, or a folder with a file in it.
void make_ours(Kind kind, const fs::path& at, const std::string& bytes) {
  if (kind == Kind::File) {
    kelvo_test::write_file(at, bytes);
  } else {
    fs::create_directory(at);
    kelvo_test::write_file(at / "inside", bytes);
  }
}

bool is_ours(Kind kind, const fs::path& at, const std::string& bytes) {
  std::error_code ec;
  const auto status = fs::symlink_status(at, ec);
  if (kind == Kind::File) return fs::is_regular_file(status) && kelvo_test::read_file(at) == bytes;
  return fs::is_directory(status) && fs::is_regular_file(fs::symlink_status(at / "inside", ec)) &&
         kelvo_test::read_file(at / "inside") == bytes;
}

// The other program's object, made the only way that never replaces: an exclusive creation
// of a file (with bytes of its own) or a new, empty folder. Whether it made it.
bool make_theirs(Kind kind, const fs::path& at, const std::string& bytes) {
  if (kind == Kind::Folder) return ::mkdir(at.c_str(), 0777) == 0;
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return written;
}

bool is_theirs(Kind kind, const fs::path& at, const std::string& bytes) {
  std::error_code ec;
  const auto status = fs::symlink_status(at, ec);
  if (kind == Kind::File) return fs::is_regular_file(status) && kelvo_test::read_file(at) == bytes;
  return fs::is_directory(status) && fs::is_empty(at, ec) && !ec;
}

// Spins a while, so that over the rounds each side starts at every point of the other's steps.
void spin(int turns) {
  for (volatile int i = 0; i < turns * 40; i = i + 1) {
  }
}

TEST(RenameFallbackOnExfat, RacedAgainstASecondWriterItNeverReplaces) {
  const std::string why = kelvo_test::ExfatVolume::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  kelvo_test::TempDir dir;
  kelvo_test::ExfatVolume volume(dir.path());
  ASSERT_TRUE(volume.mounted());

  constexpr int kRounds = 750;
  for (Kind ours : {Kind::File, Kind::Folder}) {
    for (Kind theirs : {Kind::File, Kind::Folder}) {
      SCOPED_TRACE(std::string(kind_name(ours)) + " moved while another program makes " + kind_name(theirs));
      const fs::path area = volume.root() / (std::string(ours == Kind::File ? "f" : "d") + (theirs == Kind::File ? "f" : "d"));
      fs::create_directory(area);
      const fs::path source = area / "source";
      const fs::path target = area / "target";
      const auto our_bytes = [](int r) { return "ours " + std::to_string(r); };
      const auto their_bytes = [](int r) { return "theirs " + std::to_string(r); };

      // The other program waits for each round without spinning, so that the volume's daemon
      // has the processor.
      std::atomic<int> started{-1};
      std::atomic<int> finished{-1};
      std::atomic<bool> theirs_made{false};
      std::thread other([&] {
        for (int r = 0; r < kRounds; ++r) {
          for (int now = started.load(); now < r; now = started.load()) started.wait(now);
          spin(r % 61);
          theirs_made.store(make_theirs(theirs, target, their_bytes(r)));
          finished.store(r);
          finished.notify_one();
        }
      });

      int moved = 0, refused = 0, replaced = 0, wrong = 0;
      for (int r = 0; r < kRounds; ++r) {
        make_ours(ours, source, our_bytes(r));
        started.store(r);
        started.notify_one();
        spin((r * 7) % 53);
        const auto result = os::rename_noreplace(source, target);
        for (int now = finished.load(); now < r; now = finished.load()) finished.wait(now);
        if (result) {
          // The name was free when the move took it, so the other program's exclusive creation
          // was refused; had it made its object first, the move replaced it.
          if (theirs_made.load()) {
            ++replaced;
          } else if (!is_ours(ours, target, our_bytes(r)) || fs::exists(fs::symlink_status(source))) {
            ++wrong;
          } else {
            ++moved;
          }
        } else if (result.error().klass == os::IoClass::AlreadyExists && theirs_made.load() &&
                   is_theirs(theirs, target, their_bytes(r)) && is_ours(ours, source, our_bytes(r))) {
          ++refused;
        } else {
          ++wrong;
          ADD_FAILURE() << "round " << r << ": " << (result ? std::string("moved") : result.error().text)
                        << (theirs_made.load() ? ", the other program made its object" : ", the other program made nothing");
        }
        fs::remove_all(source);
        fs::remove_all(target);
      }
      other.join();
      std::cout << "[          ] " << moved << " moved, " << refused << " refused\n";
      EXPECT_EQ(replaced, 0) << "the other program's objects replaced";
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(moved + refused, kRounds);
    }
  }
}

}  // namespace

#endif
