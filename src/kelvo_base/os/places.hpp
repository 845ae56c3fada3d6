#pragma once
// What a folder is to the system, for callers that are about to move it aside or fill it: the
// root of a volume (a mount point), one of the system's own folders, and whether the user
// running this process owns it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// Whether what `p` names (links followed; something must be there) is the root of a volume:
// "/" or any mount point (statx's mount-root attribute, or a device that differs from its
// parent's) / a drive's root or a folder a volume is mounted on (GetVolumePathNameW gives the
// folder itself).
OsResult<bool> is_volume_root(const std::filesystem::path& p);

// Who owns what `p` names (links followed). POSIX: the owner's uid against the effective uid.
// Windows answers Unknown: an elevated administrator's files belong to the Administrators group,
// not to the user, so the owner's SID alone cannot tell the user's own folder from another's.
enum class Ownership : std::uint8_t { CurrentUser, OtherUser, Unknown };
OsResult<Ownership> ownership(const std::filesystem::path& p);

// The system folder that `p` (absolute, links already resolved) is, or lies in, or none.
// Folders whose whole tree is the system's (/etc, /usr, /dev, … / the Windows folder, Program
// Files) count with everything in them; folders that hold the users' own places (/, /home,
// /media, /var, … / Users, ProgramData, the user's profile) count only as themselves, and so do
// the users' places within a system tree (/dev/shm, /run/user, …). The test programs add
// folders of their own (each with everything in it) through KELVO_TEST_SYSTEM_FOLDERS, a list
// in the form of PATH; it can only add refusals.
std::optional<std::filesystem::path> system_folder_of(const std::filesystem::path& p);

// One folder of the host's list: how far it counts as the system's. The deepest folder of the
// list that holds a place decides for it.
struct SystemFolder {
  enum Reach : std::uint8_t {
    Tree,    // the folder and everything in it (/usr, the Windows folder)
    Itself,  // only the folder itself (/home, /media)
    Open,    // the folder itself, while what lies in it is the users' (/dev/shm, /run/media)
  };
  std::filesystem::path path;
  Reach reach = Tree;
};

}  // namespace kelvo_base::os
