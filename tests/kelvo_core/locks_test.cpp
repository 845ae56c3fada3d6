#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/locks.hpp"
#include "support/child_process.hpp"
#include "support/links.hpp"
#include "support/paired_runs.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace lock = kelvo_core::lock;
using kelvo_base::ErrorKind;
using kelvo_test::TempDir;

namespace {

using kelvo_base::os::path_to_utf8;
using kelvo_test::ChildProcess;

std::string busy_message(const fs::path& p) {
  return "Another Kelvo or the game is using this installation: " + path_to_utf8(p);
}

ChildProcess start_holder(const std::string& verb, const fs::path& p) {
  return ChildProcess::start(kelvo_test::fake_program("lock_holder"), {verb, path_to_utf8(p)});
}

// Another process holding a lock through the fake; it lets go when discarded.
std::unique_ptr<ChildProcess> hold(const std::string& verb, const fs::path& p) {
  auto child = std::make_unique<ChildProcess>(start_holder(verb, p));
  EXPECT_EQ(child->read_line(), "locked");
  return child;
}

int finish(ChildProcess& child) {
  child.close_stdin();
  return child.wait();
}

void expect_busy(const kelvo_base::Result<lock::KernelLock>& r, const fs::path& p) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Busy);
  EXPECT_EQ(r.error().message, busy_message(p));
  EXPECT_TRUE(r.error().paths.empty());
  EXPECT_FALSE(r.error().operation);
  EXPECT_FALSE(r.error().reason);
  EXPECT_FALSE(r.error().os_code);
}

}  // namespace

TEST(LockFile, AcquireCreatesOneZeroByteAndLeavesItBehind) {
  TempDir t;
  const fs::path p = t / "a.lock";
  {
    auto held = lock::acquire(p);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->path(), p);
    EXPECT_EQ(kelvo_test::read_file(p), std::string(1, '\0'));
  }
  EXPECT_EQ(kelvo_test::read_file(p), std::string(1, '\0'));
  EXPECT_FALSE(lock::is_held(p));
}

TEST(LockFile, OldStyleTextLocksAreRefusedOnlyInTheirExactForm) {
  TempDir t;
  struct Case {
    const char* content;
    bool legacy;
  } cases[] = {{"pid=1234", true}, {"pid=", true}, {"PID=1234", false}, {"pid", false}, {"xyz", false}};
  for (const auto& c : cases) {
    const fs::path p = t / "legacy.lock";
    kelvo_test::write_file(p, c.content);
    auto r = lock::acquire(p);
    if (c.legacy) {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message, "Legacy build lock exists; close the old Kelvo before removing it: " + path_to_utf8(p));
      EXPECT_EQ(r.error().operation, kelvo_base::ErrorOperation::LockInspection);
      EXPECT_EQ(r.error().reason, kelvo_base::ErrorReason::LegacyLock);
      EXPECT_TRUE(r.error().paths.empty());
      EXPECT_FALSE(lock::is_held(p)) << "a refusal leaves no lock behind";
    } else {
      EXPECT_TRUE(r) << c.content;
    }
    // A lock file with content is never written.
    EXPECT_EQ(kelvo_test::read_file(p), c.content);
  }
}

TEST(LockFile, TwoHandlesInOneProcess) {
  TempDir t;
  const fs::path p = t / "x.lock";
  {
    auto a = lock::acquire_shared(p);
    ASSERT_TRUE(a);
    auto b = lock::acquire_shared(p);
    EXPECT_TRUE(b) << "shared with shared";
    expect_busy(lock::acquire(p), p);
    EXPECT_TRUE(lock::is_held(p));
    EXPECT_FALSE(lock::is_held_exclusively(p));
  }
  {
    auto a = lock::acquire(p);
    ASSERT_TRUE(a);
    expect_busy(lock::acquire(p), p);
    expect_busy(lock::acquire_shared(p), p);
    EXPECT_TRUE(lock::is_held(p));
    EXPECT_TRUE(lock::is_held_exclusively(p));
  }
  EXPECT_TRUE(lock::acquire(p)) << "released when the holders are discarded";
}

TEST(LockFile, ProbesOfAMissingFileAreFalseAndCreateNothing) {
  TempDir t;
  const fs::path p = t / "missing.lock";
  EXPECT_FALSE(lock::is_held(p));
  EXPECT_FALSE(lock::is_held_exclusively(p));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(LockFile, AnotherProcessHoldingShared) {
  TempDir t;
  const fs::path p = t / "s.lock";
  auto other = hold("shared", p);
  EXPECT_TRUE(lock::is_held(p));
  EXPECT_FALSE(lock::is_held_exclusively(p));
  EXPECT_TRUE(lock::acquire_shared(p));
  expect_busy(lock::acquire(p), p);
  EXPECT_EQ(finish(*other), 0);
  EXPECT_FALSE(lock::is_held(p));
  EXPECT_TRUE(lock::acquire(p));
}

TEST(LockFile, AnotherProcessHoldingExclusively) {
  TempDir t;
  const fs::path p = t / "e.lock";
  auto other = hold("exclusive", p);
  EXPECT_TRUE(lock::is_held(p));
  EXPECT_TRUE(lock::is_held_exclusively(p));
  expect_busy(lock::acquire(p), p);
  expect_busy(lock::acquire_shared(p), p);
  EXPECT_EQ(finish(*other), 0);
  EXPECT_TRUE(lock::acquire(p));
}

// A probe must leave no lock behind: right after probing, another process takes the lock
// exclusively, and the folder holds nothing new.
TEST(LockFile, ProbesLeaveNoLock) {
  TempDir t;
  const fs::path p = t / "p.lock";
  { ASSERT_TRUE(lock::acquire(p)); }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(lock::is_held(p));
    EXPECT_FALSE(lock::is_held_exclusively(p));
  }
  auto other = hold("exclusive", p);
  EXPECT_TRUE(lock::is_held_exclusively(p));
  other.reset();
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(t.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(LockFile, OtherProcessIsRefusedWhileWeHold) {
  TempDir t;
  const fs::path p = t / "o.lock";
  auto ours = lock::acquire_shared(p);
  ASSERT_TRUE(ours);
  {
    ChildProcess other = start_holder("exclusive", p);
    EXPECT_EQ(other.read_line(), "refused " + busy_message(p));
    EXPECT_EQ(finish(other), 1);
  }
  {
    ChildProcess other = start_holder("shared", p);
    EXPECT_EQ(other.read_line(), "locked");
  }
}

// Every way the tool opens a lock file or an owner mark, a new one or one a sweep claims, given
// a name where someone put a link (to a file, to a missing path, to a device), a device, a FIFO
// or a folder: each is refused with a text that names the lock, without waiting, except a
// writer lock, whose name is the writers' alone and is made anew; nothing is created, read or
// changed through the link.
TEST(LockFile, NothingButARegularFileAtItsNameIsOpened) {
  using Open = std::function<std::string(const fs::path&)>;
  const auto text_of = [](const auto& r) { return r ? std::string("opened") : r.error().message; };
  const std::vector<std::pair<std::string, Open>> opens = {
      {"acquire", [&](const fs::path& p) { return text_of(lock::acquire(p)); }},
      {"acquire_shared", [&](const fs::path& p) { return text_of(lock::acquire_shared(p)); }},
      {"writer lock", [&](const fs::path& p) { return text_of(kelvo_base::leftovers::WriterLock::enter(p, {})); }},
      {"owner mark",
       [](const fs::path& p) {
         fs::path item = p;
         item.replace_extension();
         auto mark = kelvo_base::leftovers::OwnerMark::take(item);
         return mark ? std::string(*mark ? "opened" : "claimed") : mark.error().text;
       }},
      {"existing mark",
       [](const fs::path& p) {
         auto mark = kelvo_base::os::LockFile::open_existing_nofollow(p);
         return mark ? std::string("opened") : mark.error().text;
       }},
  };
  TempDir t;
  const fs::path existing = t / "outside.bin";
  const fs::path missing = t / "missing.bin";
  kelvo_test::write_file(existing, "not a lock");
  struct Kind {
    std::string name;
    std::function<std::string(const fs::path&)> plant;
  };
#ifndef _WIN32
  int fifo = -1;
#endif
  const std::vector<Kind> kinds = {
      {"link to a file", [&](const fs::path& p) { return kelvo_test::make_symlink(existing, p); }},
      {"link to a missing path", [&](const fs::path& p) { return kelvo_test::make_symlink(missing, p); }},
#ifndef _WIN32
      {"link to /dev/zero", [](const fs::path& p) { return kelvo_test::make_symlink("/dev/zero", p); }},
#endif
      // Kept open with bytes in it, so that an open that should have refused it reads and
      // writes it without waiting and fails the row instead of hanging the test.
      {"FIFO",
       [&](const fs::path& p) {
         std::string why = kelvo_test::make_fifo(p);
#ifndef _WIN32
         if (why.empty()) {
           fifo = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
           if (fifo < 0 || ::write(fifo, "fill", 4) != 4) why = "the FIFO cannot be filled";
         }
#endif
         return why;
       }},
      {"device", [](const fs::path& p) { return kelvo_test::make_device(p); }},
      {"folder", [](const fs::path& p) { return fs::create_directory(p) ? std::string() : "not made"; }},
  };
  for (const auto& [open_name, open] : opens) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(open_name + " over a " + kind.name);
      const fs::path p = t / "planted.lock";
      if (const std::string why = kind.plant(p); !why.empty()) {
        std::cout << "[  SKIPPED ] " << open_name << " over a " << kind.name << ": " << why << "\n";
        continue;
      }
      const std::string said = open(p);
      if (open_name == "writer lock" || open_name.starts_with("acquire")) {
        // A lock's own name: what was put there is removed as itself and the lock made anew.
        EXPECT_EQ(said, "opened");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
      } else {
        EXPECT_NE(said.find(path_to_utf8(p) + " is not a regular file"), std::string::npos) << said;
      }
      EXPECT_EQ(kelvo_test::read_file(existing), "not a lock");
      EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
      kelvo_test::remove_all(p);
      fs::remove(missing);
#ifndef _WIN32
      if (fifo >= 0) ::close(std::exchange(fifo, -1));
#endif
    }
  }
  // A sweep's open of a mark that is not there creates nothing.
  const fs::path absent = t / "absent.lock";
  auto none = kelvo_base::os::LockFile::open_existing_nofollow(absent);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().klass, kelvo_base::os::IoClass::NotFound);
  EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
}

namespace {

// What stands in a folder, by name; links are told by a trailing "@".
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string() + (fs::is_symlink(it->symlink_status()) ? "@" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Two runs started together over a link planted at the installation lock's name, a few hundred
// times: each clears the name only of the link it saw, never of the lock file the other run
// made there a moment later, so the two never hold the installation lock at once, one of them
// always gets it, and the name ends as a lock file beside nothing else; the link's target is
// never written. Every other round the run that comes second waits, link seen, until the first
// holds the lock.
TEST(LockFile, TwoRunsOverALinkAtTheInstallationLockNeverBothHoldIt) {
  TempDir t;
  const fs::path root = t / "install";
  const fs::path state = kelvo_core::layout::state_folder(root);
  const fs::path name = kelvo_core::session::installation_lock_path(root);
  const fs::path outside = t / "outside.bin";
  fs::create_directories(state);
  if (const std::string why = kelvo_test::make_symlink(outside, t / "probe"); !why.empty()) GTEST_SKIP() << why;
  const auto rounds = kelvo_test::run_paired(
      300,
      [&](int) {
        kelvo_test::remove_all(name);
        kelvo_test::write_file(outside, "the user's");
        ASSERT_EQ(kelvo_test::make_symlink(outside, name), "");
      },
      [&](int) -> std::shared_ptr<void> {
        auto held = kelvo_core::transaction::installation_lock(root);
        if (!held) {
          EXPECT_EQ(held.error().kind, ErrorKind::Busy) << held.error().message;
          return nullptr;
        }
        return std::make_shared<lock::KernelLock>(std::move(*held));
      },
      [&](int round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(kelvo_test::read_file(outside), "the user's");
        EXPECT_EQ(entries_of(state), std::vector<std::string>{name.filename().string()});
      });
  EXPECT_EQ(rounds.both_in, 0);
  EXPECT_EQ(rounds.none_in, 0);
}

// A lock file that is taken off its name between its open and its lock (removed, or replaced by
// another file) keeps nobody out: the run opens the name again and holds the lock on the file
// that is there, whichever way it locks. A name that never keeps its file is refused, not held.
TEST(LockFile, ALockFileTakenOffItsNameAfterItsOpenIsNotHeld) {
  // The hook is a plain function: what it meddles with is kept here.
  static fs::path g_name;
  static int g_meddles = 0;
  using Meddle = void (*)(const fs::path&);
  using Take = std::function<std::shared_ptr<void>(const fs::path&)>;
  const auto held = [](auto result) -> std::shared_ptr<void> {
    if (!result) return nullptr;
    return std::make_shared<std::remove_cvref_t<decltype(*result)>>(std::move(*result));
  };
  const std::vector<std::pair<const char*, Take>> ways = {
      {"acquire", [&](const fs::path& p) { return held(lock::acquire(p)); }},
      {"acquire_shared", [&](const fs::path& p) { return held(lock::acquire_shared(p)); }},
      {"writer lock", [&](const fs::path& p) { return held(kelvo_base::leftovers::WriterLock::enter(p, {})); }},
  };
  const std::vector<std::pair<const char*, Meddle>> meddles = {
      {"removed",
       [](const fs::path& p) {
         std::error_code ec;
         if (g_meddles-- > 0) fs::remove(p, ec);
       }},
      {"replaced",
       [](const fs::path& p) {
         if (g_meddles-- <= 0) return;
         kelvo_test::write_file(g_name.parent_path() / "other", "");
         std::error_code ec;
         fs::rename(g_name.parent_path() / "other", p, ec);
       }},
  };
  TempDir t;
  for (const auto& [way_name, take] : ways) {
    for (const auto& [meddle_name, meddle] : meddles) {
      SCOPED_TRACE(std::string(way_name) + ", the lock file " + meddle_name);
      g_name = t / (std::string(way_name) + "-" + meddle_name + ".lock");
      g_meddles = 1;
      kelvo_base::leftovers::set_opened_hook(meddle);
      std::shared_ptr<void> lock = take(g_name);
      kelvo_base::leftovers::set_opened_hook(nullptr);
      ASSERT_TRUE(lock);
      // The probe asks of the file now at the name.
      EXPECT_TRUE(lock::is_held(g_name));
      lock.reset();
      // Taken off its name after every open: refused, nothing held.
      g_meddles = 100;
      kelvo_base::leftovers::set_opened_hook(meddle);
      std::shared_ptr<void> again = take(g_name);
      kelvo_base::leftovers::set_opened_hook(nullptr);
#ifdef _WIN32
      // Windows may keep the name of a file open elsewhere until its last handle closes (the
      // removal only marks it for deletion, and nothing is renamed over it); where the volume
      // removes names at once, as Linux does, the run finds the name gone. Either way no second
      // run gets in while the lock is held.
      if (again) {
        EXPECT_TRUE(lock::is_held(g_name));
        EXPECT_FALSE(lock::acquire(g_name));
      }
#else
      EXPECT_FALSE(again);
#endif
      again.reset();
      EXPECT_FALSE(lock::is_held(g_name));
    }
  }
}
