#pragma once
// What a path names (with links followed) and when it was last written, what a link names,
// exclusive folder creation and the removal of a folder tree that never follows the links
// inside it.
#include <cstdint>
#include <filesystem>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

enum class FileType { Regular, Directory, Other };

// A last-write time as whole seconds since 1970-01-01T00:00:00Z (negative before it) and the
// nanoseconds within that second (0 to 999,999,999). On Windows the 100-nanosecond FILETIME is
// converted exactly, so the value equals the FILETIME less the intervals from 1601 to 1970,
// times 100.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct FileStatus {
  FileType type = FileType::Other;
  std::uint64_t size = 0;  // meaningful for regular files
  FileTime last_write;
};

// The status of whatever the path leads to, links followed (stat / an opened handle).
OsResult<FileStatus> status_follow(const std::filesystem::path& p);

// Creates exactly this folder; fails with the already-exists class when the name is taken,
// even by a link.
OsResult<void> create_directory_new(const std::filesystem::path& p);

// Deletes a file, a link (as itself) or a folder with everything in it. Links met inside the
// folder are removed as links; their targets are never entered. Read-only entries are made
// writable first where that stops a deletion (Windows). Stops at the first failure.
OsResult<void> remove_tree(const std::filesystem::path& p);

// What the link at `p` names, as the link stores it (a relative text stays relative), whether
// or not anything is there: a symbolic link (readlink), or on Windows a symbolic link or a
// junction (its reparse data). Anything else at `p` fails with the invalid-argument class.
OsResult<std::filesystem::path> link_target(const std::filesystem::path& p);

// Makes a link at `at` (a name that must be free) that stores `target` as given (a relative
// text stays relative): a symbolic link; on Windows one made without privileges where the
// system allows it (developer mode), marked as a folder's when `folder` is true.
OsResult<void> create_link(const std::filesystem::path& target, const std::filesystem::path& at, bool folder);

// Lets the file be run: on POSIX execute permission is added wherever read permission is (a
// link is refused); on Windows, where any file may be run, nothing happens.
OsResult<void> set_executable(const std::filesystem::path& p);

// The owner's rights to an entry itself (a link is never followed): read and write, and search
// for a folder. `owner_rights_missing` tells whether the entry is owned by this process's user
// and lacks any of them; `give_owner_rights` adds the missing ones (and for a program the run
// right) to such
// an entry, and leaves anything else as it is (a link, an entry of another user, a FIFO or
// device). The mode bits alone decide, also for a process that could read the entry without
// them. On Windows, whose access is not given by mode bits, nothing is missing and nothing
// changes.
bool owner_rights_missing(const std::filesystem::path& p, bool program);
OsResult<void> give_owner_rights(const std::filesystem::path& p, bool program);

}  // namespace kelvo_base::os
