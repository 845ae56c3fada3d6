// The rename without replacement on a real exFAT volume mounted through FUSE, which refuses the
// no-replace flag and hard links, raced against another program acting on the same name at the
// same moment: one that creates exclusively (its file or empty folder), one that writes its
// file beside the name and renames it over the name, one that rewrites the name in place (opens
// it, creating or truncating, and writes), and one that renames its empty folder onto the name.
// A file is never renamed onto the name (it is copied into a file created there exclusively),
// so the first two never lose what they put there, nor the move its source. What remains is
// counted and printed: a folder renamed onto a reserved folder in the instant between the
// reservation's mark going and the move's rename, and a rewrite in place whose bytes mix with
// the copy's (the copy is appended and a part that lands after their bytes is taken back, so
// only instants between those steps remain). Each round ends with either side's
// object whole somewhere. The rounds per pairing are KELVO_RACE_ROUNDS (250 by default).
// Linux only; skipped where the machine has no FUSE or loop devices (tests/support/exfat_volume).
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/exfat_volume.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace os = kelvo_base::os;
namespace fs = std::filesystem;

enum class Kind { File, Folder };

const char* kind_name(Kind kind) { return kind == Kind::File ? "a file" : "an empty folder"; }

// How the other program puts its object at the name: only where the name is free (an exclusive
// creation); whatever is there (its file written beside the name and renamed over it, its
// empty folder made beside the name and renamed onto it); or through the name, as it is (a
// file opened by its name, created or truncated, and written).
enum class Way { Exclusive, RenamedOver, RewrittenInPlace };

const char* way_name(Way way) {
  switch (way) {
    case Way::Exclusive:
      return "makes exclusively";
    case Way::RenamedOver:
      return "renames onto the name";
    case Way::RewrittenInPlace:
      return "rewrites by the name";
  }
  return "";
}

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

fs::path beside(const fs::path& at) { return at.parent_path() / "theirs.tmp"; }

// What a renaming program prepares beside the name before the round.
void prepare_theirs(Kind kind, const fs::path& at, const std::string& bytes) {
  if (kind == Kind::Folder) {
    fs::create_directory(beside(at));
  } else {
    kelvo_test::write_file(beside(at), bytes);
  }
}

bool write_through(int fd, const std::string& bytes) {
  const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// The other program's step; whether it put its object at the name (as far as it can tell).
bool put_theirs(Way way, Kind kind, const fs::path& at, const std::string& bytes) {
  switch (way) {
    case Way::Exclusive:
      if (kind == Kind::Folder) return ::mkdir(at.c_str(), 0777) == 0;
      return write_through(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666), bytes);
    case Way::RenamedOver:
      return ::rename(beside(at).c_str(), at.c_str()) == 0;
    case Way::RewrittenInPlace:
      return write_through(::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), bytes);
  }
  return false;
}

bool is_theirs(Kind kind, const fs::path& at, const std::string& bytes) {
  std::error_code ec;
  const auto status = fs::symlink_status(at, ec);
  if (kind == Kind::File) return fs::is_regular_file(status) && kelvo_test::read_file(at) == bytes;
  return fs::is_directory(status) && fs::is_empty(at, ec) && !ec;
}

// Spins a while, so that over the rounds each side starts at every point of the other's steps.
void spin(int turns) {
  volatile int sink = 0;
  for (int i = 0; i < turns * 40; ++i) sink = i;
  (void)sink;
}

int race_rounds() {
  const auto text = os::environment_variable("KELVO_RACE_ROUNDS");
  if (text && !text->empty()) {
    const int rounds = std::atoi(text->c_str());
    if (rounds > 0) return rounds;
  }
  return 250;
}

struct Pairing {
  Way way;
  Kind ours;
  Kind theirs;
};

TEST(RenameFallbackOnExfat, RacedAgainstASecondWriterItNeverReplaces) {
  const std::string why = kelvo_test::ExfatVolume::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  kelvo_test::TempDir dir;
  kelvo_test::ExfatVolume volume(dir.path());
  ASSERT_TRUE(volume.mounted());

  const int rounds = race_rounds();
  std::vector<Pairing> pairings;
  for (Way way : {Way::Exclusive, Way::RenamedOver, Way::RewrittenInPlace})
    for (Kind ours : {Kind::File, Kind::Folder})
      for (Kind theirs : {Kind::File, Kind::Folder})
        if (way != Way::RewrittenInPlace || theirs == Kind::File) pairings.push_back({way, ours, theirs});
  int area_number = 0;
  for (const Pairing& pairing : pairings) {
    const auto [way, ours, theirs] = pairing;
    const std::string label =
        std::string(kind_name(ours)) + " moved while another program " + way_name(way) + " " + kind_name(theirs);
    SCOPED_TRACE(label);
    const fs::path area = volume.root() / ("pairing" + std::to_string(area_number++));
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
      for (int r = 0; r < rounds; ++r) {
        for (int now = started.load(); now < r; now = started.load()) started.wait(now);
        spin(r % 61);
        theirs_made.store(put_theirs(way, theirs, target, their_bytes(r)));
        finished.store(r);
        finished.notify_one();
      }
    });

    // moved / refused: the move took the free name, or was refused as a taken one, and the
    // other program's object (if it made one) is whole at the name. replaced_after: the move
    // was done, then the other program replaced or rewrote the moved object, as it would any
    // file at that name. lost_folder / lost_rewrite: the two instants that remain (above).
    int moved = 0, refused = 0, replaced_after = 0, lost_folder = 0, lost_rewrite = 0, wrong = 0;
    for (int r = 0; r < rounds; ++r) {
      make_ours(ours, source, our_bytes(r));
      if (way == Way::RenamedOver) prepare_theirs(theirs, target, their_bytes(r));
      started.store(r);
      started.notify_one();
      spin((r * 7) % 53);
      const auto result = os::rename_noreplace(source, target);
      for (int now = finished.load(); now < r; now = finished.load()) finished.wait(now);
      const bool made = theirs_made.load();
      const bool source_kept = is_ours(ours, source, our_bytes(r));
      const bool source_gone = !fs::exists(fs::symlink_status(source));
      const bool at_name_theirs = is_theirs(theirs, target, their_bytes(r));
      const bool at_name_ours = is_ours(ours, target, our_bytes(r));
      if (result && source_gone && at_name_ours) {
        // The name was free when the move took it; where the other program also says it put
        // its object there, the move replaced it: only in the folder's instant.
        if (!made) {
          ++moved;
        } else if (way == Way::RenamedOver && ours == Kind::Folder && theirs == Kind::Folder) {
          ++lost_folder;
        } else {
          ++wrong;
          ADD_FAILURE() << "round " << r << ": the move replaced the other program's object";
        }
      } else if (result && source_gone && made && at_name_theirs && way != Way::Exclusive) {
        ++replaced_after;
      } else if (!result && result.error().klass == os::IoClass::AlreadyExists && made && source_kept &&
                 at_name_theirs) {
        ++refused;
      } else if (!result && result.error().klass == os::IoClass::AlreadyExists && made && source_kept &&
                 way == Way::RewrittenInPlace && ours == Kind::File) {
        // Their rewrite opened the copy before it was filled, and their bytes and the copy's
        // mixed; the move saw it, kept its source and left the name to them.
        ++lost_rewrite;
      } else {
        ++wrong;
        ADD_FAILURE() << "round " << r << ": " << (result ? std::string("moved") : result.error().text)
                      << (made ? ", the other program made its object" : ", the other program made nothing")
                      << (source_kept ? ", the source kept" : source_gone ? ", the source gone" : ", the source changed")
                      << (at_name_theirs ? ", theirs at the name" : at_name_ours ? ", ours at the name" : "");
      }
      kelvo_test::remove_all(source);
      kelvo_test::remove_all(target);
      kelvo_test::remove_all(beside(target));
    }
    other.join();
    std::cout << "[          ] " << label << ": " << moved << " moved, " << refused << " refused, "
              << replaced_after << " replaced by the other program afterwards, " << lost_folder + lost_rewrite
              << " of theirs lost in " << rounds << " rounds\n";
    // Nothing of the move itself ever goes, and every round is one of the outcomes above.
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(moved + refused + replaced_after + lost_folder + lost_rewrite, rounds);
    // The instants that remain belong to their pairings; elsewhere nothing is ever lost.
    if (!(way == Way::RenamedOver && ours == Kind::Folder && theirs == Kind::Folder)) {
      EXPECT_EQ(lost_folder, 0);
    }
    if (!(way == Way::RewrittenInPlace && ours == Kind::File)) {
      EXPECT_EQ(lost_rewrite, 0);
    }
  }
}

}  // namespace

#endif
