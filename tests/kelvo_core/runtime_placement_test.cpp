#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holders.hpp"
#include "kelvo_base/os/replace_seam.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "support/child_process.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"
#include "support/unanswered_reads.hpp"

namespace fs = std::filesystem;
namespace layout = kelvo_core::layout;
using kelvo_test::read_file;
using kelvo_test::TempDir;
using kelvo_test::write_file;

namespace {

const layout::ReleasePlatform& windows_row() { return layout::release_platforms()[0]; }
const layout::ReleasePlatform& linux_row() { return layout::release_platforms()[1]; }

std::string pid_text() { return std::to_string(kelvo_base::os::current_pid()); }

#ifndef _WIN32
// While it lives, the replacing rename onto one name is refused (EACCES, as a folder the
// process may not write answers); every other rename is made as usual.
class RefusedReplaceOnto {
 public:
  explicit RefusedReplaceOnto(fs::path target) {
    refused() = std::move(target);
    kelvo_base::os::set_replace_syscall_caller(&call);
  }
  ~RefusedReplaceOnto() {
    kelvo_base::os::set_replace_syscall_caller(nullptr);
    refused().clear();
  }
  RefusedReplaceOnto(const RefusedReplaceOnto&) = delete;
  RefusedReplaceOnto& operator=(const RefusedReplaceOnto&) = delete;

 private:
  static fs::path& refused() {
    static fs::path path;
    return path;
  }
  static int call(const fs::path& from, const fs::path& to) {
    if (to == refused()) return EACCES;
    return kelvo_base::os::system_replace(from, to);
  }
};
#endif

// An installation whose package brought a new runtime with its libraries, over an older
// placed runtime with its own.
class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.path() / "inst";
    fs::create_directories(root_ / "runtime");
    write_file(root_ / "runtime" / "Ostrelin.exe", "new runtime");
    write_file(root_ / "runtime" / "libc++.dll", "new libc++");
    write_file(root_ / "runtime" / "LIBUNWIND.DLL", "new libunwind");
    write_file(root_ / "runtime" / "extra.dll", "new extra");
    write_file(root_ / "runtime" / "readme.txt", "text");
    write_file(root_ / "Morrowgleam.exe", "old runtime");
    write_file(root_ / "libc++.dll", "old libc++");
    write_file(root_ / "extra.dll", "old extra");
    write_file(root_ / ".leftover.dll.1.stale", "x");
  }
  TempDir t_;
  fs::path root_;
};

}  // namespace

TEST_F(PlacementTest, PlacesTheRuntimeAndItsLibraries) {
  write_file(root_ / "Ostrelin.exe", "legacy runtime");
  // A link someone put at the name of this process's copy goes itself; what it names stays.
  write_file(t_.path() / "outside.dll", "not ours");
  const std::string linked = kelvo_test::make_symlink(t_.path() / "outside.dll", root_ / (".libc++.dll." + pid_text() + ".new"));
  auto placed = layout::place_installed_runtime(root_, windows_row());
  ASSERT_TRUE(placed) << placed.error().message;
  if (linked.empty()) {
    EXPECT_EQ(read_file(t_.path() / "outside.dll"), "not ours");
  }
  EXPECT_EQ(*placed, root_ / "Morrowgleam.exe");
  EXPECT_EQ(read_file(root_ / "Morrowgleam.exe"), "new runtime");
  EXPECT_EQ(read_file(root_ / "libc++.dll"), "new libc++");
  EXPECT_EQ(read_file(root_ / "LIBUNWIND.DLL"), "new libunwind");
  EXPECT_FALSE(fs::exists(root_ / "extra.dll")) << "other libraries are only removed";
  EXPECT_FALSE(fs::exists(root_ / "runtime" / "Ostrelin.exe"));
  EXPECT_FALSE(fs::exists(root_ / "Ostrelin.exe"));
  EXPECT_FALSE(fs::exists(root_ / ".leftover.dll.1.stale"));
  EXPECT_FALSE(fs::exists(root_ / "readme.txt")) << "only libraries come along";
  for (auto& e : fs::directory_iterator(root_)) {
    const std::string name = kelvo_base::os::path_to_utf8(e.path().filename());
    EXPECT_FALSE(name.ends_with(".stale") || name.ends_with(".new")) << name;
  }
  EXPECT_EQ(layout::installed_runtime_path(root_, windows_row()), root_ / "Morrowgleam.exe");

  // A second run finds the runtime already placed and only sweeps.
  write_file(root_ / ".again.stale", "x");
  auto again = layout::place_installed_runtime(root_, windows_row());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, root_ / "Morrowgleam.exe");
  EXPECT_EQ(read_file(root_ / "Morrowgleam.exe"), "new runtime");
  EXPECT_FALSE(fs::exists(root_ / ".again.stale"));
}

// When the runtime itself cannot be placed (the rename onto its name refused: on Windows the
// old runtime held open without sharing by another program, elsewhere the volume refusing that
// one rename), the old runtime stays as it was, with the libraries it had, and nothing of this
// run is left beside it.
TEST_F(PlacementTest, AFailedFinalRenameLeavesTheOldRuntimeWorking) {
  const fs::path target = root_ / "Morrowgleam.exe";
#ifdef _WIN32
  auto holder = kelvo_test::ChildProcess::start(kelvo_test::fake_program("file_holder"),
                                                {"open", kelvo_base::os::path_to_utf8(target)});
  ASSERT_EQ(holder.read_line(), "ready");
  auto placed = layout::place_installed_runtime(root_, windows_row());
  holder.close_stdin();
  holder.wait();
  if (placed && kelvo_test::running_under_wine())
    GTEST_SKIP() << "Wine replaced a file that another program holds open without sharing";
#else
  auto placed = [&] {
    const RefusedReplaceOnto refused(target);
    return layout::place_installed_runtime(root_, windows_row());
  }();
#endif
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message.rfind("Cannot place " + kelvo_base::os::path_to_utf8(target), 0), 0u)
      << placed.error().message;
  EXPECT_EQ(read_file(target), "old runtime");
  EXPECT_EQ(read_file(root_ / "libc++.dll"), "old libc++");
  EXPECT_EQ(read_file(root_ / "extra.dll"), "old extra");
  EXPECT_FALSE(fs::exists(root_ / "LIBUNWIND.DLL"));
  EXPECT_EQ(read_file(root_ / "runtime" / "Ostrelin.exe"), "new runtime");
  std::string own_stale = ".";
  own_stale += pid_text();
  own_stale += ".stale";
  for (auto& e : fs::directory_iterator(root_)) {
    const std::string name = kelvo_base::os::path_to_utf8(e.path().filename());
    EXPECT_FALSE(name.ends_with(own_stale) || name.ends_with(".new")) << name;
  }
}

// Whatever stands at the runtime's name in place of a file (a folder with something in it, a
// link to a folder or a file outside, a link to nothing, a FIFO) goes as itself, never
// followed: the runtime is placed there, and nothing outside changes.
TEST_F(PlacementTest, WhateverStandsAtTheRuntimesNameIsReplacedAsItself) {
  const fs::path target = root_ / "Morrowgleam.exe";
  const fs::path outside = t_.path() / "outside";
  struct Occupant {
    const char* name;
    std::string (*make)(const fs::path& at, const fs::path& outside);
  };
  const Occupant occupants[] = {
      {"a folder with a file in it",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at / "inside");
         write_file(at / "inside" / "f", "x");
         return std::string();
       }},
      {"a link to a folder outside",
       [](const fs::path& at, const fs::path& outside) { return kelvo_test::make_symlink(outside / "folder", at); }},
      {"a link to a file outside",
       [](const fs::path& at, const fs::path& outside) { return kelvo_test::make_symlink(outside / "file", at); }},
      {"a link to nothing",
       [](const fs::path& at, const fs::path& outside) { return kelvo_test::make_symlink(outside / "missing", at); }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { return kelvo_test::make_fifo(at); }},
  };
  for (const Occupant& occupant : occupants) {
    SCOPED_TRACE(occupant.name);
    kelvo_test::remove_all(root_);
    SetUp();
    kelvo_test::remove_all(outside);
    fs::create_directories(outside / "folder");
    write_file(outside / "folder" / "theirs", "theirs");
    write_file(outside / "file", "their file");
    fs::remove(target);
    if (const std::string why = occupant.make(target, outside); !why.empty()) {
      std::cout << "[  SKIPPED ] " << occupant.name << ": " << why << "\n";
      continue;
    }
    auto placed = layout::place_installed_runtime(root_, windows_row());
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), "new runtime");
    EXPECT_EQ(read_file(root_ / "libc++.dll"), "new libc++");
    EXPECT_EQ(read_file(outside / "file"), "their file");
    EXPECT_EQ(read_file(outside / "folder" / "theirs"), "theirs");
    std::size_t in_folder = 0;
    for (auto it = fs::directory_iterator(outside / "folder"); it != fs::directory_iterator(); ++it) ++in_folder;
    EXPECT_EQ(in_folder, 1u) << "something was placed through the link";
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
  }
}

TEST_F(PlacementTest, SealedAndBundledRuntimesStayWhereTheyAre) {
  const fs::path payload = t_.path() / "mnt" / "usr" / "lib" / "ostrelin";
  fs::create_directories(payload);
  write_file(payload / "Ostrelin", "runtime");
  auto sealed = layout::place_installed_runtime(payload, linux_row());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, payload / "Ostrelin");
  EXPECT_TRUE(fs::exists(payload / "Ostrelin"));
  auto mac = layout::place_installed_runtime(payload, layout::release_platforms()[3]);
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, payload / "Ostrelin");
}

// The Linux runtime lies in the root itself, beside its libraries: they must stay.
TEST_F(PlacementTest, LinuxRuntimeInTheRootKeepsTheLibrariesBesideIt) {
  const fs::path root = t_.path() / "linux";
  fs::create_directories(root);
  write_file(root / "Ostrelin", "runtime");
  write_file(root / "helper.dll", "library");
  auto placed = layout::place_installed_runtime(root, linux_row());
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(*placed, root / "Morrowgleam");
  EXPECT_EQ(read_file(root / "Morrowgleam"), "runtime");
  EXPECT_EQ(read_file(root / "helper.dll"), "library");
}

TEST(EnsureRuntimeClosed, NoHolderNoError) {
  TempDir t;
  write_file(t / "Morrowgleam.exe", "x");
  EXPECT_TRUE(layout::ensure_runtime_closed(t.path(), windows_row()));
  EXPECT_TRUE(layout::ensure_runtime_closed(t.path() / "missing", linux_row()));
}

// A search of the running programs that cannot finish never passes the runtime as closed,
// held or not: every caller (install, repair, refresh, the update's plan) refuses on it, naming
// what could not be looked at and what to do. Here another program's reads stop answering in the
// middle of its descriptors (Windows: the Restart Manager does not answer).
TEST(EnsureRuntimeClosed, AnUnfinishedSearchIsRefusedAsUnchecked) {
  TempDir t;
  const auto& row = layout::host_release();
  const fs::path runtime = t.path() / kelvo_base::os::path_from_utf8(std::string(row.playable_title));
  write_file(runtime, "x");
  write_file(t / "other", "x");
  auto other = kelvo_test::ChildProcess::start(kelvo_test::fake_program("file_holder"),
                                               {"open", kelvo_base::os::path_to_utf8(t / "other")});
  ASSERT_EQ(other.read_line(), "ready");
  const bool windows = kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows;
  {
    const kelvo_test::UnansweredReads stuck(windows ? 0 : other.pid(), windows ? 0 : 6);
    auto r = layout::ensure_runtime_closed(t.path(), row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kelvo_base::ErrorKind::Busy);
    EXPECT_EQ(r.error().operation, kelvo_base::ErrorOperation::PackageReplace);
    EXPECT_EQ(r.error().reason, kelvo_base::ErrorReason::TimedOut);
    EXPECT_EQ(r.error().paths, std::vector<fs::path>{runtime});
    const std::string start = "Kelvo could not check whether Ostrelin is running from this installation (";
    const std::string path = kelvo_base::os::path_to_utf8(runtime);
    EXPECT_EQ(r.error().message,
              windows ? start + "the search of the running programs for " + path +
                            " was incomplete). Try again; if the game is running, close it first."
                      : start + "file_holder (process " + std::to_string(other.pid()) +
                            ") did not answer when asked which files it has open, so it may be using " + path +
                            "). Try again in a moment, or close that program, then try again.");
  }
  // Once every read answers, the same runtime passes.
  EXPECT_TRUE(layout::ensure_runtime_closed(t.path(), row));
  other.close_stdin();
  other.wait();
}

TEST(EnsureRuntimeClosed, AHeldRuntimeIsBusy) {
  if (kelvo_test::running_under_wine()) GTEST_SKIP() << "Wine's Restart Manager reports no holders of a file";
  TempDir t;
  const auto& row = layout::host_release();
  const fs::path runtime = t.path() / kelvo_base::os::path_from_utf8(std::string(row.playable_title));
  write_file(runtime, "x");
  auto holder = kelvo_test::ChildProcess::start(kelvo_test::fake_program("file_holder"),
                                                {"open", kelvo_base::os::path_to_utf8(runtime)});
  ASSERT_EQ(holder.read_line(), "ready");
  auto r = layout::ensure_runtime_closed(t.path(), row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kelvo_base::ErrorKind::Busy);
  EXPECT_EQ(r.error().operation, kelvo_base::ErrorOperation::PackageReplace);
  EXPECT_EQ(r.error().reason, kelvo_base::ErrorReason::VerifiedFileHolder);
  ASSERT_EQ(r.error().paths.size(), 1u);
  EXPECT_EQ(r.error().paths[0], runtime);
  const std::string start =
      "Ostrelin is running from this installation (" + kelvo_base::os::path_to_utf8(runtime) + " is in use by ";
  EXPECT_EQ(r.error().message.rfind(start, 0), 0u) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("). Close the game, then install again.")) << r.error().message;
}
