#include "kelvo_core/installation/lock.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "kelvo_base/leftovers.hpp"
#include "kelvo_core/installation/path_text.hpp"

namespace kelvo_core::lock {

namespace os = kelvo_base::os;
using installation_detail::display;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;
using kelvo_base::fail;

namespace {

Result<os::LockFile> open_lock(const std::filesystem::path& path) {
  // The installation's lock names are the tool's own: whatever else was put there is made a
  // lock file again, so that it does not refuse every later run while status sees nothing.
  auto file = kelvo_base::leftovers::open_own_lock_file(path);
  if (!file) return fail(KelvoError::io("Cannot open lock " + display(path), std::move(file).error()));
  return std::move(*file);
}

// The lock taken on the opened file, or none when the name no longer holds that file (removed
// or replaced since it was opened: its lock would keep nobody out).
Result<std::optional<KernelLock>> lock(const std::filesystem::path& path, os::LockFile file, os::LockMode mode) {
  auto taken = file.try_lock(mode);
  if (!taken) return fail(KelvoError::io("Cannot lock " + display(path), std::move(taken).error()));
  if (!*taken) return fail(busy(path));
  if (!kelvo_base::leftovers::names_the_locked_file(path, file)) return std::optional<KernelLock>();
  return std::optional<KernelLock>(KernelLock(path, std::move(file)));
}

Result<KernelLock> replaced(const std::filesystem::path& path) {
  return fail(KelvoError::io("Cannot lock " + display(path), kelvo_base::leftovers::lock_file_keeps_being_replaced(path)));
}

Result<std::optional<KernelLock>> acquire_once(const std::filesystem::path& path) {
  os::LockFile file = KELVO_TRY(open_lock(path));
  char head[4];
  auto got = file.read(head, sizeof head);
  if (!got) {
    // Windows refuses to read a range another handle has locked exclusively.
    if (os::is_lock_violation(got.error())) return fail(busy(path));
    return fail(KelvoError::io("Cannot read the lock", std::move(got).error()));
  }
  if (*got == 4 && std::memcmp(head, "pid=", 4) == 0) {
    return fail(KelvoError::invalid("Legacy build lock exists; close the old Kelvo before removing it: " + display(path))
                    .with_operation(kelvo_base::ErrorOperation::LockInspection)
                    .with_reason(kelvo_base::ErrorReason::LegacyLock));
  }
  auto size = file.size();
  if (!size) return fail(KelvoError::io("Cannot inspect the lock", std::move(size).error()));
  if (*size == 0) {
    const char zero = 0;
    auto written = file.write_all(&zero, 1);
    if (!written) return fail(KelvoError::io("Cannot initialize the lock", std::move(written).error()));
  }
  auto rewound = file.rewind();
  if (!rewound) return fail(KelvoError::io("Cannot rewind the lock", std::move(rewound).error()));
  return lock(path, std::move(file), os::LockMode::Exclusive);
}

Result<std::optional<KernelLock>> acquire_shared_once(const std::filesystem::path& path) {
  os::LockFile file = KELVO_TRY(open_lock(path));
  auto size = file.size();
  if (!size) return fail(KelvoError::io("Cannot inspect the lock", std::move(size).error()));
  if (*size == 0) {
    // Best effort: a holder that already locked the file may refuse the write.
    const char zero = 0;
    (void)file.write_all(&zero, 1);
  }
  return lock(path, std::move(file), os::LockMode::Shared);
}

}  // namespace

Result<KernelLock> acquire(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kelvo_base::leftovers::kOwnLockAttempts; ++attempt) {
    std::optional<KernelLock> held = KELVO_TRY(acquire_once(path));
    if (held) return std::move(*held);
  }
  return replaced(path);
}

Result<KernelLock> acquire_shared(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kelvo_base::leftovers::kOwnLockAttempts; ++attempt) {
    std::optional<KernelLock> held = KELVO_TRY(acquire_shared_once(path));
    if (held) return std::move(*held);
  }
  return replaced(path);
}

bool is_held(const std::filesystem::path& path) { return os::lock_conflicts(path, os::LockMode::Exclusive); }

bool is_held_exclusively(const std::filesystem::path& path) {
  return os::lock_conflicts(path, os::LockMode::Shared);
}

KelvoError busy(const std::filesystem::path& path) {
  return KelvoError::make(ErrorKind::Busy, "Another Kelvo or the game is using this installation: " + display(path));
}

}  // namespace kelvo_core::lock
