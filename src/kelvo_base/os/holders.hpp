#pragma once
// Which processes hold a file, and whether that could be told in full.
#include <chrono>
#include <filesystem>
#include <vector>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// The answer to "who holds this file": the holders found, and whether the question was
// answered in full. An incomplete answer names only some of the holders, or none: the scan ran
// out of time, or the system could not be asked. Nothing else may be concluded from it; above
// all not that nobody holds the file.
struct HolderScan {
  std::vector<FileHolder> holders;
  bool incomplete = false;
};

// The processes holding the file. Windows asks the Restart Manager (the path must be
// absolute); any step it refuses leaves the answer incomplete. Linux looks through
// /proc/*/fdinfo and /proc/*/maps for the file's device and inode without asking any other
// file system (posix/proc_holders.hpp); processes that cannot be read (another user's) are
// passed over, and a scan that does not finish within its budget is incomplete, as is the
// answer for a file that cannot be looked at. A missing file (or an empty path) has no holders.
HolderScan scan_holders(const std::filesystem::path& p);

// The time one scan_holders may take (kHolderScanBudget unless a test sets another); setting it
// returns the budget it replaces. A test sets zero to stand for a scan that cannot finish: the
// scan then gives up before its first process (Linux) or its first Restart Manager call
// (Windows).
inline constexpr std::chrono::milliseconds kHolderScanBudget{5000};
std::chrono::milliseconds holder_scan_budget();
std::chrono::milliseconds set_holder_scan_budget(std::chrono::milliseconds budget);

}  // namespace kelvo_base::os
