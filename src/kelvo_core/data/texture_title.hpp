#pragma once
// Whose textures a backup archives and a restore replaces. The runtime's texture folders are
// named for a title id, which the environment or the launch profile may give; but a launch
// profile changed after activation, or an environment naming another title, is no proof of
// ownership. The texture folders are the installation's only while they are the activated
// title's; a backup records that title with its texture units, and a restore puts a texture
// unit back only into the place of the title it was backed up from.
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_core/installation/inventory.hpp"

namespace kelvo_core::backup {

// The activated title's id in the runtime's form (16 upper-case hexadecimal digits), read from
// the prepared title the active-title record names; none when no title is activated or its id
// cannot be read.
std::optional<std::string> activated_title(const std::filesystem::path& data_root);

// Why the inventory's texture folders are not to be archived or replaced: the title the
// environment or the launch profile names for them is not the activated title (or no title is
// activated). None when they are the activated title's, and where nothing names a title (the
// runtime then takes the activated game's own).
std::optional<std::string> foreign_textures(const inventory::Inventory& inventory,
                                            const std::optional<std::string>& activated);

}  // namespace kelvo_core::backup
