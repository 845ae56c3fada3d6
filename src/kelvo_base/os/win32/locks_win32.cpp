#include <windows.h>

#include <utility>

#include "kelvo_base/os/locks.hpp"

namespace kelvo_base::os {

namespace {

constexpr DWORD kLockShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kWholeLow = 0xFFFFFFFF;
constexpr DWORD kWholeHigh = 0xFFFFFFFF;

// Locks the whole range without waiting; true when taken, false on a lock violation, and the
// error code otherwise.
std::expected<bool, DWORD> lock_whole(HANDLE h, LockMode mode) {
  OVERLAPPED ov{};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (mode == LockMode::Exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (LockFileEx(h, flags, 0, kWholeLow, kWholeHigh, &ov)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION) return false;
  return std::unexpected(err);
}

void unlock_whole(HANDLE h) {
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, kWholeLow, kWholeHigh, &ov);
}

}  // namespace

LockFile::~LockFile() { close(); }

LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), locked_(std::exchange(other.locked_, false)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

OsResult<LockFile> LockFile::open_or_create(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, kLockShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(OsError::last());
  LockFile f;
  f.handle_ = h;
  return f;
}

namespace {

// Opens a lock file or mark with the reparse point flag, so that a link at the name is opened
// as itself (never created or opened through), and refuses anything but a file on the disk:
// a folder, a name-surrogate reparse point, a pipe or a device.
OsResult<HANDLE> open_regular_nofollow(const std::filesystem::path& p, DWORD disposition) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, kLockShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const OsError e = OsError::last();
    // A folder is refused as access denied unless opened with backup semantics.
    const DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return std::unexpected(not_regular_file(p));
    return std::unexpected(e);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    const OsError e = OsError::last();
    CloseHandle(h);
    return std::unexpected(e);
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) return std::unexpected(not_regular_file(p));
    // Other reparse points are the file itself: open its content as usual.
    h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, kLockShareAll, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(OsError::last());
  }
  if (GetFileType(h) != FILE_TYPE_DISK || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    return std::unexpected(not_regular_file(p));
  }
  return h;
}

}  // namespace

OsResult<LockFile> LockFile::open_or_create_nofollow(const std::filesystem::path& p) {
  auto h = open_regular_nofollow(p, OPEN_ALWAYS);
  if (!h) return std::unexpected(std::move(h).error());
  LockFile f;
  f.handle_ = *h;
  return f;
}

OsResult<LockFile> LockFile::open_existing_nofollow(const std::filesystem::path& p) {
  auto h = open_regular_nofollow(p, OPEN_EXISTING);
  if (!h) return std::unexpected(std::move(h).error());
  LockFile f;
  f.handle_ = *h;
  return f;
}

bool LockFile::is_open() const { return handle_ != nullptr; }

OsResult<std::size_t> LockFile::read(void* buffer, std::size_t size) {
  DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
    return std::unexpected(OsError::last());
  }
  return static_cast<std::size_t>(got);
}

OsResult<std::uint64_t> LockFile::size() {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &s)) return std::unexpected(OsError::last());
  return static_cast<std::uint64_t>(s.QuadPart);
}

OsResult<void> LockFile::write_all(const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), p, want, &done, nullptr)) {
      return std::unexpected(OsError::last());
    }
    p += done;
    size -= done;
  }
  return {};
}

OsResult<FileIdentity> LockFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(static_cast<HANDLE>(handle_), &info)) return std::unexpected(OsError::last());
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

OsResult<void> LockFile::rewind() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(static_cast<HANDLE>(handle_), zero, nullptr, FILE_BEGIN)) {
    return std::unexpected(OsError::last());
  }
  return {};
}

OsResult<bool> LockFile::try_lock(LockMode mode) {
  auto r = lock_whole(static_cast<HANDLE>(handle_), mode);
  if (!r) return std::unexpected(OsError::windows(static_cast<std::int32_t>(r.error())));
  if (*r) locked_ = true;
  return *r;
}

void LockFile::close() {
  if (handle_ != nullptr) {
    // Closing releases the lock too, but Windows may do that lazily; unlocking first makes
    // the file free the moment this returns.
    if (locked_) unlock_whole(static_cast<HANDLE>(handle_));
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    locked_ = false;
  }
}

bool is_lock_violation(const OsError& e) { return e.is_windows(ERROR_LOCK_VIOLATION); }

bool lock_conflicts(const std::filesystem::path& p, LockMode mode) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, kLockShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A shared attempt conflicts only with an exclusive holder, an exclusive attempt with any.
  auto r = lock_whole(h, mode);
  bool conflict = r.has_value() && !*r;
  if (r.has_value() && *r) unlock_whole(h);
  CloseHandle(h);
  return conflict;
}

}  // namespace kelvo_base::os
