// A call waited for by its progress: it is given up only when one of its steps does not end,
// never for the time the whole call takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kelvo_base/bounded_call.hpp"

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

}  // namespace bounded_call_tests
