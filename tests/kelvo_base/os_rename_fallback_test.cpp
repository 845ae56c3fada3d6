// The rename without replacement on volumes that refuse the no-replace flag (FUSE exFAT and
// FAT, NFS, 9p): the form that runs there still never replaces. Linux only: Windows renames
// without replacing by itself.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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

// The check-then-rename form has a window between the check and the rename. What another
// program puts at the name in that window is kept where it has contents: a folder is moved
// onto nothing but an empty folder, and never onto a folder with files, a file or a link.
TEST(RenameFallback, AFolderNeverLandsOnContentsThatAppearAfterTheCheck) {
  for (Occupant occupant : {Occupant::File, Occupant::Folder, Occupant::Link}) {
    SCOPED_TRACE(kelvo_test::occupant_name(occupant));
    kelvo_test::TempDir dir;
    make_source(Source::Folder, dir / "from");
    RenameSeam seam(RenameSeam::Flag::Refused, true,
                    [&](os::RenameSyscall call, const fs::path&, const fs::path& to) {
                      if (call == os::RenameSyscall::Plain) kelvo_test::plant(occupant, to);
                    });
    const auto moved = os::rename_noreplace(dir / "from", dir / "to");
    ASSERT_FALSE(moved.has_value());
    EXPECT_TRUE(is_source(Source::Folder, dir / "from"));
    EXPECT_TRUE(kelvo_test::planted_unchanged(occupant, dir / "to"));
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
