#pragma once
// Lock files: whole-file locks, exclusive or shared, taken without ever waiting, and probes
// that tell from outside whether another handle holds one. The installation lock, the update
// gate and the game session lock are all built on these.
#include <filesystem>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/locks.hpp"

namespace kelvo_core::lock {

using kelvo_base::Result;

// A held lock: the lock file's path and the open handle that carries the lock. Discarding it
// closes the handle, which releases the lock; the file stays as it is.
class KernelLock {
 public:
  KernelLock(std::filesystem::path path, kelvo_base::os::LockFile handle)
      : path_(std::move(path)), handle_(std::move(handle)) {}
  KernelLock(KernelLock&&) noexcept = default;
  KernelLock& operator=(KernelLock&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  kelvo_base::os::LockFile handle_;
};

// Exclusive; refuses the text lock of an earlier build ("pid=...").
Result<KernelLock> acquire(const std::filesystem::path& path);
Result<KernelLock> acquire_shared(const std::filesystem::path& path);

// Whether another handle holds any lock on the file. Never creates the file, never fails.
bool is_held(const std::filesystem::path& path);
// Whether another handle holds the file exclusively.
bool is_held_exclusively(const std::filesystem::path& path);

// The Busy error of a taken lock.
kelvo_base::KelvoError busy(const std::filesystem::path& path);

}  // namespace kelvo_core::lock
