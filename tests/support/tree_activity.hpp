#pragma once
// Test-only: whether a started program, together with every process it started, still does
// anything: uses processor time, reads or writes, starts another process, or grows a file it
// writes to. A test that must not wait for ever on a program waits for as long as this keeps
// moving and gives up only after it stood still for a whole bound, so that a loaded machine
// makes a run longer but never changes its verdict, while a program blocked for good (on a
// FIFO, a lock, a file system that does not answer) is still given up on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelvo_test {

class TreeActivity {
 public:
  // Linux: the process `pid` and its descendants, found by their parents, by the process group
  // `pid` leads, and, once seen, by their start time after their parent has ended. Windows: the
  // processes of `job` (a job object the program was put in before it ran; none when null, as
  // where the system would not nest it) and the program's own process handle `process`.
  // Without `process`, the process is opened by its id.
  explicit TreeActivity(std::uint32_t pid, void* process = nullptr, void* job = nullptr);
  ~TreeActivity();
  TreeActivity(const TreeActivity&) = delete;
  TreeActivity& operator=(const TreeActivity&) = delete;

  // A file the program writes to (its captured output): its growth counts as work, also where
  // the system does not tell a process's reads and writes.
  void watch_file(const std::filesystem::path& path);

  // True when the tree has not moved for `bound` (since this was made, or since the last look
  // that saw it move). Looks at it at most every 200 ms, the first time 200 ms after it was
  // made; a call in between answers from the last look, so a caller may ask in a tight loop
  // and a program that ends at once costs no look.
  bool still_for(std::chrono::milliseconds bound);

  // Kills every process of the tree (Linux: each one found by a fresh look, and the group;
  // Windows: the job, or the process without one).
  void kill_all();

 private:
  // Every counter of the tree by a name that stays its own for the life of what it counts.
  std::map<std::string, std::uint64_t> look();

  std::uint32_t pid_;
  void* process_;
  void* job_;
  bool owns_process_ = false;
  std::vector<std::filesystem::path> files_;
  std::map<std::uint32_t, std::uint64_t> members_;  // Linux: process id -> start time, seen so far
  std::map<std::string, std::uint64_t> last_;
  std::chrono::steady_clock::time_point moved_at_;
  std::chrono::steady_clock::time_point looked_at_;  // the first look comes after one pause
};

}  // namespace kelvo_test
