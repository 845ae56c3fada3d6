#pragma once
// The OS layer's files: open handles, exclusive creation, flushing, renames, removal,
// attributes, and the conversions between UTF-8 text and the platform's paths.
// Everything above this layer speaks UTF-8 and std::filesystem::path; nothing above it
// includes platform headers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/os/os_error.hpp"

namespace kelvo_base::os {

template <class T>
using OsResult = std::expected<T, OsError>;

// Which rules this build's host follows.
enum class HostFamily { Windows, Posix };
HostFamily host_family();

// UTF-8 <-> path. Paths are never built from narrow strings directly: on Windows that would
// use the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);

// UTF-8 <-> UTF-16. Invalid UTF-8 and unpaired surrogates become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// A move-only open file. Reads and writes report OS errors as values.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading (links followed).
  static OsResult<File> open_read(const std::filesystem::path& p);
  // Opens an existing file for reading; a symbolic link (or name-surrogate reparse point)
  // as the last component is refused.
  static OsResult<File> open_read_nofollow(const std::filesystem::path& p);
  // Opens an existing regular file for reading (links followed) without ever waiting on the
  // open: a FIFO, device, socket or folder at the name is refused with not_regular_file(p),
  // judged on the opened handle itself, so that a name swapped after a check cannot slip by.
  // For documents read from an installation or a request, where anything may stand at a name.
  static OsResult<File> open_read_regular(const std::filesystem::path& p);
  // Creates a new file for reading and writing; fails with the already-exists class when
  // the name is taken, and never follows a link at the final component.
  static OsResult<File> create_new(const std::filesystem::path& p);
  // Opens or creates a file for writing, truncating it.
  static OsResult<File> create_truncate(const std::filesystem::path& p);
  // Opens or creates a file for reading and writing and truncates it, never through a link:
  // a symbolic link (or name-surrogate reparse point) at the final component is refused, and
  // so are a name held by anything but a regular file (a FIFO is never opened for waiting)
  // and a regular file that has other hard links, whose other names would see the new bytes.
  static OsResult<File> create_truncate_nofollow(const std::filesystem::path& p);

  bool is_open() const;
  // Reads up to `size` bytes; 0 means end of file. An interrupted read is reported with
  // the interrupted class for the caller to repeat.
  OsResult<std::size_t> read(void* buffer, std::size_t size);
  // Reads up to `size` bytes at `offset`; 0 means the offset is at or past the end. On
  // Windows the handle's own position moves as well, so callers do not mix it with read().
  OsResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size);
  OsResult<void> write_all(const void* data, std::size_t size);
  // Writes all `size` bytes at `offset`, extending the file when it lies at or past the end.
  // On Windows the handle's own position moves as well, so callers do not mix it with
  // write_all().
  OsResult<void> write_at(std::uint64_t offset, const void* data, std::size_t size);
  // Flushes the file's data to the disk (fsync / FlushFileBuffers).
  OsResult<void> flush();
  // Asks the system to start writing the file's dirty pages to the disk without waiting for
  // them, so that a later flush has little left to do. Only a hint: Linux starts the
  // write-back (sync_file_range), elsewhere nothing happens; errors surface at the flush.
  void start_writeback();
  OsResult<std::uint64_t> size();
  // A second handle to the same open file with the same access (dup / DuplicateHandle). Both
  // handles share one file position; readers that use read_at do not depend on it.
  OsResult<File> duplicate() const;
  void close();

#ifdef _WIN32
  using Native = void*;  // a HANDLE
  Native native() const { return handle_; }
#else
  using Native = int;
  Native native() const { return fd_; }
#endif
  // Takes ownership of an open handle or descriptor.
  static File adopt(Native handle);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The refusal of open_read_regular: the invalid-data class, no OS code, and a text that names
// the file, "<path> is not a regular file" (an error without a code is shown as its own text,
// with no path added after it).
OsError not_regular_file(const std::filesystem::path& p);

// Renames `from` over `to`, replacing an existing `to` (one attempt, no retries; on Windows
// falls back to a POSIX-semantics rename by handle when the plain one is refused).
OsResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to` only when `to` does not exist; never replaces. On Linux a file system
// that refuses the no-replace flag (FUSE exFAT and FAT, NFS, 9p, older ZFS) gets a form that
// still does not replace: a file is linked to `to` and its old name removed, since the link
// fails when `to` is taken; where hard links are refused too (FAT, exFAT) a regular file is
// copied into a file created exclusively at `to` (a new file there, with the source's bytes,
// permissions and times) and the source then removed, and a folder or link is renamed onto a
// reservation made at `to` (see ARCHITECTURE.md for what each form leaves open).
OsResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// The empty file put into a folder that rename_noreplace made to reserve a name: a folder with
// something in it cannot be replaced by a rename, so another program's empty folder renamed onto
// the name is refused while it is there. A stopped move leaves the reservation holding only it.
inline constexpr std::string_view kReservationMark = ".ostrelin-kelvo-reserved";
#ifndef _WIN32
// The system calls of rename_noreplace, at the boundary where the layer makes them: the rename
// with the no-replace flag, the hard link, the plain rename of the check-then-rename form, the
// folder made to reserve a name, the mark made in it (an empty file created exclusively), and
// the removal of a name: the source once its copy stands at the name, or that mark. The last
// three have no `from` (it is empty).
enum class RenameSyscall { NoReplace, Link, Plain, Reserve, Mark, Unlink };
// Makes one such call; returns 0 or the errno value.
using RenameSyscallCaller = int (*)(RenameSyscall call, const std::filesystem::path& from,
                                    const std::filesystem::path& to);
// The system call itself: what the layer makes when no caller is installed, and what a test's
// caller passes each call on to.
int system_rename(RenameSyscall call, const std::filesystem::path& from, const std::filesystem::path& to);
// Installs a caller in front of those calls (nullptr: they are made directly); only test
// programs install one, to stand for a volume that refuses the flag or hard links, or to put
// something at the name between two calls.
void set_rename_syscall_caller(RenameSyscallCaller caller);
// The size of the parts in which a file is copied into its new name where it cannot be renamed
// (0: the default, 1 MiB). Each part but the last is followed by the kill point
// "rename.fill-part"; the copy's creation by "rename.fill-created", and the flushed copy, right
// before the source is removed, by "rename.fill-flushed". Only test programs set it, so that a
// crash test can stop with a first part of a small file at the name.
void set_fill_chunk(std::size_t bytes);
#endif
// Deletes a file (one attempt; on Windows falls back to a POSIX-semantics delete by handle).
OsResult<void> remove_file(const std::filesystem::path& p);
// Makes `link` a new name of the file `existing` (a hard link); a link as `existing` is linked
// as itself, never followed. Fails where the file system has no hard links.
OsResult<void> create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);
// Flushes a folder's entries to the disk; nothing to do on Windows.
OsResult<void> sync_folder(const std::filesystem::path& folder);
// One durability barrier over many files written without a flush of their own: `sync` returns
// when everything written so far to the files added, and the entries of the folders added and
// of the files' folders, is on the disk. Linux flushes each file system that holds them once
// (syncfs; since Linux 5.8 it reports a write-back failure of any file on it); Windows flushes
// each file (FlushFileBuffers) and passes over folders, as sync_folder does. The names are kept
// end to end in one buffer: a phase of a hundred thousand files costs about the length of their
// names, not a path object (and its components) each.
class WriteBarrier {
 public:
  WriteBarrier() = default;
  WriteBarrier(WriteBarrier&&) noexcept = default;
  // Exchanges the names with the other barrier's, so that `barrier = {}` after a sync gives the
  // buffer of a large phase back (a string assigned an empty one keeps its buffer).
  WriteBarrier& operator=(WriteBarrier&& other) noexcept {
    names_.swap(other.names_);
    return *this;
  }
  void add(const std::filesystem::path& path);
  bool empty() const { return names_.empty(); }
  OsResult<void> sync() const;

 private:
  // Each name followed by a NUL, which no path holds.
  std::filesystem::path::string_type names_;
};

// What tests see of the durability calls: each sync_folder and each path a WriteBarrier syncs,
// with the path, before the call acts. Costs one pointer read when no hook is installed.
enum class DurabilityCall { FolderFlush, Barrier };
using DurabilityHook = void (*)(DurabilityCall call, const std::filesystem::path& path);
// Installs the hook (nullptr removes it); only test programs install one.
void set_durability_hook(DurabilityHook hook);
// The system calls that put data on the disk, at the boundary where this layer makes them: a
// `File` flush of one open file or folder (fsync / FlushFileBuffers) and, on Linux, a
// `FileSystem` flush of the whole file system that holds the open file (syncfs). File::flush,
// sync_folder and WriteBarrier make every such call through the installed caller, so that a
// test sees the flush itself reach the system, where the durability hook sees only the names
// meant to be flushed.
enum class FlushSyscall { File, FileSystem };
// Makes one such call on an open handle; returns 0, or the system's error code (an errno value /
// a Windows system error code).
using FlushSyscallCaller = int (*)(FlushSyscall call, File::Native handle);
// The system call itself: what the layer makes when no caller is installed, and what a test's
// caller passes each call on to.
int system_flush(FlushSyscall call, File::Native handle);
// Installs a caller in front of the system calls (nullptr: they are made directly); only test
// programs install one.
void set_flush_syscall_caller(FlushSyscallCaller caller);
// Creates the folder and every missing ancestor; an existing folder is success.
OsResult<void> create_directories(const std::filesystem::path& folder);

struct FileAttributes {
  bool is_directory = false;
  // A symbolic link, or a name-surrogate reparse point (junction). A reparse point whose tag
  // cannot be read counts as a link, so that nothing changes it in place.
  bool is_link = false;
  // Windows: the read-only attribute. POSIX: the owner has no write permission.
  bool readonly = false;
};
// The attributes of a path itself, never of a link's target.
OsResult<FileAttributes> attributes_nofollow(const std::filesystem::path& p);

// What tells one file or folder from every other on the machine while it exists: its volume
// and its number on that volume (device and inode on POSIX, volume serial number and file index
// on Windows). A rename within the volume keeps it. Of the path itself, never of a link's
// target.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
OsResult<FileIdentity> identity_nofollow(const std::filesystem::path& p);
// Sets or clears read-only on the path itself (a link is refused on POSIX). On POSIX, setting
// removes every write permission and clearing gives back only the owner's: a file is never
// made writable for others.
OsResult<void> set_readonly(const std::filesystem::path& p, bool readonly);

// What a folder listing says of one entry, without following it.
enum class ListedType {
  Regular,
  Directory,
  Link,   // a symbolic link or name-surrogate reparse point, whatever it leads to
  Other,  // a FIFO, socket or device
};
struct ListedEntry {
  std::filesystem::path name;  // the final component
  ListedType type = ListedType::Other;
  std::uint64_t size = 0;     // of a regular file
  bool unicode_name = true;   // false when the name is not valid UTF-8 (POSIX) or UTF-16 (Windows)
};
// The entries of a folder, "." and ".." left out, in the order the system lists them. An
// entry that vanishes while the folder is read is left out. A missing folder fails with the
// not-found class.
OsResult<std::vector<ListedEntry>> list_folder(const std::filesystem::path& folder);

// Absolute form against the current folder without resolving links: GetFullPathNameW on
// Windows; on POSIX the current folder joined with a relative path, "." and ".." kept as they
// are (folding ".." by text would name another file when a link precedes it).
OsResult<std::filesystem::path> absolute(const std::filesystem::path& p);
OsResult<std::filesystem::path> current_dir();

// Whether a failed rename or delete may succeed once another program lets go of the file.
// Windows: the sharing violation (32), the lock violation (33) and the permission-denied
// class, since Windows refuses access to a file that is open or being deleted. POSIX: only the
// busy classes (EBUSY, ETXTBSY); there a permission error is permanent and is not retried.
bool is_locked_failure(const OsError& e);

// One process that holds a file open (os::scan_holders, holders.hpp, finds them).
struct FileHolder {
  std::uint32_t pid = 0;
  std::string name;  // the application's name (Restart Manager) or the process name (/proc)
};

std::uint32_t current_pid();

// The bytes this process has read through File::read and File::read_at since it started, on
// every thread. Benchmarks and tests use it to tell a file that was read from one that was
// only looked up.
std::uint64_t bytes_read_total();

}  // namespace kelvo_base::os
