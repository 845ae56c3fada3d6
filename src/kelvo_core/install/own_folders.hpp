#pragma once
// The folders an installation keeps under names of the tool's own: the data root's settings,
// caches, prepared titles, mods and kept game data, and the activation root's title plugins.
// Anything but a folder at such a name (a file, a FIFO, a device, a link that leads to no
// folder) refuses every install and repair that makes the folder there; status names it, and
// the install and the repair remove it as itself first. A link that leads to a folder is the
// user's handing over of that folder and is kept. A folder that cannot be read is named by
// status with the remedy (access to it), never removed: it may hold the user's files.
#include <filesystem>
#include <optional>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/os_error.hpp"

namespace kelvo_core::install {

struct OwnFolderRoots {
  std::filesystem::path data_root;
  std::filesystem::path activation_root;
  std::filesystem::path package_root;
  bool desktop = true;  // only a desktop installation copies title plugins into its own folder
};

enum class OwnFolderState { Absent, Folder, Misplaced, Unreadable };

struct OwnFolderFinding {
  std::filesystem::path path;
  OwnFolderState state = OwnFolderState::Absent;
  std::optional<kelvo_base::os::OsError> error;  // why an unreadable folder cannot be read
};

// The names, each folder before those inside it: the fixed ones and those the package's
// catalogue gives (a folder per revision under "titles", one per title plugin digest).
std::vector<std::filesystem::path> own_folder_names(const OwnFolderRoots& roots);

// What stands at one name.
OwnFolderFinding own_folder_state(const std::filesystem::path& folder);

// Each name at which something other than a readable folder stands, in the order of the names.
std::vector<OwnFolderFinding> own_folder_findings(const OwnFolderRoots& roots);

// Removes, as itself, what stands at each name and is not a folder nor a link leading to one,
// so that the folder is made anew where the work makes it. Unreadable folders are left.
kelvo_base::Status clear_own_folder_names(const OwnFolderRoots& roots);

}  // namespace kelvo_core::install
