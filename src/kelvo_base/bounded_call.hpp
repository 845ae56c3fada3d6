#pragma once
// A call that may never return, asked on a thread of its own so that its caller waits for it
// only up to a bound. A folder on a drive or network share that stopped answering (a FUSE
// daemon that stopped, a dead network mount) leaves the thread that asks it waiting in the
// kernel, where nothing but the end of the process reaches it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelvo_base::bounded_call {

// What a call run by progress tells its waiter: each step is one question that may never
// return (a stat, an open, a folder listing), named before it is asked. A step ends when the
// next one starts or the call returns.
class Steps {
 public:
  virtual ~Steps() = default;
  virtual void step(std::string what) = 0;
};

// Runs `call` on a thread of its own and waits for it as long as it moves on: the wait is
// given up only when one step has not ended within `bound` (within one to two bounds of its
// start, as the waiter looks once per bound), however long the whole call takes.
// Empty when the call returned; otherwise the name of the step it is still waiting in, and the
// thread is left to its call, ending with it if it ever returns: `call` must own everything it
// uses (no reference to the caller's stack), and the process must end without waiting for the
// thread (left_waiting). Without a thread to be had, `call` runs on the caller's own thread,
// unbounded.
std::optional<std::string> run_by_progress(std::function<void(Steps&)> call, std::chrono::milliseconds bound);

// The same rule for work watched from outside rather than run as a call here (a child process,
// a helper's answer): the waiter looks now and then at a measure that changes while the work
// moves on (bytes it wrote, processor time it used) and gives up only once the measure has not
// changed for `bound`, however long the work takes in all.
class ProgressBound {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The bound starts now; `clock` is the monotonic clock unless a test gives its own.
  explicit ProgressBound(std::chrono::nanoseconds bound, Clock clock = {});
  // One look, with the measure as it is now: true once it has not changed for the bound. A
  // bound of zero or less allows no time at all: true at the first look.
  bool exceeded(std::uint64_t measure);

 private:
  std::chrono::nanoseconds bound_;
  Clock clock_;
  std::chrono::steady_clock::time_point moved_;
  std::uint64_t last_ = 0;
};

// Whether a call that run_by_progress stopped waiting for (a holder scan's read
// among them) has still not returned. A program then
// ends with std::_Exit once its output is written: a normal exit would run the destructors of
// objects such a thread may still use, and a sanitizer build's leak check would first stop
// every thread, which a thread waiting on a file system that does not answer never allows.
bool left_waiting();

}  // namespace kelvo_base::bounded_call
