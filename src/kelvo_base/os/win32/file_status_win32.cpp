/*
 * Queries and changes file system entries: status through links, folder creation, removal of whole
 * trees, and reading and creating links. Status opens the entry so that links are followed,
 * whereas removal and link reading work on the link itself. Removal takes the attributes of the
 * top entry, then recurses with those that each folder listing supplies. Failures come back as
 * OsError values, so an error code must be picked up before a later system call can replace it.
 */
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <optional>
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
  // The count is unsigned, so dividing before the epoch is subtracted rounds down for dates before
  // 1970 as well. One interval before 1970 leaves 11,644,473,599 seconds and remainder 9,999,999,
  // which gives -1 seconds and 999,999,900 nanoseconds.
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
  // The object owns its handle; a copy would close it a second time.
  AttributeHandle(const AttributeHandle&) = delete;
  AttributeHandle& operator=(const AttributeHandle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Windows refuses to delete a read-only entry, so remove_entry calls this first. The other
// attribute bits are passed back unchanged.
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
  // This test must come before the folder walk: a junction also carries the directory bit, and
  // listing it would delete the contents of its target.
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
  // The listing is gathered in full and its handle closed before anything is deleted, so deletions
  // cannot disturb the enumeration and no search handle stays open during the recursion.
  std::vector<std::pair<std::wstring, DWORD>> children;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((p + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // "File not found" means that the folder lists nothing, not even the dot entries; it goes on
    // to be removed as empty.
    if (err != ERROR_FILE_NOT_FOUND) return std::unexpected(OsError::windows(static_cast<std::int32_t>(err)));
  } else {
    do {
      std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") children.emplace_back(p + L"\\" + name, data.dwFileAttributes);
    } while (FindNextFileW(find, &data));
    // FindNextFileW returns false both at the end and on failure; only this code tells them apart,
    // and it has to be read before FindClose.
    DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return std::unexpected(OsError::windows(static_cast<std::int32_t>(err)));
  }
  // Children go first because RemoveDirectoryW accepts only an empty folder. The first failure
  // ends the walk, and what was already deleted stays deleted.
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
  // Folders are tested first because they too have a disk handle. Anything that is neither a
  // folder nor on disk keeps the default type and size of FileStatus.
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
  // Only the last component is created; an existing name or a missing parent is an error.
  if (!CreateDirectoryW(p.c_str(), nullptr)) return last_failure();
  return {};
}

OsResult<void> remove_tree(const std::filesystem::path& p) {
  // This call does not follow links, so a link given as the root is removed without entering its
  // target.
  DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
  return remove_entry(p.native(), attributes);
}

OsResult<std::filesystem::path> link_target(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure();
  std::vector<unsigned char> buffer(16 * 1024);  // MAXIMUM_REPARSE_DATA_BUFFER_SIZE
  DWORD got = 0;
  const BOOL read = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &got, nullptr);
  // Saved before CloseHandle can change it; it has meaning only when the read failed.
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!read) {
    // Not a reparse point at all: nothing that names another path.
    if (err == ERROR_NOT_A_REPARSE_POINT) return std::unexpected(OsError::windows(ERROR_INVALID_PARAMETER));
    return std::unexpected(OsError::windows(static_cast<std::int32_t>(err)));
  }
  // The reparse data's header, then for a symbolic link and a junction four 16-bit fields
  // (offset and length in bytes of the substitute and the print name), a symbolic link's
  // 32-bit flags, and the names' buffer.
  const auto field16 = [&](std::size_t at) -> std::uint16_t {
    // Fields are little-endian, so bytes 14 00 (hex) give 20. A field beyond the returned data
    // reads as 0.
    return at + 2 <= got ? static_cast<std::uint16_t>(buffer[at] | (buffer[at + 1] << 8)) : 0;
  };
  // The header takes 8 bytes, and the tag below is read from the first four without further
  // checks.
  if (got < 8) return std::unexpected(OsError::windows(ERROR_INVALID_PARAMETER));
  const DWORD tag = static_cast<DWORD>(buffer[0]) | (static_cast<DWORD>(buffer[1]) << 8) |
                    (static_cast<DWORD>(buffer[2]) << 16) | (static_cast<DWORD>(buffer[3]) << 24);
  std::size_t names = 0;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    // The names start at byte 20 for a symbolic link and at byte 16 for a junction, which has no
    // flags field.
    names = 8 + 12;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = 8 + 8;
  } else {
    return std::unexpected(OsError::windows(ERROR_INVALID_PARAMETER));
  }
  const auto name_at = [&](std::size_t offset_field) -> std::optional<std::wstring> {
    const std::size_t offset = field16(8 + offset_field);
    const std::size_t length = field16(8 + offset_field + 2);
    // Offsets and lengths come from the data on disk, so they are checked before the copy. With
    // names at 20, offset 8 and length 6, got must be at least 34, and the text has 3 units. An
    // odd length cannot be UTF-16.
    if (length % 2 != 0 || names + offset + length > got) return std::nullopt;
    std::wstring text(length / 2, L'\0');
    std::memcpy(text.data(), buffer.data() + names + offset, length);
    return text;
  };
  const auto substitute = name_at(0);
  const auto print = name_at(4);
  if (!substitute || !print) return std::unexpected(OsError::windows(ERROR_INVALID_PARAMETER));
  // The print name is the path as the user gave it; the substitute name is the system's form,
  // \??\ before an absolute path.
  std::wstring target = !print->empty() ? *print : *substitute;
  if (print->empty() && target.starts_with(L"\\??\\")) target.erase(0, 4);
  return std::filesystem::path(target);
}

OsResult<void> create_link(const std::filesystem::path& target, const std::filesystem::path& at, bool folder) {
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // The link itself records whether it stands for a folder, so the caller must say which; the
  // target is not looked up here.
  const DWORD flags = kAllowUnprivileged | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!CreateSymbolicLinkW(at.c_str(), target.c_str(), flags)) return last_failure();
  return {};
}

// Nothing is ever reported missing on Windows, and give_owner_rights accordingly succeeds without
// touching the path.
bool owner_rights_missing(const std::filesystem::path&, bool) { return false; }

OsResult<void> give_owner_rights(const std::filesystem::path&, bool) { return {}; }

}  // namespace kelvo_base::os
