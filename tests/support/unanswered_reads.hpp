#pragma once
// A holder scan's read that does not answer, as a process stuck on a file system that stopped
// answering gives it: while an UnansweredReads lives, the reads of one process's tables block
// from a chosen one on (Windows: every Restart Manager call, the process id 0), the scan's
// wait for an answer is short, and Linux does not ask the kernel first whether anyone has the
// file open (the processes are read). Going, it lets every blocked read go on and puts all back.
#include <chrono>
#include <cstdint>

namespace kelvo_test {

class UnansweredReads {
 public:
  // In each scan, the process's first `answered` reads answer; every later one blocks.
  explicit UnansweredReads(std::uint32_t pid, int answered = 0,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(300));
  UnansweredReads(const UnansweredReads&) = delete;
  UnansweredReads& operator=(const UnansweredReads&) = delete;
  ~UnansweredReads();

  // The reads that have blocked so far.
  int blocked() const;

 private:
  std::chrono::milliseconds kept_wait_;
  bool kept_lease_question_ = true;
};

}  // namespace kelvo_test
