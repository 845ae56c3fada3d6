#pragma once
// Test-only: every flush system call the OS layer makes, seen where it reaches the system, so
// that a test holds the flush itself and not only the names the layer meant to flush.
#include <functional>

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

}  // namespace kelvo_test
