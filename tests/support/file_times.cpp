/*
 * Sets a path's modification time through the Win32 or POSIX call for it, and reports a failure as
 * text.
 */
#include "support/file_times.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

namespace kelvo_test {

std::string set_last_write_time(const std::filesystem::path& p, std::int64_t seconds, std::uint32_t nanoseconds) {
#ifdef _WIN32
  // FILETIME counts 100 ns steps from 1601, 11,644,473,600 seconds before 1970: -1 s and 500 ns
  // become 116,444,735,990,000,005.
  const std::int64_t intervals = (seconds + 11'644'473'600) * 10'000'000 + nanoseconds / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(intervals));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(intervals) >> 32);
  // The backup flag lets a folder be opened too.
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "CreateFileW failed with error " + std::to_string(GetLastError());
  const BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  // Read before CloseHandle, which may replace it.
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return "SetFileTime failed with error " + std::to_string(err);
  return {};
#else
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return std::strerror(errno);
  return {};
#endif
}

}  // namespace kelvo_test
