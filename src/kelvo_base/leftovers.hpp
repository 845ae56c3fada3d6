#pragma once
// Work that a step keeps on disk only while it runs (a staging folder, a build folder, the
// temporaries of atomic writes), and the removal of what a stopped process left of it. Whether
// the process that made such an item still runs is told by a lock that it holds, never by the
// item's age: a step removes only what no live process holds.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/os/locks.hpp"

namespace kelvo_base::leftovers {

// The lock file that marks the live owner of `item`: the item's name + ".lock", beside it.
std::filesystem::path mark_path(const std::filesystem::path& item);

// The mark of a live owner of one item (a folder or a file), taken before the item is made and
// given up after it is gone, so that an item never exists with its owner alive but unmarked.
class OwnerMark {
 public:
  // Creates and locks the mark of `item`, which the caller has yet to make. None when a sweep
  // claimed that mark at the same moment: the caller draws another name.
  static os::OsResult<std::optional<OwnerMark>> take(const std::filesystem::path& item);

  OwnerMark(OwnerMark&&) noexcept = default;
  OwnerMark& operator=(OwnerMark&& other) noexcept;
  OwnerMark(const OwnerMark&) = delete;
  OwnerMark& operator=(const OwnerMark&) = delete;
  // Gives the mark up: the lock file is deleted, then the lock released.
  ~OwnerMark();

  // Writes `text` into the mark, for the sweep that claims it once the owner has stopped: what
  // the item is for, where that sweep cannot tell from the item's name alone.
  os::OsResult<void> write_note(std::string_view text);
  // Releases the lock but leaves the mark, for an item its owner could not finish with: the
  // next sweep takes it for a stopped owner's.
  void leave();

 private:
  OwnerMark(std::filesystem::path path, os::LockFile lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  void give_up();
  std::filesystem::path path_;
  os::LockFile lock_;
};

// A new item in a folder at a fresh name, `prefix` + 6 random letters or digits + `suffix`,
// with its owner mark held: the mark is taken first, then `make(path)` creates the item there
// exclusively, failing with AlreadyExists when the name is taken, and another name is drawn
// then. At most `attempts` names are tried; any other failure of the mark or of `make` ends it.
struct MarkedName {
  std::filesystem::path path;
  OwnerMark mark;
};
using MakeItem = std::function<os::OsResult<void>(const std::filesystem::path& path)>;
os::OsResult<MarkedName> make_marked(const std::filesystem::path& folder, std::string_view prefix,
                                     std::string_view suffix, const MakeItem& make, int attempts = 64);
// The same for a new folder.
os::OsResult<MarkedName> make_marked_folder(const std::filesystem::path& folder, std::string_view prefix,
                                            std::string_view suffix, int attempts = 64);

// What remove_abandoned makes of an item that has no mark: one that no owner holds any more
// (a staging folder, whose owner gives its mark up only once the folder is gone), or one that
// is kept (a finished item that keeps the staging item's name pattern, such as a generation
// folder that was published in place).
enum class Unmarked { Abandoned, Kept };

// Removes every item in `folder` whose name `is_item` accepts and whose owner no longer runs,
// with its mark, and every such mark left without its item. A mark is claimed with its lock,
// never waited for, so nothing whose owner runs is touched; an item without a mark has no
// owner, and goes unless `unmarked` keeps it. Failures are ignored: what cannot be removed now
// is tried again the next time.
void remove_abandoned(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_item,
                      Unmarked unmarked = Unmarked::Abandoned);

// Whether `name` is `prefix` + 6 letters or digits + `suffix`.
bool is_random_name(std::string_view name, std::string_view prefix, std::string_view suffix);

// remove_abandoned for the items that make_marked names with this prefix and suffix.
void remove_abandoned_named(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix);

// The folders directly inside `folder`, links left out; none when it cannot be listed. For the
// sweeps of a kind of item that lies one level down (one folder per title, pack or overlay).
std::vector<std::filesystem::path> subfolders(const std::filesystem::path& folder);

// Whether `name` is that of an atomic write's temporary: "." + 6 letters or digits + ".tmp".
bool is_write_temporary(std::string_view name);

// Opens or creates a lock file whose name is this system's own, without following or waiting
// on what stands there (os::LockFile::open_or_create_nofollow). No holder can take a lock
// through anything but a regular file, so a link (dangling or not), folder, FIFO or device at
// the name is removed as itself (a folder with what it holds, never through a link inside) and
// the lock file made anew: a planted name never refuses every later run. Only the very object
// seen is removed (fsutil::remove_seen): a lock file another run made at the name meanwhile is
// put back, never removed.
os::OsResult<os::LockFile> open_own_lock_file(const std::filesystem::path& lock_file);

// Test-only: called with the path each time open_own_lock_file has opened a lock file, before
// anything is locked, so that a test can take the file off its name at that moment as another
// run could. nullptr removes it.
using OpenedHook = void (*)(const std::filesystem::path& lock_file);
void set_opened_hook(OpenedHook hook);

// Whether `lock_file` still names the very file `lock` has open.
bool names_the_locked_file(const std::filesystem::path& lock_file, const os::LockFile& lock);

// Opens a lock file of this system's own (open_own_lock_file) and takes its lock in `mode`
// without waiting; none when another holder refuses it. A lock is only held while the name
// still holds the file locked: a file that was removed from the name or replaced after it was
// opened keeps nobody out, so the name is opened and locked again (a few times, then the
// failure says the name keeps being replaced).
os::OsResult<std::optional<os::LockFile>> lock_own_lock_file(const std::filesystem::path& lock_file,
                                                             os::LockMode mode);
// How many times lock_own_lock_file opens the name again, and its failure when the name never
// kept the file locked.
inline constexpr int kOwnLockAttempts = 8;
os::OsError lock_file_keeps_being_replaced(const std::filesystem::path& lock_file);

// A folder whose files several processes may replace at once with atomic writes. Each writer
// holds the folder's lock file shared while it writes; a writer that finds no other writer
// holds it first takes it exclusively and runs `sweep`, which removes the temporaries that
// stopped writers left in `swept`. The shared lock is waited for only while another writer
// sweeps, and for as long as its sweep moves on, however slowly a busy machine lets it run:
// while the lock stays refused and the names in `swept` keep changing. Only once they have not
// changed for kSweepStandstill (a sweeper that stopped without ending, or holds the lock for
// something else) is the folder reported busy. The lock file is opened with open_own_lock_file.
//
// The layer's locks never wait (a lock that waits could not be given up on), so the shared lock
// is asked for again after short pauses; an exclusive holder is a live one, since a lock ends
// with the process that held it.
inline constexpr std::chrono::milliseconds kSweepStandstill{5000};
class WriterLock {
 public:
  static Result<WriterLock> enter(const std::filesystem::path& lock_file, const std::filesystem::path& swept,
                                  const std::function<void()>& sweep);
  // The same for a sweep in the lock file's own folder.
  static Result<WriterLock> enter(const std::filesystem::path& lock_file, const std::function<void()>& sweep);

 private:
  explicit WriterLock(os::LockFile lock) : lock_(std::move(lock)) {}
  os::LockFile lock_;
};

// Test seam: how long a writer waits for another's sweep that changes nothing in its folder
// (kSweepStandstill unless set); returns what it replaces.
std::chrono::milliseconds set_sweep_standstill(std::chrono::milliseconds bound);
// Test seam: the clock that wait is measured by (the monotonic clock unless set), so that a
// test decides how much time passes between two looks; returns what it replaces.
bounded_call::ProgressBound::Clock set_sweep_clock(bounded_call::ProgressBound::Clock clock);

// Removes the temporaries of atomic writes directly inside `folder` (the files whose names
// `is_temporary` accepts); failures are ignored. Only for a folder whose writers all hold its
// WriterLock, and only with that lock held exclusively.
void remove_write_temporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view)>& is_temporary = is_write_temporary);

// Enters the writer lock of `folder` whose sweep removes the atomic writes' temporaries there
// (the files whose names `is_temporary` accepts), for a folder whose files only atomic writes
// make. The lock file lies beside the folder (its name + ".lock"), so that the folder holds only
// what its writers put there.
Result<WriterLock> enter_write_folder(const std::filesystem::path& folder,
                                      const std::function<bool(std::string_view)>& is_temporary = is_write_temporary);

}  // namespace kelvo_base::leftovers
