#pragma once
// The HD interface texture pack: the catalogue's pack prepared from the user's stored original
// archive into a folder of the data root, the folder's completeness test, the pack's state and
// the HD interface atlas inside a prepared folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_mods/archive.hpp"

namespace kelvo_base {
class JsonValue;  // kelvo_base/json.hpp
}  // namespace kelvo_base

namespace kelvo_base::zip {
struct ZipError;  // kelvo_base/zip_reader.hpp
}  // namespace kelvo_base::zip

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

// The parts below are what the three operations above are made of.

// <data root>/mods/ui-textures/<id>-<version>
std::filesystem::path pack_directory(const std::filesystem::path& data_root, const catalog::UiTexturePack& pack);

// Where a member lies inside the pack folder ("/"-separated): the language textures
// UI/<language>/<file> under "languages/<language>/<file>", everything else under "common/".
std::string prepared_path(std::string_view member_path);

// The pack folder when its "source.json" names this entry and version and every member
// matches the catalogue's size and digest; none otherwise. Only a failure while hashing (or
// cancellation) is an error.
kelvo_base::Result<std::optional<std::filesystem::path>> prepared_pack(const std::filesystem::path& data_root,
                                                                       const catalog::UiTexturePack& pack,
                                                                       const kelvo_base::CancelToken& cancel);

// Extracts the catalogue's members from an archive that matches the contract into a staging
// folder beside the pack folder, checks each, writes "source.json" and puts the folder in
// place of the pack folder by one rename. The staging folder goes on any failure.
kelvo_base::Result<std::filesystem::path> extract_archive(const std::filesystem::path& archive_path,
                                                          const std::filesystem::path& data_root,
                                                          const archive::ArchiveContract& contract,
                                                          const catalog::UiTexturePack& pack,
                                                          const kelvo_base::CancelToken& cancel);

// A ZIP reader error worded for this pack's archive.
kelvo_base::KelvoError zip_error(const catalog::UiTexturePack& pack, const kelvo_base::zip::ZipError& error);

}  // namespace kelvo_mods::ui_pack
