#pragma once
// Whole-file locks on lock files, taken through an open handle and never waited for.
// Windows: LockFileEx with LOCKFILE_FAIL_IMMEDIATELY. Linux: open-file-description locks
// (F_OFD_SETLK), which belong to the open handle as Windows locks do, so a second handle in
// the same process is refused as well.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

enum class LockMode { Shared, Exclusive };

// An open handle of a lock file. Closing it (or discarding it) releases its lock; the file
// itself stays. The handle is never inherited by child processes: an inherited Linux
// descriptor would keep the lock alive in the child.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens for reading and writing, creating the file when missing; other handles may read,
  // write and delete it meanwhile.
  static OsResult<LockFile> open_or_create(const std::filesystem::path& p);
  // open_or_create for a lock file in a folder that others can write: a symbolic link (or
  // name-surrogate reparse point) at the final component is never followed, so nothing is
  // created or opened through it, and anything but a regular file at the name (a folder, a
  // FIFO, a device) is refused without waiting on its open. Both refusals are
  // not_regular_file(p).
  static OsResult<LockFile> open_or_create_nofollow(const std::filesystem::path& p);
  // The same for a mark that must exist already (one a sweep claims): a missing one fails with
  // the not-found class and is never created; a link, folder, FIFO or device at the name is
  // refused as not_regular_file(p), never followed, waited on or read.
  static OsResult<LockFile> open_existing_nofollow(const std::filesystem::path& p);

  bool is_open() const;
  // Reads up to `size` bytes from the current position; 0 at the end of the file.
  OsResult<std::size_t> read(void* buffer, std::size_t size);
  OsResult<std::uint64_t> size();
  OsResult<void> write_all(const void* data, std::size_t size);
  OsResult<void> rewind();
  // Locks the whole file without waiting: true when taken, false when another handle's
  // lock refuses it. Other failures are errors.
  OsResult<bool> try_lock(LockMode mode);
  // The identity of the open file, as identity_nofollow gives it for a name: whether a name
  // still holds this very file.
  OsResult<FileIdentity> identity() const;
  void close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
  bool locked_ = false;
#else
  int fd_ = -1;
#endif
};

// Whether the error is a lock violation (Windows error 33): a read or write that met a byte
// range another handle has locked. Linux locks are advisory and never cause it.
bool is_lock_violation(const OsError& e);

// Whether a handle other than the caller's holds a lock that conflicts with `mode`: a
// Shared probe sees only exclusive holders, an Exclusive probe sees every holder. A missing
// or unopenable file answers false; the file is never created. On Linux the question is
// asked of the kernel (F_OFD_GETLK) and no lock is taken; Windows has no such query, so the
// probe takes the lock without waiting and releases it at once when it was free.
bool lock_conflicts(const std::filesystem::path& p, LockMode mode);

}  // namespace kelvo_base::os
