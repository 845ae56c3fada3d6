// The rename without replacement on volumes that refuse the no-replace flag (FUSE exFAT and
// FAT, NFS, 9p): the form that runs there still never replaces. Linux only: Windows renames
// without replacing by itself.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/flush_calls.hpp"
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
// The form that ran is seen in the system calls: a file is linked where links exist; where
// they do not, a regular file is copied into a new file at the name (its source then removed)
// and never renamed, while a folder or a link is renamed onto a reservation.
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
        const bool filled = source == Source::File && volume.links_refused;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), os::RenameSyscall::NoReplace);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), os::RenameSyscall::Link), source == Source::Folder ? 0 : 1);
        // The plain rename runs only where the name was seen free and no link could claim it,
        // and never for a regular file.
        const bool plain = !linked && !filled && occupant == Occupant::None;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), os::RenameSyscall::Plain), plain ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), os::RenameSyscall::Reserve), source == Source::Folder ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), os::RenameSyscall::Mark),
                  source == Source::Folder && occupant == Occupant::None ? 1 : 0);
        // The filled file's source, or the reserved folder's mark, goes once the name is ours.
        const bool unlinked = (filled || source == Source::Folder) && occupant == Occupant::None;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), os::RenameSyscall::Unlink), unlinked ? 1 : 0);
      }
    }
  }
}

// Where neither the flag nor a second name exists, a regular file is copied into a new file
// made exclusively at the name, and a folder or link is renamed onto a reservation (a new
// folder, marked; an exclusively created file). What another program does at the name at each
// step is kept: its file renamed over the copy, or its bytes written into the copy through the
// name, before the source goes (the source stays) or as it goes (the source comes back with its
// bytes); its empty folder renamed onto the folder reservation before the mark is in; a file or
// folder put inside a reserved folder (the rename refuses a folder with contents); bytes written
// into a reserved file a link moves onto (the source goes back, the bytes come back at the
// name). Each ends as a taken name, the source where it was, whole.
TEST(RenameFallback, WhatAnotherProgramPutsAtTheNameIsKept) {
  // Right before or after a call of the move; or at the flush of the copy, before the move
  // looks at the name again.
  enum class When { Before, After, AtFlush };
  struct Case {
    const char* name;
    Source source;
    os::RenameSyscall call;  // the call at which the other program acts
    When when;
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
  const auto holds_their_bytes = [](const fs::path& to) {
    if (!fs::is_regular_file(fs::symlink_status(to)) || kelvo_test::read_file(to) != "their bytes")
      return ::testing::AssertionFailure() << to << " does not hold their bytes";
    return ::testing::AssertionSuccess();
  };
  // Their own file, written beside the name and renamed over it.
  const auto rename_theirs_over = [](const fs::path& to) {
    kelvo_test::write_file(to.parent_path() / "their.tmp", "their bytes");
    fs::rename(to.parent_path() / "their.tmp", to);
  };
  // Their own empty folder, made beside the name and renamed onto it.
  const auto rename_their_folder_onto = [](const fs::path& to) {
    fs::create_directory(to.parent_path() / "their-folder");
    kelvo_test::write_file(to.parent_path() / "their-folder.id",
                           std::to_string(os::identity_nofollow(to.parent_path() / "their-folder")->index));
    fs::rename(to.parent_path() / "their-folder", to);
  };
  const auto is_their_folder = [](const fs::path& to) {
    std::error_code ec;
    const auto identity = os::identity_nofollow(to);
    if (!fs::is_directory(fs::symlink_status(to)) || !fs::is_empty(to, ec) || !identity ||
        std::to_string(identity->index) != kelvo_test::read_file(to.parent_path() / "their-folder.id"))
      return ::testing::AssertionFailure() << to << " is no longer their empty folder";
    return ::testing::AssertionSuccess();
  };
  using Call = os::RenameSyscall;
  const std::vector<Case> cases = {
      {"a file renamed over the copy once it is filled", Source::File, Call::Unlink, When::AtFlush,
       rename_theirs_over, holds_their_bytes},
      {"a file renamed over the copy before the source goes", Source::File, Call::Unlink, When::Before,
       rename_theirs_over, holds_their_bytes},
      {"a file renamed over the copy as the source goes", Source::File, Call::Unlink, When::After, rename_theirs_over,
       holds_their_bytes},
      {"bytes written into the copy once it is filled", Source::File, Call::Unlink, When::AtFlush,
       [](const fs::path& to) { kelvo_test::write_file(to, "their bytes"); }, holds_their_bytes},
      {"bytes written into the copy before the source goes", Source::File, Call::Unlink, When::Before,
       [](const fs::path& to) { kelvo_test::write_file(to, "their bytes"); }, holds_their_bytes},
      {"bytes written into the copy as the source goes", Source::File, Call::Unlink, When::After,
       [](const fs::path& to) { kelvo_test::write_file(to, "their bytes"); }, holds_their_bytes},
      {"an empty folder renamed onto the reservation before it is marked", Source::Folder, Call::Mark, When::Before,
       rename_their_folder_onto, is_their_folder},
      {"a file put into the reserved folder", Source::Folder, Call::Plain, When::Before,
       [](const fs::path& to) { kelvo_test::write_file(to / "theirs", "their bytes"); },
       [&](const fs::path& to) { return holds_only(to, "theirs"); }},
      {"a folder made in the reserved folder", Source::Folder, Call::Plain, When::Before,
       [](const fs::path& to) { fs::create_directory(to / "theirs"); },
       [&](const fs::path& to) { return holds_only(to, "theirs"); }},
      {"bytes written into the reservation a link moves onto", Source::Link, Call::Plain, When::Before,
       [](const fs::path& to) { kelvo_test::write_file(to, "their bytes"); }, holds_their_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    make_source(c.source, dir / "from");
    const auto source_identity = os::identity_nofollow(dir / "from");
    bool done = false;
    // Once, at the first such call of the move: not at the one that takes the source back.
    const auto act = [&](When when) {
      return [&, when](Call call, const fs::path&, const fs::path&) {
        if (done || call != c.call || when != c.when) return;
        done = true;
        // The name holds this system's object, as it made it, when the other program acts.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "to")));
        c.meddle(dir / "to");
      };
    };
    const auto moved = [&] {
      RenameSeam seam(RenameSeam::Flag::Refused, true, act(When::Before), act(When::After));
      kelvo_test::FlushCalls flushes([&](const kelvo_test::FlushCall& flush) {
        if (flush.call == os::FlushSyscall::File) act(When::AtFlush)(c.call, {}, {});
      });
      return os::rename_noreplace(dir / "from", dir / "to");
    }();
    EXPECT_TRUE(done);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().klass, os::IoClass::AlreadyExists) << moved.error().text;
    EXPECT_TRUE(is_source(c.source, dir / "from"));
    EXPECT_TRUE(c.kept(dir / "to"));
    // A source that never left keeps its identity; one that went (the other program acted as
    // its removal came) comes back with its bytes.
    if (c.call != Call::Unlink || c.when == When::AtFlush) {
      const auto now = os::identity_nofollow(dir / "from");
      EXPECT_TRUE(now && source_identity && *now == *source_identity) << "the source was made anew";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "their.tmp")));
  }
}

// The mark keeps a reserved folder from being replaced: another program's empty folder renamed
// onto the name while the mark is in is refused by the system, and the move goes on.
TEST(RenameFallback, AMarkedReservationRefusesAFolderRenamedOntoIt) {
  kelvo_test::TempDir dir;
  make_source(Source::Folder, dir / "from");
  fs::create_directory(dir / "theirs");
  std::error_code refused;
  bool tried = false;
  {
    RenameSeam seam(RenameSeam::Flag::Refused, true,
                    [&](os::RenameSyscall call, const fs::path&, const fs::path& to) {
                      if (call != os::RenameSyscall::Unlink || tried) return;
                      tried = true;
                      fs::rename(dir / "theirs", to.parent_path(), refused);
                    });
    const auto moved = os::rename_noreplace(dir / "from", dir / "to");
    ASSERT_TRUE(moved.has_value()) << moved.error().text;
  }
  EXPECT_TRUE(tried);
  EXPECT_TRUE(refused) << "their empty folder replaced the reservation";
  EXPECT_TRUE(fs::is_directory(dir / "theirs"));
  EXPECT_TRUE(is_source(Source::Folder, dir / "to"));
  EXPECT_FALSE(fs::exists(dir / "to" / ".ostrelin-kelvo-reserved"));
}

// The copy made where a file cannot be renamed without replacing is the source as it was: its
// bytes, its permissions and its last-write time; the source is gone.
TEST(RenameFallback, AFilledCopyKeepsTheSourcesBytesPermissionsAndTime) {
  kelvo_test::TempDir dir;
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  kelvo_test::write_file(dir / "from", bytes);
  fs::permissions(dir / "from", fs::perms::owner_read | fs::perms::group_read);
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(dir / "from", written);
  {
    RenameSeam seam(RenameSeam::Flag::Refused, true);
    const auto moved = os::rename_noreplace(dir / "from", dir / "to");
    ASSERT_TRUE(moved.has_value()) << moved.error().text;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "from")));
  EXPECT_EQ(kelvo_test::read_file(dir / "to"), bytes);
  EXPECT_EQ(fs::status(dir / "to").permissions(), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(fs::last_write_time(dir / "to"), written);
}

// While a file is copied into its new name, another program saves its own file at the
// source's name (written beside it and renamed over it, as editors save): the move removes the
// source by its name only while that name still holds the file it copied, so their file stays,
// and the copy of what they replaced goes from the new name. Their file comes at each step of
// the copy: once it is created, between two of its parts, and once it is flushed.
std::function<void(std::string_view)> g_at_point;

TEST(RenameFallback, AFileSavedOverTheSourceWhileItIsCopiedIsKept) {
  for (const char* step : {"created", "part", "flushed"}) {
    SCOPED_TRACE(step);
    kelvo_test::TempDir dir;
    kelvo_test::write_file(dir / "from", "moved bytes, in more than one part");
    bool saved = false;
    const auto save_theirs = [&] {
      if (saved) return;
      saved = true;
      kelvo_test::write_file(dir / "their.tmp", "their bytes");
      fs::rename(dir / "their.tmp", dir / "from");
    };
    const auto moved = [&] {
      RenameSeam seam(RenameSeam::Flag::Refused, true);
      os::set_fill_chunk(8);
      g_at_point = [&](std::string_view point) {
        if (point == std::string("rename.fill-") + step) save_theirs();
      };
      kelvo_base::kill_point::set_hook([](std::string_view point) { g_at_point(point); });
      auto result = os::rename_noreplace(dir / "from", dir / "to");
      kelvo_base::kill_point::set_hook(nullptr);
      g_at_point = {};
      os::set_fill_chunk(0);
      return result;
    }();
    EXPECT_TRUE(saved);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(kelvo_test::read_file(dir / "from"), "their bytes");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to")));
  }
}

// Another program rewrites the name (opens it, truncating, and writes) while the copy is made
// there: right after its creation, or between two of its parts. The copy's bytes are appended,
// so theirs are never written over; the part that landed after theirs is taken back, and the
// move is refused with its source whole.
TEST(RenameFallback, ARewriteByTheNameWhileTheCopyIsMadeIsNeverWrittenOver) {
  for (const char* step : {"created", "part"}) {
    SCOPED_TRACE(step);
    kelvo_test::TempDir dir;
    kelvo_test::write_file(dir / "from", "moved bytes, in more than one part");
    bool rewritten = false;
    const auto moved = [&] {
      RenameSeam seam(RenameSeam::Flag::Refused, true);
      os::set_fill_chunk(8);
      g_at_point = [&](std::string_view point) {
        if (rewritten || point != std::string("rename.fill-") + step) return;
        rewritten = true;
        kelvo_test::write_file(dir / "to", "their bytes");
      };
      kelvo_base::kill_point::set_hook([](std::string_view point) { g_at_point(point); });
      auto result = os::rename_noreplace(dir / "from", dir / "to");
      kelvo_base::kill_point::set_hook(nullptr);
      g_at_point = {};
      os::set_fill_chunk(0);
      return result;
    }();
    EXPECT_TRUE(rewritten);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().klass, os::IoClass::AlreadyExists) << moved.error().text;
    EXPECT_EQ(kelvo_test::read_file(dir / "to"), "their bytes");
    EXPECT_EQ(kelvo_test::read_file(dir / "from"), "moved bytes, in more than one part");
  }
}

// A failed rename onto the reservation, or a failed removal of a copied file's source, takes
// what was made at the name away again: the name is as free as it was, and the source where it was.
TEST(RenameFallback, AFailedRenameTakesItsReservationBack) {
  for (Source source : {Source::File, Source::Folder}) {
    SCOPED_TRACE(source_name(source));
    kelvo_test::TempDir dir;
    make_source(source, dir / "from");
    RenameSeam seam(RenameSeam::Flag::Refused, true, [&](os::RenameSyscall call, const fs::path& from, const fs::path& to) {
      // The source is taken away at that moment: the rename, or the source's removal once it
      // is copied, fails as not found.
      if (call == os::RenameSyscall::Plain) fs::rename(from, dir / "elsewhere");
      if (call == os::RenameSyscall::Unlink && to == dir / "from") fs::rename(to, dir / "elsewhere");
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
