#pragma once
// The watcher of a holder scan: the scan's reads run as a call bounded by progress
// (bounded_call::run_by_progress, each answered read one step), so the caller waits for as long
// as they keep answering. A read that does not answer within the wait has its process given up on
// (reported as unchecked), and a new bounded call goes on with the next process; the old thread
// is left to its read.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/os/holders.hpp"

namespace kelvo_base::os::holder_watch {

struct Shared;

// The work's side of the watch: one per thread.
class Reads {
 public:
  Reads(std::shared_ptr<Shared> shared, std::uint64_t generation, bounded_call::Steps& steps);

  // Whether the processes to look at are already listed (by a thread given up on later).
  bool listed() const;
  void list(std::vector<std::uint32_t> pids);
  // The next process to look at; none at the end, or once this thread has been given up on.
  std::optional<std::uint32_t> next();
  // The name of the process being looked at, for the report if a read of it does not answer.
  void named(std::string name);
  // Before each read of a process's tables: the test seam's hook.
  void before_read(std::uint32_t pid) const;
  // One read answered. False once this thread has been given up on: the work then ends, and
  // nothing it reports counts any more.
  bool answered();
  void found(FileHolder holder);
  void incomplete();

 private:
  bool current() const;
  std::shared_ptr<Shared> shared_;
  std::uint64_t generation_;
  bounded_call::Steps& steps_;
};

// Runs `work` until it returns, as above; `work` must own everything it uses, for it may run
// on after the answer has been given. The holders come out in the order found.
HolderScan watch(std::function<void(Reads&)> work);

}  // namespace kelvo_base::os::holder_watch
