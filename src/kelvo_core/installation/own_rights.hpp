#pragma once
// The owner's rights to the entries the tool makes for an installation: the data root's
// settings files and its folders of the tool's own with what they hold (caches, prepared titles
// and their modules, the single-screen packs, the kept game data, the interior sun), the
// active title's record and the restores' journals; the activation root's state folder, lock
// files, launch profile and title plugins; and the package's runtime. An entry that lost them
// (mode 000) made every command fail "Permission denied" for ever. Status names the first such
// entry with the repair as its remedy, and the repair and the install give every one of them its
// owner's rights back before they read anything: only entries owned by the user who runs the
// tool, never through a link (a link is not looked into, its end not changed), and nothing of
// the user's own (saves, backups, textures, mods other than the tool's packs) is touched.
#include <filesystem>
#include <optional>

#include "kelvo_base/error.hpp"

namespace kelvo_core::own_rights {

struct Roots {
  std::filesystem::path data_root;
  std::filesystem::path activation_root;
  std::filesystem::path package_root;
  bool desktop = true;  // only a desktop installation keeps title plugins and a launch profile there
};

// The first entry, in the walk's order (a folder before what it holds), that has lost its
// owner's rights; none when every one has them.
std::optional<std::filesystem::path> first_without_rights(const Roots& roots);

// Gives each entry that lost them its owner's rights back, a folder before what it holds is
// looked at. Failure: an io error naming the entry.
kelvo_base::Status give_back(const Roots& roots);

}  // namespace kelvo_core::own_rights
