#include "kelvo_base/bounded_call.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kelvo_base/os/holders.hpp"

namespace kelvo_base::bounded_call {

namespace {

// Calls given up on that have not returned yet.
std::atomic<int> g_left{0};

struct Shared {
  std::mutex lock;
  std::condition_variable ended_signal;
  bool ended = false;
  bool given_up = false;
};

}  // namespace

bool run_within(std::function<void()> call, std::chrono::milliseconds bound) {
  auto shared = std::make_shared<Shared>();
  auto task = std::make_shared<std::function<void()>>(std::move(call));
  std::thread thread;
  try {
    thread = std::thread([shared, task] {
      (*task)();
      std::scoped_lock hold(shared->lock);
      shared->ended = true;
      if (shared->given_up) g_left.fetch_sub(1);
      shared->ended_signal.notify_all();
    });
  } catch (const std::system_error&) {
    (*task)();
    return true;
  }
  std::unique_lock hold(shared->lock);
  if (shared->ended_signal.wait_for(hold, bound, [&] { return shared->ended; })) {
    hold.unlock();
    thread.join();
    return true;
  }
  shared->given_up = true;
  g_left.fetch_add(1);
  hold.unlock();
  thread.detach();
  return false;
}

// A holder scan leaves its own threads in reads that did not answer.
bool left_waiting() { return g_left.load() > 0 || os::holder_scans_left_waiting(); }

}  // namespace kelvo_base::bounded_call
