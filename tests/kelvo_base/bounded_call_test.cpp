// A call waited for by its progress: it is given up only when one of its steps does not end,
// never for the time the whole call takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/os/process.hpp"

namespace bounded_call_tests {

namespace bc = kelvo_base::bounded_call;
using namespace std::chrono_literals;

// A gate the test opens; a step waiting at it stands for a question to a file system that does
// not answer until the test lets it.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool ended = false;  // the call behind the gate has returned

  void wait_open() {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return open; });
  }
  void let_through() {
    std::scoped_lock hold(lock);
    open = true;
    changed.notify_all();
  }
  void mark_ended() {
    std::scoped_lock hold(lock);
    ended = true;
    changed.notify_all();
  }
  // A hang guard of minutes for an event that comes at once.
  bool wait_ended() {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 2min, [&] { return ended; });
  }
};

// Whether every call given up on has returned, waited for with a hang guard of minutes.
bool nothing_left_waiting() {
  for (auto until = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < until;) {
    if (!bc::left_waiting()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The step before the stuck one ends at once; should a slow machine keep even that one past
// the bound, the case runs again with a longer one.
TEST(RunByProgress, AStepThatDoesNotEndIsNamedAndTheCallIsLeftToEndOnItsOwn) {
  for (auto bound = std::chrono::milliseconds(50); bound <= 60s; bound *= 4) {
    auto gate = std::make_shared<Gate>();
    auto steps_done = std::make_shared<std::atomic<int>>(0);
    const auto stuck = bc::run_by_progress(
        [gate, steps_done](bc::Steps& steps) {
          steps.step("first");
          ++*steps_done;
          steps.step("second");
          gate->wait_open();
          ++*steps_done;
          gate->mark_ended();
        },
        bound);
    ASSERT_TRUE(stuck.has_value()) << "a step that never ended was waited out";
    EXPECT_TRUE(bc::left_waiting());
    const std::string named = *stuck;
    const int done_when_given_up = steps_done->load();
    gate->let_through();
    ASSERT_TRUE(gate->wait_ended());
    EXPECT_TRUE(nothing_left_waiting());
    EXPECT_EQ(steps_done->load(), 2);
    if (named == "first") continue;
    EXPECT_EQ(named, "second");
    EXPECT_EQ(done_when_given_up, 1);
    return;
  }
  FAIL() << "every run had its first step kept past the bound";
}

TEST(RunByProgress, ACallThatReturnsIsWaitedForWithItsEffects) {
  auto result = std::make_shared<std::string>();
  const auto stuck = bc::run_by_progress(
      [result](bc::Steps& steps) {
        for (const char* name : {"a", "b", "c"}) {
          steps.step(name);
          *result += name;
        }
      },
      10min);
  EXPECT_FALSE(stuck.has_value());
  EXPECT_EQ(*result, "abc");
  EXPECT_FALSE(bc::left_waiting());
}

// Many short steps that together take several bounds: the call runs to its end. A step that a
// slow machine itself kept past the bound may rightly be given up on; the case then runs again
// with a longer bound, so that only a give-up while every step was short fails it.
TEST(RunByProgress, ACallThatKeepsMovingIsNotGivenUpHoweverLongItTakes) {
  for (auto bound = std::chrono::milliseconds(200); bound <= 60s; bound *= 4) {
    struct Record {
      std::atomic<long long> longest_ns{0};
      std::atomic<bool> outlasted_bounds{false};
      Gate gate;
    };
    auto record = std::make_shared<Record>();
    const auto stuck = bc::run_by_progress(
        [record, bound](bc::Steps& steps) {
          const auto start = std::chrono::steady_clock::now();
          auto step_start = start;
          for (int i = 0;; ++i) {
            steps.step("step " + std::to_string(i));
            std::this_thread::sleep_for(bound / 20);
            const auto now = std::chrono::steady_clock::now();
            const long long took = std::chrono::duration_cast<std::chrono::nanoseconds>(now - step_start).count();
            record->longest_ns = std::max(record->longest_ns.load(), took);
            step_start = now;
            if (now - start > 3 * bound) break;
          }
          record->outlasted_bounds = true;
          record->gate.mark_ended();
        },
        bound);
    ASSERT_TRUE(record->gate.wait_ended());
    EXPECT_TRUE(record->outlasted_bounds);
    if (!stuck) return;
    ASSERT_GE(std::chrono::nanoseconds(record->longest_ns.load()), bound)
        << "given up in " << *stuck << " though no step took as long as the bound";
    ASSERT_TRUE(nothing_left_waiting());
  }
  FAIL() << "every run had a step that the machine kept past the bound";
}

// A step kept past the bound while its thread runs, as a busy machine keeps a thread waiting for
// a processor, is not given up on, whatever the load: only a step waiting in the kernel is.
TEST(RunByProgress, AStepWhoseThreadRunsPastTheBoundIsNotGivenUp) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows gives no look at whether a thread runs; there the bound alone decides";
#endif
  auto spun = std::make_shared<std::atomic<bool>>(false);
  const auto stuck = bc::run_by_progress(
      [spun](bc::Steps& steps) {
        steps.step("computing");
        for (const auto until = std::chrono::steady_clock::now() + 40 * 20ms; std::chrono::steady_clock::now() < until;) {
        }
        *spun = true;
      },
      20ms);
  EXPECT_FALSE(stuck.has_value()) << "given up in " << stuck.value_or("");
  EXPECT_TRUE(*spun);
  EXPECT_FALSE(bc::left_waiting());
}

TEST(ThreadReady, HoldsWhileAThreadRunsNotWhileItWaitsInTheKernelNorOnceItEnded) {
#ifdef _WIN32
  EXPECT_FALSE(kelvo_base::os::thread_ready(kelvo_base::os::calling_thread_id()));
  GTEST_SKIP() << "Windows gives no look at whether a thread runs";
#endif
  EXPECT_TRUE(kelvo_base::os::thread_ready(kelvo_base::os::calling_thread_id()));
  Gate gate;
  std::atomic<std::uint64_t> id{0};
  std::thread waiting([&] {
    id = kelvo_base::os::calling_thread_id();
    gate.wait_open();
  });
  // Until the thread sleeps at the gate it may still be ready; asleep, it never is.
  bool slept = false;
  for (const auto until = std::chrono::steady_clock::now() + 2min; !slept && std::chrono::steady_clock::now() < until;) {
    slept = id != 0 && !kelvo_base::os::thread_ready(id);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(slept);
  gate.let_through();
  waiting.join();
  EXPECT_FALSE(kelvo_base::os::thread_ready(id));
}

// Work watched from outside: each look gives the measure as it is then, on a clock the test
// moves. Only a whole bound without a change gives up, however long the work takes in all.
TEST(ProgressBound, GivesUpOnlyAfterABoundWithoutAChange) {
  struct Look {
    long long at_ms;
    std::uint64_t measure;
    bool exceeded;
  };
  struct Case {
    std::string name;
    long long bound_ms;
    std::vector<Look> looks;
  };
  std::vector<Look> moving;  // a change every 99 ms, for 990 bounds in all
  for (int i = 1; i <= 1000; ++i) moving.push_back({99LL * i, static_cast<std::uint64_t>(i), false});
  moving.push_back({99LL * 1000 + 99, 1000, false});
  moving.push_back({99LL * 1000 + 100, 1000, true});
  const std::vector<Case> cases = {
      {"never moves", 100, {{0, 0, false}, {99, 0, false}, {100, 0, true}, {500, 0, true}}},
      {"each change starts the bound again", 100,
       {{90, 5, false}, {180, 5, false}, {189, 5, false}, {190, 5, true}, {400, 6, false}, {499, 6, false},
        {500, 6, true}}},
      {"a measure that falls is a change too", 100, {{90, 5, false}, {150, 0, false}, {249, 0, false}, {250, 0, true}}},
      {"keeps moving far past the bound", 100, moving},
      {"no time at all", 0, {{0, 0, true}, {0, 7, true}}},
      {"less than none", -5, {{0, 3, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto origin = std::chrono::steady_clock::time_point();
    long long now_ms = 0;
    bc::ProgressBound bound(std::chrono::milliseconds(c.bound_ms),
                            [&] { return origin + std::chrono::milliseconds(now_ms); });
    for (const Look& look : c.looks) {
      now_ms = look.at_ms;
      EXPECT_EQ(bound.exceeded(look.measure), look.exceeded) << "at " << look.at_ms << " ms, measure " << look.measure;
    }
  }
}

}  // namespace bounded_call_tests
