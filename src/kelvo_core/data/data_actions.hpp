#pragma once
// Data actions over an installation's data root. This module holds what a repair needs of
// them: the game data that was kept from the user's ROM.
#include <filesystem>
#include <optional>

namespace kelvo_core::data_actions {

// The folder of game data kept from the user's ROM: one that holds "code.bin", "exheader.bin"
// and "romfs.bin". First the folder of the active title's "code" input, when it still holds
// all three; otherwise, among the folders in the data root's "sources" that hold them, the
// most recently modified one (an unreadable time counts as 1970-01-01; equal times go to the
// greater name). None when there is no such folder.
std::optional<std::filesystem::path> retained_source(const std::filesystem::path& data_root);

}  // namespace kelvo_core::data_actions
