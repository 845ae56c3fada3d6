#include "kelvo_base/bounded_call.hpp"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kelvo_base/os/process.hpp"

namespace kelvo_base::bounded_call {

namespace {

// Calls given up on that have not returned yet.
std::atomic<int> g_left{0};

struct Progress final : Steps {
  std::mutex lock;
  std::condition_variable moved;
  std::string current;
  std::uint64_t started = 0;  // steps started so far
  std::optional<std::uint64_t> thread;  // the call's thread, once it runs
  bool ended = false;
  bool given_up = false;

  // No wake-up of the waiter: it looks at the count once per bound. A holder scan makes a step
  // of every read, hundreds of thousands on a busy machine, and a wake-up each would cost more
  // than the reads.
  void step(std::string what) override {
    std::scoped_lock hold(lock);
    current = std::move(what);
    ++started;
  }
};

}  // namespace

std::optional<std::string> run_by_progress(std::function<void(Steps&)> call, std::chrono::milliseconds bound) {
  auto progress = std::make_shared<Progress>();
  auto task = std::make_shared<std::function<void(Steps&)>>(std::move(call));
  std::thread thread;
  try {
    thread = std::thread([progress, task] {
      {
        std::scoped_lock hold(progress->lock);
        progress->thread = os::calling_thread_id();
      }
      (*task)(*progress);
      std::scoped_lock hold(progress->lock);
      progress->ended = true;
      if (progress->given_up) g_left.fetch_sub(1);
      progress->moved.notify_all();
    });
  } catch (const std::system_error&) {
    (*task)(*progress);
    return std::nullopt;
  }
  std::unique_lock hold(progress->lock);
  std::uint64_t seen = progress->started;
  for (;;) {
    if (progress->moved.wait_for(hold, bound, [&] { return progress->ended; })) {
      hold.unlock();
      thread.join();
      return std::nullopt;
    }
    // A step begun within the last bound: the call moves on. Only a step that has run for a
    // whole bound since the last look (one to two bounds in all) is looked at further.
    if (progress->started != seen) {
      seen = progress->started;
      continue;
    }
    // A step still running, or only waiting for a processor on a busy machine, moves on: only
    // one that waits in the kernel (a file system that does not answer) is given up on, so how
    // busy the machine is never decides. A thread not yet started waits for a processor too.
    if (!progress->thread || os::thread_ready(*progress->thread)) continue;
    break;
  }
  progress->given_up = true;
  g_left.fetch_add(1);
  std::string stuck = progress->current;
  hold.unlock();
  thread.detach();
  return stuck;
}

ProgressBound::ProgressBound(std::chrono::nanoseconds bound, Clock clock)
    : bound_(bound), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      moved_(clock_()) {}

bool ProgressBound::exceeded(std::uint64_t measure) {
  if (bound_ <= std::chrono::nanoseconds::zero()) return true;
  const auto now = clock_();
  if (measure != last_) {
    last_ = measure;
    moved_ = now;
    return false;
  }
  return now - moved_ >= bound_;
}

// Holder scans are bounded calls too: their threads left in reads are counted here.
bool left_waiting() { return g_left.load() > 0; }

}  // namespace kelvo_base::bounded_call
