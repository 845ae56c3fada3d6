#pragma once
// The folders an installation keeps under names of the tool's own: the data root's settings,
// caches, prepared titles, mods and kept game data, and the activation root's title plugins.
// Anything but a folder at such a name (a file, a FIFO, a device, a link that leads to no
// folder) refuses every install and repair that makes the folder there; status names it, and
// the install and the repair remove it as itself first. A link that leads to a folder is the
// user's handing over of that folder and is kept, but for the prepared games' and the kept game
// data's folders, which the install and the repair sweep and publish into: a link there is
// removed too. A folder that cannot be read is named by status with the remedy (access to it),
// never removed: it may hold the user's files. Two runs may clear the same name at once: each
// removes only the very object it saw there, never a folder the other has made meanwhile.
#include <filesystem>
#include <optional>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/os_error.hpp"

namespace kelvo_core::install {

struct OwnFolderRoots {
  std::filesystem::path data_root;
  std::filesystem::path activation_root;
  std::filesystem::path package_root;
  bool desktop = true;  // only a desktop installation copies title plugins into its own folder
};

// Away: a link with nothing at its end, at a name where a link to a folder is the user's handing
// over: the drive or share that holds the folder is not connected, and the link is kept.
enum class OwnFolderState { Absent, Folder, Misplaced, Unreadable, Away };

struct OwnFolderFinding {
  std::filesystem::path path;
  OwnFolderState state = OwnFolderState::Absent;
  std::optional<kelvo_base::os::OsError> error;  // why an unreadable folder cannot be read
  // The object seen at the name, when there was one: its identity, taken before its kind was
  // looked at, and whether it is a link itself.
  std::optional<kelvo_base::os::FileIdentity> identity;
  bool link = false;
};

// The names, each folder before those inside it: the fixed ones and those the package's
// catalogue gives (a folder per revision under "titles", one per title plugin digest).
std::vector<std::filesystem::path> own_folder_names(const OwnFolderRoots& roots);

// What stands at one name.
OwnFolderFinding own_folder_state(const std::filesystem::path& folder);

// Each name at which something other than a readable folder stands, in the order of the names.
std::vector<OwnFolderFinding> own_folder_findings(const OwnFolderRoots& roots);

// The refusal of a command while a folder the installation was handed through a link is away:
// the first of the data root's own name (`data_root_name`, as given, before its links are
// followed), the names at which a link to a folder is kept and the save folder that is a link
// with nothing at its end. It names the link and what it leads to, asks for the drive, and says
// that nothing was changed; the link is the user's and stays. Nothing when none is away.
std::optional<kelvo_base::KelvoError> drive_away(const OwnFolderRoots& roots, const std::filesystem::path& data_root_name);

// The same as a status to return before a command's first change.
kelvo_base::Status refuse_while_drive_away(const OwnFolderRoots& roots, const std::filesystem::path& data_root_name);

// Removes as itself what stands at the data root's own name when it is neither a folder nor a
// link leading to one (a file, a FIFO, a device, a link to one of them): it holds none of the
// user's data and would refuse every command that makes the folder. A link leading to a folder
// is the user's, and one with nothing at its end is left to drive_away.
kelvo_base::Status clear_data_root_name(const std::filesystem::path& data_root_name);

// Whether such a thing stands at the data root's own name, and how status names it: with the
// install given the image as the remedy, which removes it.
bool data_root_name_taken(const std::filesystem::path& data_root_name);
kelvo_base::KelvoError data_root_taken_error(const std::filesystem::path& data_root_name);

// Refuses first, changing nothing, while drive_away finds a folder away (the data root's own name
// taken as the resolved one). Then removes, as itself, what stands at each name and is not a
// folder nor a link leading to one,
// so that the folder is made anew where the work makes it; at the prepared games' ("titles")
// and the kept game data's ("sources") names a link leading to a folder is removed too, and
// the folder is made at once, so that nothing is swept, written or reused through it elsewhere
// (a missing one is left to the step that first writes there). Only the object seen at a name
// is removed (kelvo_base::fsutil::remove_seen): a folder another run made there since the look
// stays. Unreadable folders, and what they hold, are left. Failure: an io error "Cannot remove
// <name>", or "Cannot create <folder>" for the two folders made at once.
kelvo_base::Status clear_own_folder_names(const OwnFolderRoots& roots);

// The same at the prepared games' and the kept game data's names alone, for a step that writes
// there long after the install began.
kelvo_base::Status clear_game_data_folder_names(const std::filesystem::path& data_root);

}  // namespace kelvo_core::install
