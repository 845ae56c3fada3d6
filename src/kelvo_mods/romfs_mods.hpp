#pragma once
// Which catalogued RomFS mods the user switched on ("config/romfs_mods.json"), and the source
// folders their files are extracted into from the verified original archive, each with a
// source record; a folder is reused while every file still matches the catalogue.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_mods/archive.hpp"

namespace kelvo_mods::catalog {
struct Catalog;  // kelvo_mods/catalog.hpp
class RomFsMod;  // kelvo_mods/catalog.hpp
}  // namespace kelvo_mods::catalog

namespace kelvo_mods::extract {
class ArchiveExtractor;  // kelvo_mods/extract.hpp
}  // namespace kelvo_mods::extract

namespace kelvo_mods::romfs_mods {

// Member path -> the file in the source folder, ordered by member path.
using MemberMap = std::map<std::string, std::filesystem::path>;

inline constexpr std::string_view kSettingsFormat = "ostrelin_romfs_mods_v1";

// <data root>/config/romfs_mods.json
std::filesystem::path settings_path(const std::filesystem::path& data_root);

// The ids of the enabled catalogue mods in catalogue order; none enabled without a settings
// file. A malformed file fails with kind InvalidSettings.
kelvo_base::Result<std::vector<std::string>> enabled_mods(const std::filesystem::path& data_root,
                                                          const catalog::Catalog& catalog);

// Whether the settings can be used, checked as status and repair check the user's other
// settings files before any work: nothing at the name passes (no mod is switched on); whatever
// stands there must be a regular file that loads as a JSON object (never opened through a FIFO
// or device, never read past the document limit) with the settings' format and a list of mod
// ids, as enabled_mods() reads it. A refusal is kind InvalidSettings with operation
// SettingsLoad and reason MalformedSettings (the remedy is a known-good copy of the file): the
// reader's message, or "Invalid RomFS mod settings: <path>".
kelvo_base::Status settings_readable(const std::filesystem::path& data_root);

// Switches one catalogue mod and writes the settings; the ids enabled afterwards. An unknown
// id fails before anything is read, and a malformed file is never overwritten.
kelvo_base::Result<std::vector<std::string>> set_mod_enabled(const std::filesystem::path& data_root,
                                                             const catalog::Catalog& catalog, std::string_view id,
                                                             bool enabled);

// "Invalid RomFS mod settings: <path>", kind InvalidSettings.
kelvo_base::KelvoError invalid_settings(const std::filesystem::path& path);

// <data root>/mods/romfs-sources/<id>-<version>
std::filesystem::path source_directory(const std::filesystem::path& data_root, const catalog::RomFsMod& mod);

// The member map when the source folder is complete for this mod and version (its record
// names them and every member is a regular file of the catalogue's size and digest); none when
// it is not; an error only when a file cannot be read.
kelvo_base::Result<std::optional<MemberMap>> stored_members(const std::filesystem::path& data_root,
                                                            const catalog::RomFsMod& mod,
                                                            const kelvo_base::CancelToken& cancel);

// Ready with a complete source folder; else Archive when a verified original archive is
// stored; else Missing.
kelvo_base::Result<archive::StoredState> mod_status(const std::filesystem::path& package_root,
                                                    const std::filesystem::path& data_root,
                                                    const catalog::RomFsMod& mod,
                                                    const std::optional<archive::ArchiveContract>& contract,
                                                    const kelvo_base::CancelToken& cancel);

// Extracts the mod's members from an archive that matches the contract into a staging folder,
// checks each, writes the source record and publishes the folder as the mod's source folder.
kelvo_base::Result<MemberMap> extract_archive(const std::filesystem::path& archive_path,
                                              const std::filesystem::path& data_root, const catalog::RomFsMod& mod,
                                              const archive::ArchiveContract& contract,
                                              extract::ArchiveExtractor& extractor,
                                              const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_mods::romfs_mods
