// The file layer on Windows. Every path reaches the system as UTF-16 through the wide ("W")
// functions; the ANSI code page is never involved.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_nofollow.hpp"

namespace kelvo_base::os {

namespace fs = std::filesystem;

namespace detail {
extern std::atomic<std::uint64_t> g_bytes_read;  // files_common.cpp
void observe_durability(DurabilityCall call, const fs::path& path);  // files_common.cpp
int flush_syscall(FlushSyscall call, void* handle);  // files_common.cpp: through a test's caller, if any
}  // namespace detail

namespace {

void count_read(std::size_t n) { detail::g_bytes_read.fetch_add(n, std::memory_order_relaxed); }

// Information classes of Windows 10 1607 and later, which the toolchain's headers only declare
// for a newer target version than the one the build names.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kMaxChunk = DWORD{1} << 30;

OsError error_of(DWORD code) { return OsError::windows(static_cast<std::int32_t>(code)); }
OsError last_error() { return error_of(GetLastError()); }

const wchar_t* wide(const fs::path& p) { return p.c_str(); }

OsResult<File> open_with(const fs::path& p, DWORD access, DWORD disposition, DWORD flags) {
  HANDLE h = CreateFileW(wide(p), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return File::adopt(h);
}

// A reparse point that stands for another name: a symbolic link, a junction.
bool is_name_surrogate(DWORD tag) { return (tag & 0x20000000u) != 0; }

// The full path form of GetFullPathNameW, grown until it fits.
OsResult<std::wstring> full_path(const fs::path& p) {
  if (p.empty()) return std::unexpected(error_of(ERROR_INVALID_NAME));
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD n = GetFullPathNameW(wide(p), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return std::unexpected(last_error());
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
  return std::unexpected(error_of(ERROR_FILENAME_EXCED_RANGE));
}

// The handle-based rename: replaces the target even where MoveFileExW is refused, for example
// when the target is still open with delete sharing. Returns the error code, 0 on success.
DWORD rename_by_handle(const fs::path& from, const fs::path& to) {
  auto target = full_path(to);
  if (!target) return static_cast<DWORD>(target.error().code);
  HANDLE h = CreateFileW(wide(from), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const std::size_t name_bytes = target->size() * sizeof(wchar_t);
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
  std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target->c_str(), name_bytes + sizeof(wchar_t));
  DWORD result = 0;
  if (!SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(size))) result = GetLastError();
  CloseHandle(h);
  return result;
}

// The handle-based delete: POSIX semantics take the name away at once even while other
// handles with delete sharing stay open, and the read-only attribute is ignored.
DWORD delete_by_handle(const fs::path& p) {
  // No backup semantics: a folder must not be opened, so this never deletes one.
  HANDLE h = CreateFileW(wide(p), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  FILE_DISPOSITION_INFO_EX info{};
  info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
               FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  DWORD result = 0;
  if (!SetFileInformationByHandle(h, kFileDispositionInfoEx, &info, sizeof info)) result = GetLastError();
  CloseHandle(h);
  return result;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  const std::u16string u16 = utf8_to_utf16(text);
  return fs::path(std::wstring(u16.begin(), u16.end()));
}

std::string path_to_utf8(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

File File::adopt(void* handle) {
  File f;
  f.handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  return f;
}

OsResult<File> File::open_read(const fs::path& p) {
  return open_with(p, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

OsResult<File> File::open_read_nofollow(const fs::path& p) {
  auto f = open_with(p, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!f) return f;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(f->native(), FileAttributeTagInfo, &tag, sizeof tag))
    return std::unexpected(last_error());
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return f;
  if (is_name_surrogate(tag.ReparseTag)) return std::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
  // Other reparse points (placeholders of cloud storage, deduplicated files) are the file
  // itself: open them as usual so that their content is read.
  f->close();
  return open_read(p);
}

OsResult<File> File::open_read_regular(const fs::path& p) {
  // Opening a pipe or a device does not wait here; what is opened is judged by its handle: a
  // named pipe or a character device is not a disk file, and a folder is refused as well.
  auto f = open_read(p);
  if (!f) return f;
  if (GetFileType(f->native()) != FILE_TYPE_DISK) return std::unexpected(not_regular_file(p));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f->native(), &info)) return std::unexpected(last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::unexpected(not_regular_file(p));
  return f;
}

OsResult<File> open_read_regular_nofollow(const fs::path& p) {
  auto f = File::open_read_nofollow(p);
  if (!f) return f;
  if (GetFileType(f->native()) != FILE_TYPE_DISK) return std::unexpected(not_regular_file(p));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f->native(), &info)) return std::unexpected(last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::unexpected(not_regular_file(p));
  return f;
}

OsResult<File> File::create_new(const fs::path& p) {
  // CREATE_NEW fails on any existing name; opening the reparse point itself makes sure that a
  // link, even a dangling one, is never followed to create its target.
  return open_with(p, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

OsResult<File> File::create_truncate(const fs::path& p) {
  return open_with(p, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

OsResult<File> File::create_truncate_nofollow(const fs::path& p) {
  constexpr DWORD access = GENERIC_READ | GENERIC_WRITE;
  auto f = open_with(p, access, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!f) return f;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(f->native(), FileAttributeTagInfo, &tag, sizeof tag))
    return std::unexpected(last_error());
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (is_name_surrogate(tag.ReparseTag)) return std::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
    // Other reparse points are the file itself: write to its content as usual.
    f->close();
    f = open_with(p, access, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!f) return f;
  }
  if (GetFileType(f->native()) != FILE_TYPE_DISK) return std::unexpected(error_of(ERROR_ALREADY_EXISTS));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f->native(), &info)) return std::unexpected(last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::unexpected(error_of(ERROR_ALREADY_EXISTS));
  if (info.nNumberOfLinks > 1) return std::unexpected(error_of(ERROR_TOO_MANY_LINKS));
  // The handle's position is at the start: cutting there empties the file.
  if (!SetEndOfFile(f->native())) return std::unexpected(last_error());
  return f;
}

bool File::is_open() const { return handle_ != nullptr; }

OsResult<std::size_t> File::read(void* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = size < kMaxChunk ? static_cast<DWORD>(size) : kMaxChunk;
  if (!ReadFile(handle_, buffer, want, &got, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(error_of(err));
  }
  count_read(got);
  return got;
}

OsResult<std::size_t> File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = size < kMaxChunk ? static_cast<DWORD>(size) : kMaxChunk;
  if (!ReadFile(handle_, buffer, want, &got, &ov)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(error_of(err));
  }
  count_read(got);
  return got;
}

OsResult<void> File::write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    DWORD put = 0;
    const DWORD want = size < kMaxChunk ? static_cast<DWORD>(size) : kMaxChunk;
    if (!WriteFile(handle_, p, want, &put, nullptr)) return std::unexpected(last_error());
    if (put == 0) return std::unexpected(OsError::custom(IoClass::Other, "failed to write whole buffer"));
    p += put;
    size -= put;
  }
  return {};
}

OsResult<void> File::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    const DWORD want = size < kMaxChunk ? static_cast<DWORD>(size) : kMaxChunk;
    if (!WriteFile(handle_, p, want, &put, &ov)) return std::unexpected(last_error());
    if (put == 0) return std::unexpected(OsError::custom(IoClass::Other, "failed to write whole buffer"));
    p += put;
    offset += put;
    size -= put;
  }
  return {};
}

// A whole volume is flushed only with administrator rights; the layer never asks for it here.
int system_flush(FlushSyscall call, void* handle) {
  if (call != FlushSyscall::File) return ERROR_NOT_SUPPORTED;
  return FlushFileBuffers(handle) ? 0 : static_cast<int>(GetLastError());
}

OsResult<void> File::flush() {
  if (const int err = detail::flush_syscall(FlushSyscall::File, handle_); err != 0)
    return std::unexpected(error_of(static_cast<DWORD>(err)));
  return {};
}

// Windows has no request that starts the write-back of a file without waiting for it.
void File::start_writeback() {}

OsResult<std::uint64_t> File::size() {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(handle_, &s)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(s.QuadPart);
}

OsResult<File> File::duplicate() const {
  HANDLE process = GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(process, handle_, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return std::unexpected(last_error());
  return File::adopt(copy);
}

void File::close() {
  if (handle_ != nullptr) {
    CloseHandle(handle_);
    handle_ = nullptr;
  }
}

OsResult<void> rename_replace(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD first = GetLastError();
  if (first != ERROR_ACCESS_DENIED) return std::unexpected(error_of(first));
  const DWORD second = rename_by_handle(from, to);
  if (second == 0) return {};
  // A folder that is not empty cannot be replaced; that says more than the first refusal.
  if (second == ERROR_DIR_NOT_EMPTY) return std::unexpected(error_of(ERROR_DIR_NOT_EMPTY));
  return std::unexpected(error_of(first));
}

OsResult<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(wide(from), wide(to), 0)) return std::unexpected(last_error());
  return {};
}

OsResult<void> remove_file(const fs::path& p) {
  if (DeleteFileW(wide(p))) return {};
  const DWORD first = GetLastError();
  if (first != ERROR_ACCESS_DENIED) return std::unexpected(error_of(first));
  if (delete_by_handle(p) == 0) return {};
  return std::unexpected(error_of(first));
}

OsResult<void> create_hard_link(const fs::path& existing, const fs::path& link) {
  if (!CreateHardLinkW(wide(link), wide(existing), nullptr)) return std::unexpected(last_error());
  return {};
}

// NTFS journals its metadata: a folder's entries need no flush of their own.
OsResult<void> sync_folder(const fs::path& folder) {
  detail::observe_durability(DurabilityCall::FolderFlush, folder);
  return {};
}

// Windows has no flush of a whole volume without administrator rights: each file is opened
// again and flushed; folders are passed over, as sync_folder passes them over.
OsResult<void> WriteBarrier::sync() const {
  for (std::size_t at = 0; at < names_.size();) {
    const std::size_t end = names_.find(L'\0', at);
    const fs::path path(names_.substr(at, end - at));
    at = end + 1;
    detail::observe_durability(DurabilityCall::Barrier, path);
    const DWORD attrs = GetFileAttributesW(wide(path));
    if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    auto file = open_with(path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!file) return std::unexpected(std::move(file).error());
    if (auto flushed = file->flush(); !flushed) return flushed;
  }
  return {};
}

OsResult<void> create_directories(const fs::path& folder) {
  if (folder.empty()) return std::unexpected(error_of(ERROR_PATH_NOT_FOUND));
  DWORD attrs = GetFileAttributesW(wide(folder));
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(error_of(ERROR_ALREADY_EXISTS));
  }
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    auto made = os::create_directories(parent);
    if (!made) return made;
  }
  if (!CreateDirectoryW(wide(folder), nullptr)) {
    const DWORD err = GetLastError();
    // Another process may have made it in the meantime.
    attrs = GetFileAttributesW(wide(folder));
    if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return std::unexpected(error_of(err));
  }
  return {};
}

namespace {

bool listed_name_is_utf16(const wchar_t* name) {
  for (const wchar_t* c = name; *c != 0; ++c) {
    const auto unit = static_cast<std::uint16_t>(*c);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const auto next = static_cast<std::uint16_t>(c[1]);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++c;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

OsResult<std::vector<ListedEntry>> list_folder(const fs::path& folder) {
  WIN32_FIND_DATAW data{};
  const fs::path pattern = folder / L"*";
  HANDLE find = FindFirstFileExW(wide(pattern), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // An empty volume root lists nothing at all.
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<ListedEntry>{};
    return std::unexpected(error_of(code));
  }
  std::vector<ListedEntry> out;
  for (;;) {
    const std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") {
      ListedEntry entry;
      entry.name = fs::path(std::wstring(name));
      entry.unicode_name = listed_name_is_utf16(data.cFileName);
      const DWORD attrs = data.dwFileAttributes;
      if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_name_surrogate(data.dwReserved0)) {
        entry.type = ListedType::Link;
      } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        entry.type = ListedType::Directory;
      } else if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) {
        entry.type = ListedType::Other;
      } else {
        entry.type = ListedType::Regular;
        entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      }
      out.push_back(std::move(entry));
    }
    if (!FindNextFileW(find, &data)) {
      const DWORD code = GetLastError();
      FindClose(find);
      if (code == ERROR_NO_MORE_FILES) break;
      return std::unexpected(error_of(code));
    }
  }
  return out;
}

OsResult<FileAttributes> attributes_nofollow(const fs::path& p) {
  const DWORD attrs = GetFileAttributesW(wide(p));
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  FileAttributes a;
  a.is_directory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  a.readonly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(wide(p), &data);
    if (find == INVALID_HANDLE_VALUE) {
      a.is_link = true;
    } else {
      FindClose(find);
      a.is_link = is_name_surrogate(data.dwReserved0);
    }
  }
  return a;
}

OsResult<FileIdentity> identity_nofollow(const fs::path& p) {
  // No access beyond the attributes, so that no sharing mode of another opener refuses it;
  // backup semantics open a folder, and a reparse point is opened as itself.
  HANDLE h = CreateFileW(wide(p), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL read = GetFileInformationByHandle(h, &info);
  const DWORD code = read ? 0 : GetLastError();
  CloseHandle(h);
  if (!read) return std::unexpected(error_of(code));
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

OsResult<void> set_executable(const fs::path&) { return {}; }

OsResult<void> set_readonly(const fs::path& p, bool readonly) {
  const DWORD attrs = GetFileAttributesW(wide(p));
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  DWORD next = readonly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileAttributesW(wide(p), next)) return std::unexpected(last_error());
  return {};
}

OsResult<fs::path> absolute(const fs::path& p) {
  auto full = full_path(p);
  if (!full) return std::unexpected(full.error());
  return fs::path(std::move(*full));
}

OsResult<fs::path> current_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return std::unexpected(last_error());
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(std::move(buf));
    }
    buf.resize(n);
  }
  return std::unexpected(error_of(ERROR_FILENAME_EXCED_RANGE));
}

}  // namespace kelvo_base::os
