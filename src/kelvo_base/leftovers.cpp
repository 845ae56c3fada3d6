#include "kelvo_base/leftovers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/random.hpp"

namespace kelvo_base::leftovers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkSuffix = ".lock";

// The longest pause between two looks at another writer's sweep.
constexpr std::chrono::milliseconds kLookPause{50};

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The names in a folder; none when it cannot be listed.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(os::path_to_utf8(it->path().filename()));
  }
  return out;
}

}  // namespace

fs::path mark_path(const fs::path& item) {
  fs::path mark = item;
  mark += os::path_from_utf8(std::string(kMarkSuffix));
  return mark;
}

os::OsResult<std::optional<OwnerMark>> OwnerMark::take(const fs::path& item) {
  const fs::path path = mark_path(item);
  auto lock = os::LockFile::open_or_create_nofollow(path);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto taken = lock->try_lock(os::LockMode::Exclusive);
  if (!taken) return std::unexpected(std::move(taken).error());
  // A sweep that claimed the file between its creation and this lock holds it or has deleted
  // it; only this process ever creates a file of this name, so one that is still there is ours.
  if (!*taken || !os::status_follow(path)) return std::optional<OwnerMark>();
  return std::optional<OwnerMark>(OwnerMark(path, std::move(*lock)));
}

OwnerMark& OwnerMark::operator=(OwnerMark&& other) noexcept {
  if (this != &other) {
    give_up();
    path_ = std::move(other.path_);
    lock_ = std::move(other.lock_);
    other.path_.clear();
  }
  return *this;
}

OwnerMark::~OwnerMark() { give_up(); }

os::OsResult<void> OwnerMark::write_note(std::string_view text) { return lock_.write_all(text.data(), text.size()); }

void OwnerMark::leave() {
  lock_.close();
  path_.clear();
}

void OwnerMark::give_up() {
  if (path_.empty() || !lock_.is_open()) return;
  // Deleted while still locked, so that no sweep can find it unheld first.
  (void)os::remove_file(path_);
  lock_.close();
  path_.clear();
}

os::OsResult<MarkedName> make_marked(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                     const MakeItem& make, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string name(prefix);
    name += random::alnum(6);
    name += suffix;
    fs::path path = folder / os::path_from_utf8(name);
    auto mark = OwnerMark::take(path);
    if (!mark) return std::unexpected(std::move(mark).error());
    // Claimed by a sweep at this moment: another name.
    if (!*mark) continue;
    auto made = make(path);
    if (made) return MarkedName{std::move(path), std::move(**mark)};
    if (made.error().klass != os::IoClass::AlreadyExists) return std::unexpected(std::move(made).error());
  }
  return std::unexpected(os::OsError::custom(os::IoClass::AlreadyExists, "too many temporary files exist"));
}

os::OsResult<MarkedName> make_marked_folder(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                            int attempts) {
  return make_marked(folder, prefix, suffix, [](const fs::path& path) { return os::create_directory_new(path); },
                     attempts);
}

void remove_abandoned(const fs::path& folder, const std::function<bool(std::string_view)>& is_item,
                      Unmarked unmarked) {
  std::set<std::string> items;
  for (const std::string& name : names_in(folder)) {
    if (is_item(name)) {
      items.insert(name);
    } else if (name.ends_with(kMarkSuffix)) {
      std::string base = name.substr(0, name.size() - kMarkSuffix.size());
      if (is_item(base)) items.insert(std::move(base));
    }
  }
  for (const std::string& name : items) {
    const fs::path item = folder / os::path_from_utf8(name);
    const fs::path mark = mark_path(item);
    auto lock = os::LockFile::open_existing_nofollow(mark);
    if (!lock) {
      // No mark at all: its owner had given it up, or died before this kind of mark existed.
      // A mark that is there but cannot be opened may be held, and a link, FIFO, device or
      // folder at its name is no mark any owner took: either stays, with its item.
      if (lock.error().klass == os::IoClass::NotFound && unmarked == Unmarked::Abandoned) (void)os::remove_tree(item);
      continue;
    }
    auto claimed = lock->try_lock(os::LockMode::Exclusive);
    if (!claimed || !*claimed) continue;  // its owner runs
    if (os::attributes_nofollow(item)) {
      if (!os::remove_tree(item)) continue;  // the mark stays with what is left of the item
    }
    (void)os::remove_file(mark);
  }
}

bool is_random_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  for (char c : name.substr(prefix.size(), 6))
    if (!ascii_alnum(c)) return false;
  return true;
}

bool is_write_temporary(std::string_view name) { return is_random_name(name, ".", ".tmp"); }

void remove_abandoned_named(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  remove_abandoned(folder, [prefix, suffix](std::string_view name) { return is_random_name(name, prefix, suffix); });
}

std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto attributes = os::attributes_nofollow(it->path());
    if (attributes && attributes->is_directory && !attributes->is_link) out.push_back(it->path());
  }
  return out;
}

namespace {

// Whether what stands at the name (not followed) is anything but a regular file of its own: a
// link (followed or dangling), a folder, a FIFO or a device.
bool other_than_a_file(const fs::path& path) {
  const auto attributes = os::attributes_nofollow(path);
  if (!attributes) return false;
  if (attributes->is_link || attributes->is_directory) return true;
  // Not a link, so this is the node's own status, read without opening it.
  const auto status = os::status_follow(path);
  return status && status->type != os::FileType::Regular;
}

std::atomic<OpenedHook> g_opened_hook{nullptr};

}  // namespace

void set_opened_hook(OpenedHook hook) { g_opened_hook.store(hook, std::memory_order_release); }

os::OsResult<os::LockFile> open_own_lock_file(const fs::path& lock_file) {
  for (int attempt = 0;; ++attempt) {
    auto lock = os::LockFile::open_or_create_nofollow(lock_file);
    if (lock) {
      if (OpenedHook hook = g_opened_hook.load(std::memory_order_acquire)) hook(lock_file);
      return lock;
    }
    if (attempt == kOwnLockAttempts) return lock;
    // Only what was seen is removed: another run may have cleared the name and made its lock
    // file there since this one looked, and that file is the lock it holds.
    const auto seen = os::identity_nofollow(lock_file);
    if (!seen && seen.error().klass != os::IoClass::NotFound) return lock;
    // Another run cleared the name, or made its lock file there, since the open: open again.
    if (!seen || !other_than_a_file(lock_file)) continue;
    kill_point::reach("own-name.seen");
    auto cleared = fsutil::remove_seen(lock_file, *seen, other_than_a_file);
    if (!cleared) return std::unexpected(std::move(cleared).error());
    // Whatever another run's clearing could not put back is no lock anybody can take by the name
    // any more (a lock file's holder finds it gone from the name and does not go on): it goes.
    if (cleared->outcome == fsutil::SeenAtName::Displaced) (void)os::remove_tree(cleared->aside);
  }
}

bool names_the_locked_file(const fs::path& lock_file, const os::LockFile& lock) {
  const auto held = lock.identity();
  const auto named = os::identity_nofollow(lock_file);
  return held && named && *held == *named;
}

os::OsError lock_file_keeps_being_replaced(const fs::path& lock_file) {
  return os::OsError::custom(os::IoClass::AlreadyExists, os::path_to_utf8(lock_file) + " keeps being replaced");
}

os::OsResult<std::optional<os::LockFile>> lock_own_lock_file(const fs::path& lock_file, os::LockMode mode) {
  for (int attempt = 0; attempt < kOwnLockAttempts; ++attempt) {
    auto lock = open_own_lock_file(lock_file);
    if (!lock) return std::unexpected(std::move(lock).error());
    auto taken = lock->try_lock(mode);
    if (!taken) return std::unexpected(std::move(taken).error());
    if (!*taken) return std::optional<os::LockFile>();
    // A lock on a file that no longer holds the name keeps nobody out: the file was removed or
    // replaced after it was opened. The name is opened again.
    if (names_the_locked_file(lock_file, *lock)) return std::optional<os::LockFile>(std::move(*lock));
  }
  return std::unexpected(lock_file_keeps_being_replaced(lock_file));
}

namespace {

std::atomic<std::int64_t> g_sweep_standstill_ms{kSweepStandstill.count()};

std::mutex g_sweep_clock_mutex;
bounded_call::ProgressBound::Clock g_sweep_clock;  // empty: the monotonic clock

bounded_call::ProgressBound::Clock sweep_clock() {
  const std::lock_guard<std::mutex> guard(g_sweep_clock_mutex);
  return g_sweep_clock;
}

}  // namespace

std::chrono::milliseconds set_sweep_standstill(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(g_sweep_standstill_ms.exchange(bound.count()));
}

bounded_call::ProgressBound::Clock set_sweep_clock(bounded_call::ProgressBound::Clock clock) {
  const std::lock_guard<std::mutex> guard(g_sweep_clock_mutex);
  return std::exchange(g_sweep_clock, std::move(clock));
}

Result<WriterLock> WriterLock::enter(const fs::path& lock_file, const fs::path& swept, const std::function<void()>& sweep) {
  const auto take = [&lock_file](os::LockMode mode) -> Result<std::optional<os::LockFile>> {
    auto lock = lock_own_lock_file(lock_file, mode);
    if (!lock) return fail(KelvoError::io("Cannot lock " + os::path_to_utf8(lock_file), std::move(lock).error()));
    return std::move(*lock);
  };
  {
    const std::optional<os::LockFile> alone = KELVO_TRY(take(os::LockMode::Exclusive));
    if (alone && sweep) sweep();
  }
  std::optional<os::LockFile> shared = KELVO_TRY(take(os::LockMode::Shared));
  if (shared) return WriterLock(std::move(*shared));
  // Refused: another writer holds the lock exclusively, sweeping. Its sweep removes names from
  // `swept` one after another; a listing that differs from the last one is a step of it. The
  // folder is listed only here, so a writer that meets nobody never lists it.
  std::vector<std::string> seen = names_in(swept);
  std::sort(seen.begin(), seen.end());
  bounded_call::ProgressBound standstill{std::chrono::milliseconds(g_sweep_standstill_ms.load()), sweep_clock()};
  std::uint64_t changes = 0;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2 + std::chrono::milliseconds(1), kLookPause)) {
    std::this_thread::sleep_for(pause);
    shared = KELVO_TRY(take(os::LockMode::Shared));
    if (shared) return WriterLock(std::move(*shared));
    std::vector<std::string> now = names_in(swept);
    std::sort(now.begin(), now.end());
    if (now != seen) {
      seen = std::move(now);
      ++changes;
    }
    if (standstill.exceeded(changes)) break;
  }
  return fail(KelvoError::make(ErrorKind::Busy, "Another Kelvo is writing in " + os::path_to_utf8(lock_file.parent_path())));
}

Result<WriterLock> WriterLock::enter(const fs::path& lock_file, const std::function<void()>& sweep) {
  return enter(lock_file, lock_file.parent_path(), sweep);
}

void remove_write_temporaries(const fs::path& folder, const std::function<bool(std::string_view)>& is_temporary) {
  for (const std::string& name : names_in(folder)) {
    if (!is_temporary(name)) continue;
    const fs::path temp = folder / os::path_from_utf8(name);
    if (auto attributes = os::attributes_nofollow(temp); attributes && !attributes->is_directory)
      (void)os::remove_file(temp);
  }
}

Result<WriterLock> enter_write_folder(const fs::path& folder, const std::function<bool(std::string_view)>& is_temporary) {
  return WriterLock::enter(mark_path(folder), folder, [&] { remove_write_temporaries(folder, is_temporary); });
}

}  // namespace kelvo_base::leftovers
