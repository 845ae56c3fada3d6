#pragma once
// Test-only: a handle of another process such as a program receives from the one that started
// it, to stand in for that starter in the waits that take one.
#include <cstdint>
#include <optional>

namespace kelvo_test {

// Linux: a pidfd of the process; Windows: a process handle that can wait for it and read its
// times. Closed by the wait it is given to. None when it cannot be opened.
std::optional<std::uint64_t> open_process_handle(std::uint32_t pid);

}  // namespace kelvo_test
