// Writers of one folder meeting while one of them sweeps what stopped writers left there: the
// other waits for as long as the sweep moves on, however long it takes in all, and says the
// folder is busy only when the sweep stands still.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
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

constexpr auto kBound = 800ms;

// The time a waiting writer goes by, set for one test: it stands still unless the test moves it
// on, so what the writer answers depends on the steps the test takes, never on how fast the
// machine runs either thread. It counts the writer's reads: one as its wait starts, then one at
// each look.
class TestClock {
 public:
  TestClock() : before_(leftovers::set_sweep_clock([this] { return read(); })) {}
  ~TestClock() { leftovers::set_sweep_clock(before_); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // Moves the time on; returns how often the writer has read it so far.
  int advance(std::chrono::milliseconds by) {
    const std::lock_guard<std::mutex> guard(mutex_);
    now_ += by;
    return reads_;
  }

  // Waits until the writer has read the clock more than `reads` times, or has stopped waiting;
  // returns its reads by then. Bounded by minutes, so that a writer that neither looks nor
  // answers fails the case (overdue) rather than hanging it.
  int wait_for_read_beyond(int reads) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, 5min, [&] { return reads_ > reads || done_; })) overdue_ = true;
    return reads_;
  }

  // The writer has its answer: it reads the clock no more.
  void writer_done() {
    const std::lock_guard<std::mutex> guard(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  bool overdue() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return overdue_;
  }

 private:
  std::chrono::steady_clock::time_point read() {
    const std::lock_guard<std::mutex> guard(mutex_);
    ++reads_;
    changed_.notify_all();
    return now_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{};
  int reads_ = 0;
  bool done_ = false;
  bool overdue_ = false;
  kelvo_base::bounded_call::ProgressBound::Clock before_;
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

// The sweep takes longer than any fixed wait for it would allow: it removes one temporary at a
// time, each step taking a quarter of the bound and the whole sweep six times the bound, each
// step only once the second writer has looked again since the last one (so it waits through
// every step). The second writer, entering the same way, gets in, and only once the sweep is
// done.
TEST(WriterLock, ASecondWriterWaitsForASlowSweepForAsLongAsItRemovesSomething) {
  constexpr auto kStep = kBound / 4;
  constexpr int kTemporaries = 25;
  static_assert(kStep * kTemporaries > 6 * kBound && kStep * kTemporaries > 1600ms);
  const Standstill bound(kBound);
  for (const WayIn& way : ways_in()) {
    SCOPED_TRACE(way.name);
    const kelvo_test::TempDir t;
    const fs::path folder = writers_folder(t);
    kelvo_test::write_file(folder / "kept.bin", "a writer's finished file");
    const std::vector<fs::path> left = leave_temporaries(folder, kTemporaries);
    TestClock clock;
    FirstWriter first(way, folder, [&left, &clock, kStep] {
      int reads = 0;
      for (const fs::path& temp : left) {
        reads = clock.wait_for_read_beyond(reads);
        std::error_code ec;
        fs::remove(temp, ec);
        clock.advance(kStep);
      }
    });
    bool second_swept = false;
    const auto second = way.enter(folder, [&] { second_swept = true; });
    clock.writer_done();
    EXPECT_TRUE(second.has_value()) << second.error().message;
    EXPECT_FALSE(second_swept) << "the second writer had the folder alone";
    EXPECT_EQ(temporaries_in(folder), std::vector<std::string>{}) << "the second writer got in during the sweep";
    EXPECT_TRUE(fs::is_regular_file(folder / "kept.bin"));
    const auto first_entered = first.entered.get();
    EXPECT_TRUE(first_entered.has_value()) << first_entered.error().message;
    EXPECT_FALSE(clock.overdue()) << "the second writer stopped looking while the sweep went on";
  }
}

// A writer that holds the folder alone and changes nothing in it (stopped inside its sweep, or
// holding the lock for anything else): once the second writer waits, the time moves past the
// bound, and it says the folder is busy and removes nothing. A writer that never gives up looks
// again after that: then the first lets go, it gets in, and the case fails rather than hangs.
// Once the first has gone, the next writer is in and sweeps.
TEST(WriterLock, ASweepThatStandsStillLeavesTheFolderBusy) {
  const Standstill bound(kBound);
  for (const WayIn& way : ways_in()) {
    SCOPED_TRACE(way.name);
    const kelvo_test::TempDir t;
    const fs::path folder = writers_folder(t);
    leave_temporaries(folder, 3);
    const std::vector<std::string> left = temporaries_in(folder);
    TestClock clock;
    FirstWriter first(way, folder, [&clock] {
      clock.wait_for_read_beyond(0);
      const int reads = clock.advance(kBound + 1ms);
      clock.wait_for_read_beyond(reads + 1);
    });
    const auto second = way.enter(folder, {});
    clock.writer_done();
    EXPECT_TRUE(kelvo_test::fails_plainly(
        second, kelvo_base::ErrorKind::Busy,
        "Another Kelvo is writing in " + kelvo_base::os::path_to_utf8(way.busy_folder(folder))));
    EXPECT_EQ(temporaries_in(folder), left);
    EXPECT_TRUE(first.entered.get().has_value());
    EXPECT_FALSE(clock.overdue()) << "the second writer stopped looking before the time passed the bound";
    EXPECT_TRUE(way.enter(folder, [&folder] { leftovers::remove_write_temporaries(folder); }).has_value());
    EXPECT_EQ(temporaries_in(folder), std::vector<std::string>{});
  }
}

}  // namespace writer_lock_test
