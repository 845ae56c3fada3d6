// The rename without replacement on volumes that refuse the no-replace flag (FUSE exFAT and
// FAT, NFS, 9p): the form that runs there still never replaces. Linux only: Windows renames
// without replacing by itself.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "support/rename_seam.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace os = kelvo_base::os;
namespace fs = std::filesystem;
using kelvo_test::Occupant;
using kelvo_test::RenameSeam;

enum class Source { File, Folder, Link };

const char* source_name(Source s) { return s == Source::File ? "file" : s == Source::Folder ? "folder" : "link"; }

void make_source(Source kind, const fs::path& at) {
  switch (kind) {
    case Source::File:
      kelvo_test::write_file(at, "moved bytes");
      return;
    case Source::Folder:
      fs::create_directories(at / "sub");
      kelvo_test::write_file(at / "sub" / "f", "moved bytes");
      return;
    case Source::Link:
      fs::create_symlink("somewhere-else", at);
      return;
  }
}

// Whether `at` holds the source as make_source made it.
bool is_source(Source kind, const fs::path& at) {
  std::error_code ec;
  const auto status = fs::symlink_status(at, ec);
  switch (kind) {
    case Source::File:
      return fs::is_regular_file(status) && kelvo_test::read_file(at) == "moved bytes";
    case Source::Folder:
      return fs::is_directory(status) && kelvo_test::read_file(at / "sub" / "f") == "moved bytes";
    case Source::Link:
      return fs::is_symlink(status) && fs::read_symlink(at, ec) == "somewhere-else";
  }
  return false;
}

// Every source kind against every occupant of the name, on a volume without the flag and on
// one without the flag or hard links (and on a kernel without the call): a free name takes the
// source whole, a taken one refuses with "already exists" and both sides stay as they were.
// The form that ran is seen in the system calls: a file is linked where links exist and never
// goes through the check-then-rename form there.
TEST(RenameFallback, NeverReplacesWhereTheFlagIsRefused) {
  struct Volume {
    RenameSeam::Flag flag;
    bool links_refused;
    const char* name;
  };
  const Volume volumes[] = {{RenameSeam::Flag::Refused, false, "flag refused (NFS, 9p)"},
                            {RenameSeam::Flag::Refused, true, "flag and hard links refused (exFAT, FAT)"},
                            {RenameSeam::Flag::Missing, false, "no renameat2"}};
  for (const Volume& volume : volumes) {
    for (Source source : {Source::File, Source::Folder, Source::Link}) {
      for (Occupant occupant : kelvo_test::kOccupants) {
        SCOPED_TRACE(std::string(volume.name) + ", " + source_name(source) + " onto " +
                     kelvo_test::occupant_name(occupant));
        kelvo_test::TempDir dir;
        make_source(source, dir / "from");
        kelvo_test::plant(occupant, dir / "to");
        std::vector<os::RenameSyscall> calls;
        RenameSeam seam(volume.flag, volume.links_refused,
                        [&](os::RenameSyscall call, const fs::path&, const fs::path&) { calls.push_back(call); });
        const auto moved = os::rename_noreplace(dir / "from", dir / "to");
        if (occupant == Occupant::None) {
          ASSERT_TRUE(moved.has_value()) << moved.error().text;
          EXPECT_TRUE(is_source(source, dir / "to"));
          EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "from")));
        } else {
          ASSERT_FALSE(moved.has_value());
          EXPECT_EQ(moved.error().klass, os::IoClass::AlreadyExists) << moved.error().text;
          EXPECT_TRUE(is_source(source, dir / "from"));
          EXPECT_TRUE(kelvo_test::planted_unchanged(occupant, dir / "to"));
        }
        const bool linked = source != Source::Folder && !volume.links_refused;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), os::RenameSyscall::NoReplace);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), os::RenameSyscall::Link), source == Source::Folder ? 0 : 1);
        // The plain rename runs only where the name was seen free and no link could claim it.
        const bool plain = !linked && occupant == Occupant::None;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), os::RenameSyscall::Plain), plain ? 1 : 0);
      }
    }
  }
}

// Where neither the flag nor a second name exists, the name is reserved first (an exclusive
// creation of a file, a new folder) and the source renamed onto the reservation. What another
// program does to the reservation right before that rename is kept: a file or folder put
// inside a reserved folder (the rename refuses a folder with contents), bytes written into a
// reserved file through its name (the source goes back, the bytes come back at the name). Both
// end as a taken name, the source where it was.
TEST(RenameFallback, WhatAnotherProgramPutsIntoTheReservationIsKept) {
  struct Case {
    const char* name;
    Source source;
    std::function<void(const fs::path& to)> meddle;
    std::function<::testing::AssertionResult(const fs::path& to)> kept;
  };
  const auto holds_only = [](const fs::path& folder, const std::string& name) {
    std::error_code ec;
    std::size_t entries = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++entries;
    if (entries != 1 || !fs::exists(fs::symlink_status(folder / name)))
      return ::testing::AssertionFailure() << folder << " no longer holds only " << name;
    return ::testing::AssertionSuccess();
  };
  const std::vector<Case> cases = {
      {"a file put into the reserved folder", Source::Folder,
       [](const fs::path& to) { kelvo_test::write_file(to / "theirs", "their bytes"); },
       [&](const fs::path& to) { return holds_only(to, "theirs"); }},
      {"a folder made in the reserved folder", Source::Folder,
       [](const fs::path& to) { fs::create_directory(to / "theirs"); },
       [&](const fs::path& to) { return holds_only(to, "theirs"); }},
      {"bytes written into the reserved file", Source::File,
       [](const fs::path& to) { kelvo_test::write_file(to, "their bytes"); },
       [](const fs::path& to) {
         if (!fs::is_regular_file(fs::symlink_status(to)) || kelvo_test::read_file(to) != "their bytes")
           return ::testing::AssertionFailure() << to << " does not hold their bytes";
         return ::testing::AssertionSuccess();
       }},
      {"bytes written into the reservation a link moves onto", Source::Link,
       [](const fs::path& to) { kelvo_test::write_file(to, "their bytes"); },
       [](const fs::path& to) {
         if (!fs::is_regular_file(fs::symlink_status(to)) || kelvo_test::read_file(to) != "their bytes")
           return ::testing::AssertionFailure() << to << " does not hold their bytes";
         return ::testing::AssertionSuccess();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    make_source(c.source, dir / "from");
    std::vector<os::RenameSyscall> calls;
    RenameSeam seam(RenameSeam::Flag::Refused, true, [&](os::RenameSyscall call, const fs::path&, const fs::path& to) {
      calls.push_back(call);
      // Only the rename onto the reservation, once: not the one that takes the source back.
      if (call == os::RenameSyscall::Plain && to == dir / "to" &&
          std::count(calls.begin(), calls.end(), os::RenameSyscall::Plain) == 1) {
        // The reservation is there, as this system made it, when the rename comes.
        EXPECT_TRUE(fs::exists(fs::symlink_status(to)));
        c.meddle(to);
      }
    });
    const auto moved = os::rename_noreplace(dir / "from", dir / "to");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().klass, os::IoClass::AlreadyExists) << moved.error().text;
    EXPECT_TRUE(is_source(c.source, dir / "from"));
    EXPECT_TRUE(c.kept(dir / "to"));
  }
}

// A failed rename onto the reservation takes the reservation away again: the name is as free
// as it was, and the source where it was.
TEST(RenameFallback, AFailedRenameTakesItsReservationBack) {
  for (Source source : {Source::File, Source::Folder}) {
    SCOPED_TRACE(source_name(source));
    kelvo_test::TempDir dir;
    make_source(source, dir / "from");
    RenameSeam seam(RenameSeam::Flag::Refused, true, [&](os::RenameSyscall call, const fs::path& from, const fs::path&) {
      // The source is taken away at that moment: the rename fails as not found.
      if (call == os::RenameSyscall::Plain) fs::rename(from, dir / "elsewhere");
    });
    const auto moved = os::rename_noreplace(dir / "from", dir / "to");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().klass, os::IoClass::NotFound) << moved.error().text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to")));
    EXPECT_TRUE(is_source(source, dir / "elsewhere"));
  }
}

// Only the two answers that mean "no such flag here" lead to the other form; any other
// failure is the move's own and is returned as it came.
TEST(RenameFallback, OtherFailuresOfTheFlaggedRenameAreReturnedAsTheyAre) {
  kelvo_test::TempDir dir;
  {
    std::vector<os::RenameSyscall> calls;
    RenameSeam seam(RenameSeam::Flag::Native, false,
                    [&](os::RenameSyscall call, const fs::path&, const fs::path&) { calls.push_back(call); });
    const auto missing = os::rename_noreplace(dir / "absent", dir / "to");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().klass, os::IoClass::NotFound);
    EXPECT_EQ(calls, std::vector<os::RenameSyscall>{os::RenameSyscall::NoReplace});
  }

  // A folder moved into itself is refused by both forms alike.
  make_source(Source::Folder, dir / "from");
  RenameSeam refused(RenameSeam::Flag::Refused);
  const auto inside = os::rename_noreplace(dir / "from", dir / "from" / "sub" / "deeper");
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().code, EINVAL) << inside.error().text;
  EXPECT_TRUE(is_source(Source::Folder, dir / "from"));
}

}  // namespace

#endif
