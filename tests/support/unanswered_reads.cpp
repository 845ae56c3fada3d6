#include "support/unanswered_reads.hpp"

#include <condition_variable>
#include <mutex>

#include "kelvo_base/os/holders.hpp"

namespace kelvo_test {
namespace {

std::mutex g_lock;
std::condition_variable g_released;
std::uint32_t g_pid = 0;
int g_answered = 0;
// Each scan reads on threads of its own: the reads are counted per thread, so each scan's
// reads of the process block from the same one on.
thread_local int t_seen = 0;
int g_blocked = 0;
bool g_release = true;

void hook(std::uint32_t pid) {
  std::unique_lock hold(g_lock);
  if (g_release || pid != g_pid || ++t_seen <= g_answered) return;
  ++g_blocked;
  g_released.wait(hold, [] { return g_release; });
}

}  // namespace

UnansweredReads::UnansweredReads(std::uint32_t pid, int answered, std::chrono::milliseconds wait) {
  {
    std::scoped_lock hold(g_lock);
    g_pid = pid;
    g_answered = answered;
    g_blocked = 0;
    g_release = false;
  }
  kept_wait_ = kelvo_base::os::set_unanswered_read_wait(wait);
  // The scans must read the processes' tables for a read to go unanswered: the kernel is not
  // asked first whether anyone has the file open.
  kept_lease_question_ = kelvo_base::os::set_lease_question(false);
  kelvo_base::os::set_holder_read_hook(&hook);
}

UnansweredReads::~UnansweredReads() {
  {
    std::scoped_lock hold(g_lock);
    g_release = true;
  }
  g_released.notify_all();
  kelvo_base::os::set_holder_read_hook(nullptr);
  kelvo_base::os::set_lease_question(kept_lease_question_);
  kelvo_base::os::set_unanswered_read_wait(kept_wait_);
}

int UnansweredReads::blocked() const {
  std::scoped_lock hold(g_lock);
  return g_blocked;
}

}  // namespace kelvo_test
