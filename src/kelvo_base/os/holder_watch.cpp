#include "kelvo_base/os/holder_watch.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelvo_base::os {
namespace {

std::atomic<std::int64_t> g_wait_ms{kUnansweredRead.count()};
std::atomic<HolderReadHook> g_hook{nullptr};
// Threads given up on whose read has not returned yet.
std::atomic<int> g_left{0};

}  // namespace

namespace holder_watch {

struct Shared {
  explicit Shared(std::function<void(Reads&)> w) : work(std::move(w)) {}
  const std::function<void(Reads&)> work;
  // Counts every read that answered, of whichever thread; the watcher only compares it.
  std::atomic<std::uint64_t> reads{0};
  // The thread whose reports count; a thread given up on sees another number.
  std::atomic<std::uint64_t> generation{0};

  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  bool listed = false;
  std::vector<std::uint32_t> pids;
  std::size_t next = 0;
  bool looking = false;  // at pids[next - 1]
  std::string name;
  HolderScan answer;
};

Reads::Reads(std::shared_ptr<Shared> shared, std::uint64_t generation)
    : shared_(std::move(shared)), generation_(generation) {}

bool Reads::current() const { return shared_->generation.load(std::memory_order_acquire) == generation_; }

bool Reads::listed() const {
  std::scoped_lock hold(shared_->lock);
  return shared_->listed;
}

void Reads::list(std::vector<std::uint32_t> pids) {
  std::scoped_lock hold(shared_->lock);
  if (!current()) return;
  shared_->pids = std::move(pids);
  shared_->listed = true;
}

std::optional<std::uint32_t> Reads::next() {
  std::scoped_lock hold(shared_->lock);
  shared_->looking = false;
  if (!current() || shared_->next >= shared_->pids.size()) return std::nullopt;
  shared_->looking = true;
  shared_->name.clear();
  return shared_->pids[shared_->next++];
}

void Reads::named(std::string name) {
  std::scoped_lock hold(shared_->lock);
  if (current()) shared_->name = std::move(name);
}

void Reads::before_read(std::uint32_t pid) const {
  if (const HolderReadHook hook = g_hook.load(std::memory_order_acquire)) hook(pid);
}

bool Reads::answered() {
  shared_->reads.fetch_add(1, std::memory_order_relaxed);
  return current();
}

void Reads::found(FileHolder holder) {
  std::scoped_lock hold(shared_->lock);
  if (current()) shared_->answer.holders.push_back(std::move(holder));
}

void Reads::incomplete() {
  std::scoped_lock hold(shared_->lock);
  if (current()) shared_->answer.incomplete = true;
}

namespace {

void run(const std::shared_ptr<Shared>& shared, std::uint64_t generation) {
  Reads reads(shared, generation);
  shared->work(reads);
  std::scoped_lock hold(shared->lock);
  if (shared->generation.load() == generation) {
    shared->done = true;
    shared->ended.notify_all();
  } else {
    g_left.fetch_sub(1);
  }
}

bool start(const std::shared_ptr<Shared>& shared, std::uint64_t generation) {
  try {
    std::thread([shared, generation] { run(shared, generation); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

HolderScan watch(std::function<void(Reads&)> work) {
  auto shared = std::make_shared<Shared>(std::move(work));
  // Without a thread to be had, the scan runs on the caller's own, unwatched.
  if (!start(shared, 0)) {
    run(shared, 0);
    return shared->answer;
  }
  const auto wait = std::chrono::milliseconds(g_wait_ms.load(std::memory_order_relaxed));
  std::unique_lock hold(shared->lock);
  std::uint64_t seen = shared->reads.load(std::memory_order_relaxed);
  for (;;) {
    if (shared->ended.wait_for(hold, wait, [&] { return shared->done; })) break;
    const std::uint64_t now = shared->reads.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      continue;
    }
    // Not one read answered for a whole wait: the thread's read is given up on.
    shared->answer.incomplete = true;
    const bool on_a_process = shared->looking;
    const std::uint32_t pid = on_a_process ? shared->pids[shared->next - 1] : 0;
    if (on_a_process && pid != 0) shared->answer.unchecked.push_back({pid, shared->name});
    shared->looking = false;
    g_left.fetch_add(1);
    const std::uint64_t generation = shared->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Stuck before any process (the list itself did not answer), or no thread for the rest:
    // the answer stays incomplete.
    if (!on_a_process || !start(shared, generation)) break;
  }
  return shared->answer;
}

}  // namespace holder_watch

bool holder_scans_left_waiting() { return g_left.load() > 0; }

std::chrono::milliseconds set_unanswered_read_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_wait_ms.exchange(wait.count(), std::memory_order_relaxed));
}

HolderReadHook set_holder_read_hook(HolderReadHook hook) { return g_hook.exchange(hook, std::memory_order_acq_rel); }

}  // namespace kelvo_base::os
