#pragma once
// What a path names (with links followed), its final path, exclusive folder creation and the
// removal of a folder tree that never follows the links inside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

enum class FileType { Regular, Directory, Other };

struct FileStatus {
  FileType type = FileType::Other;
  std::uint64_t size = 0;  // meaningful for regular files
};

// The status of whatever the path leads to, links followed (stat / an opened handle).
OsResult<FileStatus> status_follow(const std::filesystem::path& p);

// The path of an existing file or folder with every link resolved, as the system spells it
// (realpath on POSIX; GetFinalPathNameByHandleW on Windows, "\\?\" prefix included). Fails
// when the path does not exist.
OsResult<std::filesystem::path> final_path(const std::filesystem::path& p);

// Creates exactly this folder; fails with the already-exists class when the name is taken,
// even by a link.
OsResult<void> create_directory_new(const std::filesystem::path& p);

// Deletes a file, a link (as itself) or a folder with everything in it. Links met inside the
// folder are removed as links; their targets are never entered. Read-only entries are made
// writable first where that stops a deletion (Windows). Stops at the first failure.
OsResult<void> remove_tree(const std::filesystem::path& p);

// An environment variable's value as a path (read as UTF-16 on Windows, so names outside the
// ANSI code page survive); none when it is not set.
std::optional<std::filesystem::path> environment_path(std::string_view name);

}  // namespace kelvo_base::os
