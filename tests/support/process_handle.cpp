/*
 * Opens another process by its id and hands the raw handle back as a plain number, which the
 * receiver then has to close.
 */
#include "support/process_handle.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kelvo_test {

std::optional<std::uint64_t> open_process_handle(std::uint32_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  // Goes through uintptr_t so that a Windows pointer-like handle and a Linux descriptor fit the
  // same return type.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
#else
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0) return std::nullopt;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<std::uint64_t>(fd);
#endif
}

}  // namespace kelvo_test
