#pragma once
// Texture packs the user puts into the runtime's texture folders.
#include <cstdint>
#include <filesystem>

namespace kelvo_mods::user_textures {

// The files below `folder`, counted up to `limit`: the walk stops as soon as the count reaches
// it. Links, to files or folders, are neither counted nor followed (so the walk cannot loop),
// folders and entries that cannot be read are passed over, and a missing folder holds no file.
// Never fails. A limit of 1 asks whether the folder holds any file at all.
std::uint64_t count_files(const std::filesystem::path& folder, std::uint64_t limit);

}  // namespace kelvo_mods::user_textures
