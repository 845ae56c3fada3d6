#include <windows.h>

#include <string>
#include <vector>

#include "kelvo_base/os/file_status.hpp"

namespace kelvo_base::os {
namespace {

std::unexpected<OsError> last_failure() { return std::unexpected(OsError::last()); }

// 100-nanosecond intervals since 1601 to seconds and nanoseconds since 1970, exactly: the
// division rounds toward negative infinity so that the nanoseconds stay non-negative.
FileTime from_filetime(const FILETIME& ft) {
  constexpr std::int64_t kIntervalsPerSecond = 10'000'000;
  constexpr std::int64_t kEpochSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01
  const std::uint64_t intervals = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  FileTime t;
  t.seconds = static_cast<std::int64_t>(intervals / kIntervalsPerSecond) - kEpochSeconds;
  t.nanoseconds = static_cast<std::uint32_t>(intervals % kIntervalsPerSecond) * 100;
  return t;
}

// A handle that only reads attributes; backup semantics let it open folders, and without
// FILE_FLAG_OPEN_REPARSE_POINT the system follows links as it does when a file is opened.
class AttributeHandle {
 public:
  explicit AttributeHandle(const std::filesystem::path& p)
      : h_(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
  ~AttributeHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  AttributeHandle(const AttributeHandle&) = delete;
  AttributeHandle& operator=(const AttributeHandle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

OsResult<void> make_writable(const std::wstring& p, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    if (!SetFileAttributesW(p.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
      return last_failure();
  }
  return {};
}

OsResult<void> remove_entry(const std::wstring& p, DWORD attributes) {
  if (auto w = make_writable(p, attributes); !w) return w;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link or junction is removed as itself; its target is left alone.
    BOOL done = folder ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
    if (!done) return last_failure();
    return {};
  }
  if (!folder) {
    if (!DeleteFileW(p.c_str())) return last_failure();
    return {};
  }
  std::vector<std::pair<std::wstring, DWORD>> children;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((p + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return std::unexpected(OsError::windows(static_cast<std::int32_t>(err)));
  } else {
    do {
      std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") children.emplace_back(p + L"\\" + name, data.dwFileAttributes);
    } while (FindNextFileW(find, &data));
    DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return std::unexpected(OsError::windows(static_cast<std::int32_t>(err)));
  }
  for (const auto& [child, child_attributes] : children) {
    if (auto r = remove_entry(child, child_attributes); !r) return r;
  }
  if (!RemoveDirectoryW(p.c_str())) return last_failure();
  return {};
}

}  // namespace

OsResult<FileStatus> status_follow(const std::filesystem::path& p) {
  AttributeHandle h(p);
  if (!h.ok()) return last_failure();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return last_failure();
  FileStatus s;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    s.type = FileType::Directory;
  } else if (GetFileType(h.get()) == FILE_TYPE_DISK) {
    s.type = FileType::Regular;
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  s.last_write = from_filetime(info.ftLastWriteTime);
  return s;
}

OsResult<void> create_directory_new(const std::filesystem::path& p) {
  if (!CreateDirectoryW(p.c_str(), nullptr)) return last_failure();
  return {};
}

OsResult<void> remove_tree(const std::filesystem::path& p) {
  DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
  return remove_entry(p.native(), attributes);
}

}  // namespace kelvo_base::os
