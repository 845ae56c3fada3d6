// Writers of one folder meeting while one of them sweeps what stopped writers left there: the
// other waits for as long as the sweep moves on, however long it takes in all, and says the
// folder is busy only when the sweep stands still.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/plain_failure.hpp"
#include "support/temp_dir.hpp"

namespace writer_lock_test {

namespace fs = std::filesystem;
namespace leftovers = kelvo_base::leftovers;
using kelvo_base::Result;
using leftovers::WriterLock;
using namespace std::chrono_literals;

// The temporaries that stopped writers left: `count` files the sweep removes.
std::vector<fs::path> leave_temporaries(const fs::path& folder, int count) {
  std::vector<fs::path> left;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, ".%06d.tmp", i);
    left.push_back(folder / name);
    kelvo_test::write_file(left.back(), "half written");
  }
  return left;
}

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = kelvo_base::os::path_to_utf8(entry.path().filename());
    if (leftovers::is_write_temporary(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder that writers share, in a test's own folder.
fs::path writers_folder(const kelvo_test::TempDir& t) {
  const fs::path folder = t / "pack";
  fs::create_directories(folder);
  return folder;
}

// How long a sweep may stand still, set for one test.
class Standstill {
 public:
  explicit Standstill(std::chrono::milliseconds bound) : before_(leftovers::set_sweep_standstill(bound)) {}
  ~Standstill() { leftovers::set_sweep_standstill(before_); }
  Standstill(const Standstill&) = delete;
  Standstill& operator=(const Standstill&) = delete;

 private:
  std::chrono::milliseconds before_;
};

// The ways a writer enters a folder: its lock file beside it (the packs, overlays, interface
// layer) or inside it (the catalog caches), each sweeping the folder.
struct WayIn {
  const char* name;
  std::function<Result<WriterLock>(const fs::path& folder, const std::function<void()>& sweep)> enter;
  std::function<fs::path(const fs::path& folder)> busy_folder;  // what the busy answer names
};

const std::vector<WayIn>& ways_in() {
  static const std::vector<WayIn> ways = {
      {"lock file beside the folder",
       [](const fs::path& folder, const std::function<void()>& sweep) {
         return WriterLock::enter(leftovers::mark_path(folder), folder, sweep);
       },
       [](const fs::path& folder) { return folder.parent_path(); }},
      {"lock file inside the folder",
       [](const fs::path& folder, const std::function<void()>& sweep) {
         return WriterLock::enter(folder / ".lock", sweep);
       },
       [](const fs::path& folder) { return folder; }},
  };
  return ways;
}

// A first writer on a thread of its own, whose sweep runs `sweep` once it holds the folder
// alone; `sweeping` is ready from that moment on.
struct FirstWriter {
  std::promise<void> started;
  std::future<void> sweeping = started.get_future();
  std::future<Result<WriterLock>> entered;

  FirstWriter(const WayIn& way, const fs::path& folder, std::function<void()> sweep) {
    entered = std::async(std::launch::async, [this, &way, folder, sweep = std::move(sweep)] {
      return way.enter(folder, [&] {
        started.set_value();
        sweep();
      });
    });
    sweeping.wait();
  }
};

// The sweep takes longer than any fixed wait for it would allow (here 2 s, where a wait of
// 0.8 s without a step gives up), removing one temporary at a time: the second writer, entering
// the same way, gets in, and only once the sweep is done.
TEST(WriterLock, ASecondWriterWaitsForASlowSweepForAsLongAsItRemovesSomething) {
  const Standstill bound(800ms);
  for (const WayIn& way : ways_in()) {
    SCOPED_TRACE(way.name);
    const kelvo_test::TempDir t;
    const fs::path folder = writers_folder(t);
    kelvo_test::write_file(folder / "kept.bin", "a writer's finished file");
    const std::vector<fs::path> left = leave_temporaries(folder, 25);
    FirstWriter first(way, folder, [&left] {
      for (const fs::path& temp : left) {
        std::this_thread::sleep_for(80ms);
        std::error_code ec;
        fs::remove(temp, ec);
      }
    });
    bool second_swept = false;
    const auto second = way.enter(folder, [&] { second_swept = true; });
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_FALSE(second_swept) << "the second writer had the folder alone";
    EXPECT_EQ(temporaries_in(folder), std::vector<std::string>{}) << "the second writer got in during the sweep";
    EXPECT_TRUE(fs::is_regular_file(folder / "kept.bin"));
    const auto first_entered = first.entered.get();
    EXPECT_TRUE(first_entered.has_value()) << first_entered.error().message;
  }
}

// A writer that holds the folder alone and changes nothing in it (stopped inside its sweep, or
// holding the lock for anything else): the second writer says the folder is busy, once the
// sweep has stood still for the bound, and removes nothing. Once the first has gone, the next
// writer is in and sweeps.
TEST(WriterLock, ASweepThatStandsStillLeavesTheFolderBusy) {
  const Standstill bound(300ms);
  for (const WayIn& way : ways_in()) {
    SCOPED_TRACE(way.name);
    const kelvo_test::TempDir t;
    const fs::path folder = writers_folder(t);
    leave_temporaries(folder, 3);
    const std::vector<std::string> left = temporaries_in(folder);
    std::promise<void> release;
    std::future<void> released = release.get_future();
    // Bounded generously, so that a writer that never gives up fails the case rather than
    // hanging it.
    FirstWriter first(way, folder, [&released] { released.wait_for(2min); });
    EXPECT_TRUE(kelvo_test::fails_plainly(
        way.enter(folder, {}), kelvo_base::ErrorKind::Busy,
        "Another Kelvo is writing in " + kelvo_base::os::path_to_utf8(way.busy_folder(folder))));
    EXPECT_EQ(temporaries_in(folder), left);
    release.set_value();
    EXPECT_TRUE(first.entered.get().has_value());
    EXPECT_TRUE(way.enter(folder, [&folder] { leftovers::remove_write_temporaries(folder); }).has_value());
    EXPECT_EQ(temporaries_in(folder), std::vector<std::string>{});
  }
}

}  // namespace writer_lock_test
