/*
 * Appends bytes to a file on disk, creating it when missing, in chunks of at most 1 GiB; bytes
 * written before a failure stay in the file.
 */
#include <windows.h>

#include <algorithm>

#include "kelvo_base/os/append.hpp"

namespace kelvo_base::os {

OsResult<void> append_to_file(const std::filesystem::path& p, std::string_view bytes) {
  // With FILE_APPEND_DATA alone, writes go to the current end of the file, even when another
  // process appends in between.
  HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(OsError::last());
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return std::unexpected(not_regular_file(p));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) {
      OsError e = OsError::last();
      CloseHandle(h);
      return std::unexpected(std::move(e));
    }
    done += written;
  }
  CloseHandle(h);
  return {};
}

}  // namespace kelvo_base::os
