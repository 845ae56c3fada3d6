#pragma once
// Test-only (Linux): what the test volumes (exfat_volume, ext4_volume) need of the system: its
// programs found where root's are, whether a path is a mount point now, and a program started
// in the background from an argument list.
#ifndef _WIN32
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_test {

// The path of a system program (mkfs.exfat, losetup, mount, ...), also where PATH lacks the
// system folders; the name itself when it is nowhere.
std::string system_program(const std::string& name);

// Whether something is mounted at `mount_point` now (/proc/self/mountinfo).
bool mounted_at(const std::filesystem::path& mount_point);

// Starts a program from an argument list with standard input empty and its output appended to
// `log`; `setsid` puts it in a session of its own, so that nothing that ends this test's process
// group ends it. The child's process id, or -1.
pid_t spawn_program(const std::vector<std::string>& args, bool setsid, const std::filesystem::path& log);

}  // namespace kelvo_test
#endif
