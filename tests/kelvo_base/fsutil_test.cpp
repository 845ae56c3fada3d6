#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "support/child_process.hpp"
#include "support/exfat_volume.hpp"
#include "support/flush_calls.hpp"
#include "support/links.hpp"
#include "support/paired_runs.hpp"
#include "support/remove_all.hpp"
#include "support/rename_seam.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

namespace fsutil = kelvo_base::fsutil;
namespace os = kelvo_base::os;
namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using os::OsError;

namespace {

const bool kWindows = os::host_family() == os::HostFamily::Windows;

const std::string kUnknownHolderAdvice =
    "Close Ostrelin and any program using the installation folder (an antivirus scan can hold new files "
    "briefly), then try again.";

std::string u8(const fs::path& p) { return os::path_to_utf8(p); }

// Records each pause instead of waiting, and runs an action at a chosen one.
struct Pauses {
  std::vector<int> taken;
  std::function<void(int)> at_pause;  // called with the 1-based number of the pause

  fsutil::Pause fn() {
    return [this](std::chrono::milliseconds d) {
      taken.push_back(static_cast<int>(d.count()));
      if (at_pause) at_pause(static_cast<int>(taken.size()));
    };
  }
};

// "." + 6 letters or digits + ".tmp"
bool is_temporary_name(const std::string& name) {
  if (name.size() != 11 || name.front() != '.' || name.substr(7) != ".tmp") return false;
  for (std::size_t i = 1; i < 7; ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The names in a folder that look like temporary siblings.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = u8(e.path().filename());
    if (is_temporary_name(name)) found.push_back(name);
  }
  return found;
}


// A file_holder fake (or a copy of it) holding `path` until its standard input ends.
kelvo_test::ChildProcess hold_file(const fs::path& path,
                                   const fs::path& program = kelvo_test::fake_program("file_holder")) {
  auto child = kelvo_test::ChildProcess::start(program, {"open", u8(path)});
  const std::string line = child.read_line();
  if (line != "ready") throw std::runtime_error("file_holder did not start: " + line);
  return child;
}

}  // namespace

TEST(AtomicWrite, CreatesTheFolderChainAndReplacesTheTarget) {
  kelvo_test::TempDir dir;
  const fs::path target = dir / "a" / "b" / "doc.json";
  ASSERT_TRUE(fsutil::atomic_write_bytes(target, std::string_view("one")).has_value());
  EXPECT_EQ(kelvo_test::read_file(target), "one");
  const std::vector<std::uint8_t> two = {'t', 'w', 'o', '\n'};
  ASSERT_TRUE(fsutil::atomic_write_bytes(target, two).has_value());
  EXPECT_EQ(kelvo_test::read_file(target), "two\n");
  EXPECT_TRUE(temporaries(target.parent_path()).empty());
}

TEST(AtomicWrite, FolderThatCannotBeCreated) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "file", "not a folder");
  const fs::path folder = dir / "file" / "sub";
  auto r = fsutil::atomic_write_bytes(folder / "doc.json", std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "Cannot create " + u8(folder) + ": ";
  EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  EXPECT_GT(r.error().message.size(), prefix.size());
  EXPECT_TRUE(r.error().paths.empty());
  EXPECT_EQ(kelvo_test::read_file(dir / "file"), "not a folder");
}

TEST(AtomicWrite, DroppedSiblingLeavesTheOldFileAndNoTemporary) {
  kelvo_test::TempDir dir;
  const fs::path target = dir / "doc.json";
  kelvo_test::write_file(target, "old");
  {
    auto temp = fsutil::TempSibling::create_in(dir.path());
    ASSERT_TRUE(temp.has_value()) << temp.error().text;
    ASSERT_TRUE(temp->write_all("half of the new").has_value());
    EXPECT_EQ(temporaries(dir.path()).size(), 1u);
    // The job is cancelled here: the sibling is dropped without being persisted.
  }
  EXPECT_EQ(kelvo_test::read_file(target), "old");
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// What a reader finds after a power loss is only what reached the disk: the written file is
// flushed by itself, seen where the flush reaches the system, while the target still holds the
// old file (or none), so that the rename never publishes bytes that are not on the disk.
TEST(AtomicWrite, TheWrittenFileIsFlushedBeforeTheRenamePublishesIt) {
  kelvo_test::TempDir dir;
  struct Case {
    const char* label;
    fs::path target;
    const char* before;  // nullptr: no file there yet
  };
  const Case cases[] = {{"a new file in a new folder", dir / "new" / "doc.json", nullptr},
                        {"a file replaced", dir / "doc.json", "old"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.before != nullptr) kelvo_test::write_file(c.target, c.before);
    kelvo_test::PublishedFlushes flushes({c.target});
    ASSERT_TRUE(fsutil::atomic_write_bytes(c.target, std::string_view("new bytes")).has_value());
    flushes.stop();
    EXPECT_EQ(kelvo_test::read_file(c.target), "new bytes");
    EXPECT_EQ(flushes.unflushed(c.target), "");
  }
}

#ifndef _WIN32
// A real write failure through the whole path: the file size limit makes write(2) fail with
// EFBIG part-way through the new content.
TEST(AtomicWrite, WriteFailureLeavesTheOldFileAndNoTemporary) {
  kelvo_test::TempDir dir;
  const fs::path target = dir / "doc.json";
  kelvo_test::write_file(target, "old");

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = fsutil::atomic_write_bytes(target, std::string(3 * 4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(r.has_value());
  const std::string& m = r.error().message;
  EXPECT_EQ(m.rfind("Cannot write " + u8(target) + ": ", 0), 0u) << m;
  // The temporary-file facility names its file and keeps no OS code.
  EXPECT_NE(m.find(" (os error " + std::to_string(EFBIG) + ") at path \"" + u8(dir.path()) + "/."), std::string::npos)
      << m;
  EXPECT_FALSE(r.error().os_code.has_value());
  EXPECT_TRUE(r.error().paths.empty());
  EXPECT_EQ(kelvo_test::read_file(target), "old");
  EXPECT_TRUE(temporaries(dir.path()).empty());
}
#endif

TEST(TempSibling, NameIsRandomAndTheFileIsDeletedUnlessReleased) {
  kelvo_test::TempDir dir;
  fs::path kept;
  {
    auto a = fsutil::TempSibling::create_in(dir.path());
    auto b = fsutil::TempSibling::create_in(dir.path());
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().parent_path(), dir.path());
    EXPECT_EQ(temporaries(dir.path()).size(), 2u);
    kept = b->path();
    b->close();
    b->release();
  }
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{u8(kept.filename())});

  auto relative = fsutil::TempSibling::create_in(".");
  ASSERT_TRUE(relative.has_value()) << relative.error().text;
  EXPECT_TRUE(relative->path().is_absolute());
}

TEST(TempSibling, ErrorNamesTheQuotedPathWithoutTheOsCode) {
  kelvo_test::TempDir dir;
  // Quotation marks and backslashes cannot be in Windows names, where the separators show the
  // escaping instead.
  const fs::path folder = dir / (kWindows ? "missing" : "mis\"sing\\dir");
  auto r = fsutil::TempSibling::create_in(folder);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().has_code());
  EXPECT_EQ(r.error().klass, os::IoClass::NotFound);
  std::string escaped;
  for (char c : u8(folder)) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  // "<OS text> (os error N) at path \"<folder>/.XXXXXX.tmp\"", the separator escaped on Windows.
  const std::string& text = r.error().text;
  const std::string head = ") at path \"" + escaped + (kWindows ? "\\\\" : "/");
  const auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.rfind(" (os error ", at), std::string::npos) << text;
  const std::string rest = text.substr(at + head.size());
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), '"') << text;
  EXPECT_TRUE(is_temporary_name(rest.substr(0, rest.size() - 1))) << text;

  auto e = kelvo_base::KelvoError::io("Cannot write in " + u8(folder), r.error());
  EXPECT_FALSE(e.os_code.has_value());
  EXPECT_EQ(e.reason, ErrorReason::NotFound);
}

TEST(ReplaceFile, ReadOnlyTargetIsReplacedWithoutAPause) {
  kelvo_test::TempDir dir;
  const fs::path target = dir / "doc.json";
  kelvo_test::write_file(target, "old");
  ASSERT_TRUE(os::set_readonly(target, true).has_value());
  Pauses pauses;
  ASSERT_TRUE(fsutil::atomic_write_bytes(target, std::string_view("new"), pauses.fn()).has_value());
  EXPECT_EQ(kelvo_test::read_file(target), "new");
  EXPECT_TRUE(pauses.taken.empty());
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(ReplaceFile, MissingSourceFailsAtOnce) {
  kelvo_test::TempDir dir;
  Pauses pauses;
  auto r = fsutil::replace_file(dir / "missing", dir / "target", pauses.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().klass, os::IoClass::NotFound);
  EXPECT_TRUE(pauses.taken.empty());
}

TEST(Remove, MissingOrReadOnlyFilesAndFolders) {
  kelvo_test::TempDir dir;
  Pauses pauses;
  EXPECT_TRUE(fsutil::remove(dir / "missing", true, pauses.fn()).has_value());
  EXPECT_TRUE(fsutil::remove(dir / "no-folder" / "missing", true, pauses.fn()).has_value());

  kelvo_test::write_file(dir / "ro", "x");
  ASSERT_TRUE(os::set_readonly(dir / "ro", true).has_value());
  EXPECT_TRUE(fsutil::remove(dir / "ro", false, pauses.fn()).has_value());
  EXPECT_FALSE(fs::exists(dir / "ro"));

  // A folder is not a file to delete.
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(fsutil::remove(dir / "folder", false, pauses.fn()).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_TRUE(pauses.taken.empty());
}

TEST(MakeOwnFolder, WhatElseStandsAtTheNameIsRemovedAsItselfAndNothingIsMadeThroughIt) {
  kelvo_test::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  kelvo_test::write_file(outside / "kept.txt", "the user's");
  const fs::path missing = dir / "missing";
  struct Case {
    std::string name;
    std::function<std::string(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) { return std::string(); }},
      {"a link to an outside folder", [&](const fs::path& p) { return kelvo_test::make_symlink(outside, p); }},
      {"a link to a missing path", [&](const fs::path& p) { return kelvo_test::make_symlink(missing, p); }},
      {"a file", [](const fs::path& p) { kelvo_test::write_file(p, "x"); return std::string(); }},
      {"a FIFO", [](const fs::path& p) { return kelvo_test::make_fifo(p); }},
      {"a device", [](const fs::path& p) { return kelvo_test::make_device(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / "state" / ".own";
    kelvo_test::remove_all(dir / "state");
    fs::create_directories(folder.parent_path());
    if (const std::string why = c.plant(folder); !why.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
      continue;
    }
    ASSERT_TRUE(fsutil::make_own_folder(folder).has_value());
    const auto status = fs::symlink_status(folder);
    EXPECT_TRUE(fs::is_directory(status) && !fs::is_symlink(status));
    EXPECT_TRUE(fs::is_empty(folder));
    kelvo_test::write_file(folder / "made.lock", "");
    EXPECT_FALSE(fs::exists(outside / "made.lock"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    EXPECT_EQ(kelvo_test::read_file(outside / "kept.txt"), "the user's");
  }
  // A folder of its own is kept with what it holds, and the parents are made.
  const fs::path nested = dir / "new" / "parents" / ".own";
  ASSERT_TRUE(fsutil::make_own_folder(nested).has_value());
  kelvo_test::write_file(nested / "journal.json", "{}");
  ASSERT_TRUE(fsutil::make_own_folder(nested).has_value());
  EXPECT_EQ(kelvo_test::read_file(nested / "journal.json"), "{}");
}

// Two runs started together over a link planted at an own folder's name, a few hundred times:
// each clears the name only of the link it saw, never of the folder the other run made there a
// moment later, so what each run then puts in the folder stays there, and nothing is made
// through the link. Every other round the run that comes second waits, link seen, until the
// first has made the folder and put its file in it.
TEST(MakeOwnFolder, TwoRunsOverAPlantedLinkKeepEachOthersFolder) {
  kelvo_test::TempDir dir;
  const fs::path outside = dir / "outside";
  const fs::path folder = dir / "state" / ".own";
  fs::create_directories(outside);
  fs::create_directories(folder.parent_path());
  if (const std::string why = kelvo_test::make_symlink(outside, dir / "probe"); !why.empty()) GTEST_SKIP() << why;
  bool put[2] = {false, false};
  const auto rounds = kelvo_test::run_paired(
      300,
      [&](int) {
        kelvo_test::remove_all(folder);
        put[0] = put[1] = false;
        ASSERT_EQ(kelvo_test::make_symlink(outside, folder), "");
      },
      [&](int run) -> std::shared_ptr<void> {
        if (!fsutil::make_own_folder(folder)) return nullptr;
        // A run whose folder was moved aside at this moment fails here; none loses what it put.
        if (!os::File::create_new(folder / ("run" + std::to_string(run)))) return nullptr;
        put[run] = true;
        return std::make_shared<int>(run);
      },
      [&](int round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto status = fs::symlink_status(folder);
        ASSERT_TRUE(fs::is_directory(status) && !fs::is_symlink(status));
        for (int run : {0, 1})
          if (put[run]) EXPECT_TRUE(fs::exists(folder / ("run" + std::to_string(run)))) << "run " << run;
        EXPECT_TRUE(fs::is_empty(outside));
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(folder.parent_path())) beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{".own"});
      });
  EXPECT_EQ(rounds.none_in, 0);
}

// Every name between a base and the folder made below it is the system's own: whatever stands at
// any one of them (a link wherever it leads, a file, a FIFO, a device) is removed as itself and
// the folder made, nothing is made through a link, and a folder already at a name is kept with
// what it holds. The base itself, which may be the user's or handed over, is followed.
TEST(MakeOwnFolders, EveryNameBelowTheBaseIsMadeAFolderOfItsOwn) {
  kelvo_test::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  kelvo_test::write_file(outside / "kept.txt", "the user's");
  kelvo_test::write_file(dir / "file.bin", "the user's file");
  const fs::path missing = dir / "missing";
  struct Kind {
    std::string name;
    std::function<std::string(const fs::path&)> plant;
  };
  const std::vector<Kind> kinds = {
      {"a link to an outside folder", [&](const fs::path& p) { return kelvo_test::make_symlink(outside, p); }},
      {"a link to a missing path", [&](const fs::path& p) { return kelvo_test::make_symlink(missing, p); }},
      {"a link to an outside file", [&](const fs::path& p) { return kelvo_test::make_symlink(dir / "file.bin", p); }},
      {"a file", [](const fs::path& p) { kelvo_test::write_file(p, "x"); return std::string(); }},
      {"a FIFO", [](const fs::path& p) { return kelvo_test::make_fifo(p); }},
      {"a device", [](const fs::path& p) { return kelvo_test::make_device(p); }},
  };
  // The base a link to a folder elsewhere, as a user's data folder may be.
  const fs::path base_target = dir / "base-target";
  fs::create_directories(base_target);
  const fs::path base = dir / "base";
  const bool base_linked = kelvo_test::make_symlink(base_target, base).empty();
  if (!base_linked) fs::create_directories(base);
  const std::vector<std::string> levels = {"cache", "digest", "modules"};
  const fs::path folder = base / "cache" / "digest" / "modules";
  const auto plain_folder = [](const fs::path& p) {
    const auto status = fs::symlink_status(p);
    return fs::is_directory(status) && !fs::is_symlink(status);
  };
  std::string skipped;
  for (std::size_t depth = 0; depth < levels.size(); ++depth) {
    for (const Kind& kind : kinds) {
      fs::path at = base;
      for (std::size_t i = 0; i <= depth; ++i) at /= levels[i];
      SCOPED_TRACE(os::path_to_utf8(at) + " as " + kind.name);
      kelvo_test::remove_all(base / "cache");
      fs::create_directories(at.parent_path());
      // A folder of its own above the planted name keeps what it holds.
      if (depth > 0) kelvo_test::write_file(at.parent_path() / "held.json", "{}");
      if (const std::string why = kind.plant(at); !why.empty()) {
        skipped = why;
        continue;
      }
      const auto made = fsutil::make_own_folders(base, folder);
      ASSERT_TRUE(made.has_value()) << made.error().text;
      fs::path level = base;
      for (const std::string& name : levels) {
        level /= name;
        EXPECT_TRUE(plain_folder(level)) << os::path_to_utf8(level);
      }
      if (depth > 0) EXPECT_EQ(kelvo_test::read_file(at.parent_path() / "held.json"), "{}");
      kelvo_test::write_file(folder / "made", "");
      EXPECT_EQ(kelvo_test::read_file(outside / "kept.txt"), "the user's");
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
      EXPECT_EQ(kelvo_test::read_file(dir / "file.bin"), "the user's file");
      EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    }
  }
  // The base is followed, not replaced.
  if (base_linked) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(base)));
    EXPECT_TRUE(plain_folder(base_target / "cache" / "digest" / "modules"));
  }
  // A folder that does not lie below the base is refused, and nothing is made.
  EXPECT_FALSE(fsutil::make_own_folders(base / "cache", dir / "elsewhere" / "x").has_value());
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  if (!skipped.empty()) std::cout << "[  SKIPPED ] some kinds: " << skipped << "\n";
}

#ifndef _WIN32
// A clearing whose object could not be put back (another run made the folder at the name after
// the look, and a third took the name while that folder was aside) fails and names where the
// displaced folder waits; it never answers that the folder is made while another run's folder,
// with what that run put in it, lies under an aside name.
TEST(MakeOwnFolder, AFolderDisplacedWhileTheNameWasClearedIsReported) {
  kelvo_test::TempDir dir;
  const fs::path name = dir / "state" / ".own";
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(name.parent_path());
  if (const std::string why = kelvo_test::make_symlink(outside, name); !why.empty()) GTEST_SKIP() << why;
  int calls = 0;
  kelvo_test::RenameSeam seam(kelvo_test::RenameSeam::Flag::Native, false,
                              [&](os::RenameSyscall, const fs::path&, const fs::path& to) {
                                ++calls;
                                if (to != name) {
                                  // Before the move aside: the link seen gives way to another
                                  // run's folder with its file.
                                  if (fs::is_symlink(fs::symlink_status(name))) {
                                    fs::remove(name);
                                    fs::create_directory(name);
                                    kelvo_test::write_file(name / "second", "kept");
                                  }
                                } else {
                                  // Before the put-back: a third run has made the name anew.
                                  fs::create_directory(name);
                                  kelvo_test::write_file(name / "third", "kept");
                                }
                              });
  const auto made = fsutil::make_own_folder(name);
  ASSERT_FALSE(made.has_value()) << "the displaced folder went unreported";
  EXPECT_GE(calls, 2);
  EXPECT_NE(made.error().text.find("the name was taken while it was cleared"), std::string::npos) << made.error().text;
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(name.parent_path()))
    if (entry.path() != name) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(made.error().text.find(os::path_to_utf8(aside[0])), std::string::npos) << made.error().text;
  EXPECT_EQ(kelvo_test::read_file(aside[0] / "second"), "kept");
  EXPECT_EQ(kelvo_test::read_file(name / "third"), "kept");
  EXPECT_TRUE(fs::is_empty(outside));
}
#endif

// Only the very object seen at a name is removed: what another process put there since the look
// is put back unchanged, and one that the process's own clearing cannot put back (the name was
// taken again meanwhile) waits aside, named in the answer, beside the newcomer.
TEST(RemoveSeen, OnlyTheObjectSeenIsRemoved) {
  // A removed object's number is given out again at once, often to the next object made in the
  // same folder: the kind of what was moved is what tells another run's object (a lock file, a
  // folder) from the link, file or FIFO that was seen, as the callers tell them.
  const fsutil::RemovableKind not_a_file = [](const fs::path& aside) {
    return !fs::is_regular_file(fs::symlink_status(aside));
  };
  const fsutil::RemovableKind not_a_folder = [](const fs::path& aside) {
    return !fs::is_directory(fs::symlink_status(aside));
  };
  kelvo_test::TempDir dir;
  const fs::path name = dir / "own";
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  if (const std::string why = kelvo_test::make_symlink(outside, dir / "probe"); !why.empty()) GTEST_SKIP() << why;
  const auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto seen_link = [&] {
    kelvo_test::remove_all(name);
    EXPECT_EQ(kelvo_test::make_symlink(outside, name), "");
    return *os::identity_nofollow(name);
  };

  {
    SCOPED_TRACE("the link seen is still there");
    const auto seen = seen_link();
    const auto cleared = fsutil::remove_seen(name, seen, not_a_file);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().text;
    EXPECT_EQ(cleared->outcome, fsutil::SeenAtName::Removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(listing(), (std::vector<std::string>{"outside", "probe"}));
  }
  {
    SCOPED_TRACE("a folder with files was made at the name after the look");
    const auto seen = seen_link();
    fs::remove(name);
    fs::create_directory(name);
    kelvo_test::write_file(name / "theirs", "kept");
    const auto cleared = fsutil::remove_seen(name, seen, not_a_folder);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().text;
    EXPECT_EQ(cleared->outcome, fsutil::SeenAtName::NotThere);
    EXPECT_EQ(kelvo_test::read_file(name / "theirs"), "kept");
    EXPECT_EQ(listing(), (std::vector<std::string>{"outside", "own", "probe"}));
  }
  {
    SCOPED_TRACE("the object seen, of a kind the caller keeps");
    kelvo_test::remove_all(name);
    fs::create_directory(name);
    const auto cleared = fsutil::remove_seen(name, *os::identity_nofollow(name), not_a_folder);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().text;
    EXPECT_EQ(cleared->outcome, fsutil::SeenAtName::NotThere);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(name)));
    EXPECT_EQ(listing(), (std::vector<std::string>{"outside", "own", "probe"}));
  }
  {
    SCOPED_TRACE("nothing at the name any more");
    const auto seen = seen_link();
    fs::remove(name);
    const auto cleared = fsutil::remove_seen(name, seen, not_a_file);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().text;
    EXPECT_EQ(cleared->outcome, fsutil::SeenAtName::NotThere);
    EXPECT_EQ(listing(), (std::vector<std::string>{"outside", "probe"}));
  }
#ifndef _WIN32
  {
    SCOPED_TRACE("a file made after the look, and another made while it was aside");
    const auto seen = seen_link();
    fs::remove(name);
    kelvo_test::write_file(name, "first");
    // When the clearing puts the first file back, the name is taken again.
    kelvo_test::RenameSeam seam(kelvo_test::RenameSeam::Flag::Native, false,
                                [&](os::RenameSyscall, const fs::path&, const fs::path& to) {
                                  if (to == name) kelvo_test::write_file(name, "second");
                                });
    const auto cleared = fsutil::remove_seen(name, seen, not_a_file);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().text;
    EXPECT_EQ(cleared->outcome, fsutil::SeenAtName::Displaced);
    EXPECT_EQ(kelvo_test::read_file(name), "second");
    EXPECT_EQ(kelvo_test::read_file(cleared->aside), "first");
    EXPECT_EQ(cleared->aside.parent_path(), dir.path());
    EXPECT_TRUE(cleared->aside.filename().string().starts_with(".own."));
  }
#endif
}

#ifndef _WIN32
// Where a volume hands out file numbers anew, a rename may give the object seen another number
// (Windows does so on FAT and exFAT): the number read after the move does not disprove it, and a
// file planted at a folder's name is still removed; where numbers last, another number is
// another object, put back unchanged.
TEST(RemoveSeen, WhereFileNumbersDoNotLastTheKindAloneTells) {
  const fsutil::RemovableKind not_a_folder = [](const fs::path& aside) {
    return !fs::is_directory(fs::symlink_status(aside));
  };
  kelvo_test::TempDir dir;
  std::optional<kelvo_test::ExfatVolume> volume;
  if (kelvo_test::ExfatVolume::unavailable().empty()) volume.emplace(dir.path());
  struct Row {
    const char* volume;
    fs::path folder;
    fsutil::SeenAtName outcome;
  };
  std::vector<Row> rows{{"numbers last", dir.path(), fsutil::SeenAtName::NotThere}};
  if (volume && volume->mounted()) rows.push_back({"exFAT", volume->root(), fsutil::SeenAtName::Removed});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.volume);
    const fs::path name = row.folder / "own";
    kelvo_test::write_file(name, "planted");
    os::FileIdentity seen = *os::identity_nofollow(name);
    seen.index += 1;  // the number a rename would have given it
    const auto cleared = fsutil::remove_seen(name, seen, not_a_folder);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().text;
    EXPECT_EQ(cleared->outcome, row.outcome);
    EXPECT_EQ(fs::exists(fs::symlink_status(name)), row.outcome == fsutil::SeenAtName::NotThere);
  }
  if (!volume) GTEST_SKIP() << "only the volume whose numbers last: " << kelvo_test::ExfatVolume::unavailable();
}
#endif

TEST(ClearReadonly, OnlyAPlainReadOnlyFile) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "writable", "x");
  EXPECT_FALSE(fsutil::clear_readonly(dir / "writable"));
  EXPECT_FALSE(os::attributes_nofollow(dir / "writable")->readonly);
  EXPECT_FALSE(fsutil::clear_readonly(dir / "missing"));

  fs::create_directory(dir / "folder");
  ASSERT_TRUE(os::set_readonly(dir / "folder", true).has_value());
  const bool marked = os::attributes_nofollow(dir / "folder")->readonly;
  // Wine accepts the attribute on a folder but does not keep it.
  if (!marked) {
    EXPECT_TRUE(kelvo_test::running_under_wine()) << "a folder could not be marked read-only";
  }
  EXPECT_FALSE(fsutil::clear_readonly(dir / "folder"));
  EXPECT_EQ(os::attributes_nofollow(dir / "folder")->readonly, marked);
  ASSERT_TRUE(os::set_readonly(dir / "folder", false).has_value());

  kelvo_test::write_file(dir / "ro", "x");
  ASSERT_TRUE(os::set_readonly(dir / "ro", true).has_value());
  EXPECT_TRUE(fsutil::clear_readonly(dir / "ro"));
  EXPECT_FALSE(os::attributes_nofollow(dir / "ro")->readonly);

  // A link is never changed, nor what it points to.
  kelvo_test::write_file(dir / "target", "x");
  ASSERT_TRUE(os::set_readonly(dir / "target", true).has_value());
  const std::string why = kelvo_test::make_symlink(dir / "target", dir / "link");
  if (!why.empty()) GTEST_SKIP() << "symbolic links cannot be made here: " << why;
  if (kWindows) (void)os::set_readonly(dir / "link", true);
  EXPECT_FALSE(fsutil::clear_readonly(dir / "link"));
  EXPECT_TRUE(os::attributes_nofollow(dir / "target")->readonly);
}

TEST(FileError, Wording) {
  const fs::path p = kWindows ? fs::path("C:\\Games\\Ostrelin\\data.bin") : fs::path("/games/ostrelin/data.bin");
  const std::string ps = u8(p);
  const std::vector<std::string> two = {"Editor.exe (process 10)", "Scanner (process 20)"};
  struct Case {
    const char* name;
    OsError error;
    std::vector<std::string> holders;
    std::string message;  // empty: the plain I/O form
    ErrorKind kind;
    std::optional<ErrorReason> reason;
  };
  const Case cases[] = {
      {"two holders named", OsError::windows(32), two,
       "Cannot remove " + ps + ": the file is in use by Editor.exe (process 10), Scanner (process 20) (os error 32). "
       "Close it, then try again.",
       ErrorKind::PermissionDenied, ErrorReason::VerifiedFileHolder},
      {"holders unknown", OsError::windows(32), {},
       "Cannot remove " + ps + ": the file is read-only or in use by another program (os error 32). " +
           kUnknownHolderAdvice,
       ErrorKind::PermissionDenied, ErrorReason::FileLocked},
      {"access denied, holders unknown", OsError::windows(5), {},
       "Cannot remove " + ps + ": the file is read-only or in use by another program (os error 5). " +
           kUnknownHolderAdvice,
       ErrorKind::PermissionDenied, ErrorReason::AccessDenied},
      {"busy on POSIX", OsError::from_errno(EBUSY), {},
       "Cannot remove " + ps + ": the file is read-only or in use by another program (os error " +
           std::to_string(EBUSY) + "). " + kUnknownHolderAdvice,
       ErrorKind::PermissionDenied, ErrorReason::FileLocked},
      {"not found", OsError::windows(2), {}, "", ErrorKind::InvalidInput, ErrorReason::NotFound},
      {"a POSIX permission error is not a held file", OsError::from_errno(EACCES), two, "",
       ErrorKind::PermissionDenied, ErrorReason::AccessDenied},
      {"class only, no code", OsError::custom(os::IoClass::UnexpectedEof, "unexpected end of file"), {}, "",
       ErrorKind::InvalidInput, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto e = fsutil::file_error("Cannot remove", p, c.error, c.holders);
    const std::string expected = c.message.empty() ? "Cannot remove " + ps + ": " + c.error.text : c.message;
    EXPECT_EQ(e.message, expected) << c.name;
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.reason, c.reason) << c.name;
    EXPECT_EQ(e.os_code, c.error.has_code() ? std::optional<std::int32_t>(c.error.code) : std::nullopt) << c.name;
    ASSERT_EQ(e.paths.size(), 1u) << c.name;
    EXPECT_EQ(e.paths[0], p) << c.name;
  }
}

// Windows refuses to replace or delete a file another program holds without sharing; POSIX
// does not, so there the write goes through at once.
TEST(HeldFile, ReplacedOnceTheHolderLetsGo) {
  kelvo_test::TempDir dir;
  const fs::path target = dir / "doc.json";
  kelvo_test::write_file(target, "old");
  auto holder = hold_file(target);
  Pauses pauses;
  // The holder lets go during the fourth pause (200 ms), as one holding it ~300 ms would.
  pauses.at_pause = [&](int n) {
    if (n == 4) {
      holder.close_stdin();
      holder.wait();
    }
  };
  auto r = fsutil::atomic_write_bytes(target, std::string_view("new"), pauses.fn());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(kelvo_test::read_file(target), "new");
  if (kWindows) {
    EXPECT_EQ(pauses.taken, (std::vector<int>{25, 50, 100, 200}));
  } else {
    EXPECT_TRUE(pauses.taken.empty());
  }
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(HeldFile, HeldThroughEveryPauseGivesCannotReplace) {
  if (!kWindows) GTEST_SKIP() << "a POSIX rename is not refused by an open file";
  kelvo_test::TempDir dir;
  const fs::path target = dir / "doc.json";
  kelvo_test::write_file(target, "old");
  auto holder = hold_file(target);
  Pauses pauses;
  auto r = fsutil::atomic_write_bytes(target, std::string_view("new"), pauses.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(pauses.taken, (std::vector<int>{25, 50, 100, 200, 400, 800}));
  const auto& e = r.error();
  EXPECT_EQ(e.kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(e.message.rfind("Cannot replace " + u8(target) + ": the file is ", 0), 0u) << e.message;
  ASSERT_EQ(e.paths.size(), 1u);
  EXPECT_EQ(e.paths[0], target);
  holder.close_stdin();
  holder.wait();
  EXPECT_EQ(kelvo_test::read_file(target), "old");
  EXPECT_TRUE(temporaries(dir.path()).empty());

  const std::string named = " (process " + std::to_string(holder.pid()) + ")";
  if (e.reason != ErrorReason::VerifiedFileHolder) {
    EXPECT_NE(e.message.find("the file is read-only or in use by another program (os error "), std::string::npos)
        << e.message;
    EXPECT_TRUE(e.reason == ErrorReason::FileLocked || e.reason == ErrorReason::AccessDenied);
    if (kelvo_test::running_under_wine())
      GTEST_SKIP() << "Wine's Restart Manager names no holders; the holder cannot be shown here";
    ADD_FAILURE() << "the Restart Manager did not name the holder: " << e.message;
  }
  EXPECT_NE(e.message.find(named + " (os error "), std::string::npos) << e.message;
}

TEST(HeldFile, RemoveWaitsOnlyWhenAskedTo) {
  if (!kWindows) GTEST_SKIP() << "a POSIX unlink is not refused by an open file";
  kelvo_test::TempDir dir;
  const fs::path target = dir / "doc.json";
  kelvo_test::write_file(target, "old");
  auto holder = hold_file(target);
  Pauses once;
  auto refused = fsutil::remove(target, false, once.fn());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(os::is_locked_failure(refused.error())) << refused.error().text;
  EXPECT_TRUE(once.taken.empty());

  Pauses pauses;
  pauses.at_pause = [&](int n) {
    if (n == 2) {
      holder.close_stdin();
      holder.wait();
    }
  };
  EXPECT_TRUE(fsutil::remove(target, true, pauses.fn()).has_value());
  EXPECT_EQ(pauses.taken, (std::vector<int>{25, 50}));
  EXPECT_FALSE(fs::exists(target));
}

// A running program's file cannot be opened for writing on Linux (ETXTBSY): a locked-file
// failure whose error names the program that runs it.
TEST(HeldFile, RunningProgramIsNamedInTheFileError) {
  if (kWindows) GTEST_SKIP() << "the executable-file-busy error is Linux's";
  kelvo_test::TempDir dir;
  const fs::path program = dir / "held-prog";
  fs::copy_file(kelvo_test::fake_program("file_holder"), program);
  fs::permissions(program, fs::perms::owner_all);
  kelvo_test::write_file(dir / "data", "x");
  auto child = hold_file(dir / "data", program);

  auto opened = os::File::create_truncate(program);
  ASSERT_FALSE(opened.has_value());
  ASSERT_EQ(opened.error().klass, os::IoClass::ExecutableFileBusy) << opened.error().text;

  const auto e = fsutil::file_error("Cannot write", program, opened.error());
  EXPECT_EQ(e.message, "Cannot write " + u8(program) + ": the file is in use by held-prog (process " +
                           std::to_string(child.pid()) + ") (os error " + std::to_string(opened.error().code) +
                           "). Close it, then try again.");
  EXPECT_EQ(e.reason, ErrorReason::VerifiedFileHolder);
  EXPECT_EQ(e.kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(e.os_code, opened.error().code);
}
