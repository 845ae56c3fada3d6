#pragma once
// Which processes hold a file, and whether that could be told in full.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// The answer to "who holds this file": the holders found, the processes that could not be
// looked at, and whether the question was answered in full. An incomplete answer names only
// some of the holders, or none: a process's tables did not answer, or the system could not be
// asked. Nothing else may be concluded from it; above all not that nobody holds the file.
struct HolderScan {
  std::vector<FileHolder> holders;
  // Processes given up on because a read of their tables did not answer (one stuck on a file
  // system that stopped answering): any of them may hold the file. Their names are as the
  // system gave them before the read that did not answer; an empty name when none was had.
  std::vector<FileHolder> unchecked;
  bool incomplete = false;
};

// The processes holding the file. Windows asks the Restart Manager (the path must be
// absolute); any step it refuses leaves the answer incomplete. Linux first asks the kernel
// whether any open file refers to a regular file (a write lease on it is granted only when none
// does): then nobody holds it and no process is looked at. Otherwise it looks through
// /proc/*/exe, maps and fd for the file's device and inode without asking any other file system
// (posix/proc_holders.hpp); processes that cannot be read (another user's) are passed over, and
// the answer for a file that cannot be looked at is incomplete. A missing file (or an empty
// path) has no holders.
//
// The scan is bounded by its progress, not by a total: it runs on a thread of its own for as
// long as its reads keep answering, however many processes and descriptors there are. A read
// that has not answered after kUnansweredRead is given up on: its process is reported in
// `unchecked` and the scan goes on with the next one (Windows: the Restart Manager's answer is
// incomplete). The thread left in such a read ends with it, if ever, or with the process
// (holder_scans_left_waiting).
HolderScan scan_holders(const std::filesystem::path& p);

inline constexpr std::chrono::milliseconds kUnansweredRead{5000};

// Whether a read that a scan gave up on has still not returned (see bounded_call::left_waiting).
bool holder_scans_left_waiting();

// Test seams. The wait for a read to answer (kUnansweredRead unless set), and a hook that runs
// before each read of a process's tables (Linux: with that process's id, before its executable,
// mappings and each descriptor are read; Windows: with 0, before each Restart Manager call). A
// hook that blocks stands for a read that does not answer. Each setter returns what it replaces.
std::chrono::milliseconds set_unanswered_read_wait(std::chrono::milliseconds wait);
using HolderReadHook = void (*)(std::uint32_t pid);
HolderReadHook set_holder_read_hook(HolderReadHook hook);
// Whether Linux asks the kernel first (on unless set); off, every scan looks at the processes,
// as on a file system that grants no lease. Windows has no such question.
bool set_lease_question(bool asked);

}  // namespace kelvo_base::os
