#pragma once
// What a path names (with links followed), exclusive folder creation and the removal of a
// folder tree that never follows the links inside it.
#include <cstdint>
#include <filesystem>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

enum class FileType { Regular, Directory, Other };

struct FileStatus {
  FileType type = FileType::Other;
  std::uint64_t size = 0;  // meaningful for regular files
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

}  // namespace kelvo_base::os
