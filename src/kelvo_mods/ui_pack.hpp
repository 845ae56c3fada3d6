#pragma once
// The HD interface texture pack: the catalogue's pack prepared from the user's stored original
// archive into a folder of the data root, the folder's completeness test, the pack's state and
// the HD interface atlas inside a prepared folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_mods/archive.hpp"

namespace kelvo_base {
class JsonValue;  // kelvo_base/json.hpp
}  // namespace kelvo_base

namespace kelvo_mods::catalog {
class UiTexturePack;  // kelvo_mods/catalog.hpp
}  // namespace kelvo_mods::catalog

namespace kelvo_mods::ui_pack {

using Progress = std::function<void(std::string_view stage, std::string_view message)>;

// Ready, Archive or Missing; only a failure while hashing (or cancellation) is an error.
kelvo_base::Result<archive::StoredState> pack_status(const std::filesystem::path& package_root,
                                                     const std::filesystem::path& data_root,
                                                     const std::optional<archive::ArchiveContract>& contract,
                                                     const catalog::UiTexturePack& pack,
                                                     const kelvo_base::CancelToken& cancel);

// The prepared pack folder, extracting it from the stored archive when needed; none when the
// game runs with its native interface textures (no contract, no stored archive, or a failed
// extraction, which is reported through `progress`).
kelvo_base::Result<std::optional<std::filesystem::path>> prepare_ui_texture_pack(
    const std::filesystem::path& package_root, const std::filesystem::path& data_root,
    const kelvo_base::JsonValue& recipes, const catalog::UiTexturePack& pack, const Progress& progress,
    const kelvo_base::CancelToken& cancel);

// The HD interface atlas inside a prepared pack folder, when it is a regular file.
std::optional<std::filesystem::path> ui_atlas_hd(const std::optional<std::filesystem::path>& pack_folder);

}  // namespace kelvo_mods::ui_pack
