#pragma once
// Test-only: every flush system call the OS layer makes, seen where it reaches the system, so
// that a test holds the flush itself and not only the names the layer meant to flush.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"

namespace kelvo_test {

// One flush system call, after the system answered it.
struct FlushCall {
  kelvo_base::os::FlushSyscall call;
  // The file or folder of the handle flushed; the volume of a FileSystem flush is the file
  // system it put on the disk.
  kelvo_base::os::FileIdentity flushed;
  int error = 0;  // the system's answer: 0, an errno value or a Windows system error code
};

// Whether the call put `file` on the disk: a FileSystem flush of its volume, or a File flush of
// the file or folder itself.
bool covers(const FlushCall& call, const kelvo_base::os::FileIdentity& file);

// While it lives, each flush system call of the process is passed on to the system and then
// shown to `seen`, on the thread that made it. One at a time.
class FlushCalls {
 public:
  explicit FlushCalls(std::function<void(const FlushCall&)> seen);
  ~FlushCalls();
  FlushCalls(const FlushCalls&) = delete;
  FlushCalls& operator=(const FlushCalls&) = delete;
};

// Watches names that a step publishes by renaming a written file over them: each File flush is
// noted with the file every watched name held at that moment, so that a test can require that
// what a name holds in the end was flushed by itself before the rename gave it the name. A
// flush of the whole file system does not count: it is not the writer's own flush, and a later
// barrier would hide a missing one.
class PublishedFlushes {
 public:
  explicit PublishedFlushes(std::vector<std::filesystem::path> names);
  // Stops watching; what was seen stays.
  void stop();
  // Empty when the file now at `name` (one of the watched names) had a File flush of its own
  // while the name did not yet hold it; otherwise what was not flushed, for the test's message.
  std::string unflushed(const std::filesystem::path& name) const;

 private:
  struct Seen {
    FlushCall call;
    std::vector<std::optional<kelvo_base::os::FileIdentity>> held;  // per watched name
  };
  std::vector<std::filesystem::path> names_;
  std::vector<Seen> seen_;
  std::optional<FlushCalls> calls_;
};

}  // namespace kelvo_test
