#include "kelvo_base/os/holder_watch.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kelvo_base::os {
namespace {

std::atomic<std::int64_t> g_wait_ms{kUnansweredRead.count()};
std::atomic<HolderReadHook> g_hook{nullptr};

}  // namespace

namespace holder_watch {

struct Shared {
  explicit Shared(std::function<void(Reads&)> w) : work(std::move(w)) {}
  const std::function<void(Reads&)> work;
  // The bounded call whose reports count; one given up on sees another number.
  std::atomic<std::uint64_t> generation{0};

  std::mutex lock;
  bool listed = false;
  std::vector<std::uint32_t> pids;
  std::size_t next = 0;
  bool looking = false;  // at pids[next - 1]
  std::string name;
  HolderScan answer;
};

Reads::Reads(std::shared_ptr<Shared> shared, std::uint64_t generation, bounded_call::Steps& steps)
    : shared_(std::move(shared)), generation_(generation), steps_(steps) {}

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

// Every answered read is a step of the bounded call: the wait starts again from it.
bool Reads::answered() {
  steps_.step("read");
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

HolderScan watch(std::function<void(Reads&)> work) {
  auto shared = std::make_shared<Shared>(std::move(work));
  const auto wait = std::chrono::milliseconds(g_wait_ms.load(std::memory_order_relaxed));
  for (;;) {
    const std::uint64_t generation = shared->generation.load(std::memory_order_acquire);
    // Without a thread to be had, the call runs on the caller's own, unbounded, and returns.
    const auto stuck = bounded_call::run_by_progress(
        [shared, generation](bounded_call::Steps& steps) {
          Reads reads(shared, generation, steps);
          shared->work(reads);
        },
        wait);
    std::scoped_lock hold(shared->lock);
    if (!stuck) break;
    // Not one read answered for a whole wait: that call is given up on, and what it reports
    // from now on does not count.
    shared->generation.fetch_add(1, std::memory_order_acq_rel);
    shared->answer.incomplete = true;
    const bool on_a_process = shared->looking;
    const std::uint32_t pid = on_a_process ? shared->pids[shared->next - 1] : 0;
    if (on_a_process && pid != 0) shared->answer.unchecked.push_back({pid, shared->name});
    shared->looking = false;
    // Stuck before any process (the list itself did not answer): the answer stays incomplete.
    if (!on_a_process) break;
  }
  std::scoped_lock hold(shared->lock);
  return shared->answer;
}

}  // namespace holder_watch

// The holder scans' threads left in reads are counted with every other bounded call's.
bool holder_scans_left_waiting() { return bounded_call::left_waiting(); }

std::chrono::milliseconds set_unanswered_read_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_wait_ms.exchange(wait.count(), std::memory_order_relaxed));
}

HolderReadHook set_holder_read_hook(HolderReadHook hook) { return g_hook.exchange(hook, std::memory_order_acq_rel); }

}  // namespace kelvo_base::os
