#pragma once
// The optional enhancements of an installation: the tool's own preferences
// ("config/kelvo.json" in the data root), the one operation that changes enhancement choices,
// the user's texture pack import, what the installed title really carries, the status
// document the front end shows, the apply step and the diagnostics line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_mods/archive.hpp"

namespace kelvo_core::inventory {
struct InventoryRequest;
struct Inventory;
}  // namespace kelvo_core::inventory
namespace kelvo_core::repair {
struct RepairRequest;
}
namespace kelvo_native::services {
class NativeServices;
}
namespace kelvo_prepare::content {
struct PreparedContent;
}

namespace kelvo_core::enhancements {

using kelvo_base::JsonValue;
using kelvo_base::Result;

// ---- Preferences and settings ----

// <data root>/config/kelvo.json
std::filesystem::path preferences_path(const std::filesystem::path& data_root);

// Whether the HD interface pack is wanted. True unless the preferences file holds
// "hd_interface_pack": false; a missing, unreadable or malformed file counts as wanted.
bool hd_pack_enabled(const std::filesystem::path& data_root);

// Stores the preference, keeping the file's other members (a malformed file is replaced).
kelvo_base::Status set_hd_pack_enabled(const std::filesystem::path& data_root, bool enabled);

// One settings request; an unset member leaves that choice as it is.
struct EnhancementChanges {
  std::optional<std::pair<std::string, bool>> mod;  // mod id, enabled
  bool use_managed_texture_folder = false;
  std::optional<bool> hd_interface_pack;
  std::optional<bool> custom_textures;
  std::optional<bool> custom_romfs;
};

// Applies the changes in a fixed order (preference, mod, custom RomFS, runtime texture
// settings); the first failure ends it, with what was done staying done. Answers the status
// document afterwards.
Result<JsonValue> change_settings(const inventory::InventoryRequest& request, const EnhancementChanges& changes,
                                  const kelvo_base::CancelToken& cancel);

// The custom texture folder of the title: where it is, how many files it holds, whether the
// runtime loads it. Never fails: unreadable runtime settings show as "settings_error".
JsonValue custom_textures(const inventory::Inventory& inventory, const std::optional<std::string>& title_id);

// Imports a user texture pack (file or folder) into the installed title's texture folder,
// with the installation held quiet. A pack with no folder named after a game is answered with
// "confirmation_required" unless `flat_confirmed`.
Result<JsonValue> import_textures(const inventory::InventoryRequest& request, const std::filesystem::path& source,
                                  bool flat_confirmed, const kelvo_base::CancelToken& cancel);

// The comparison key of a folder: resolved, as text, lowercased.
std::string same_folder(const std::filesystem::path& folder);

// ---- What the title carries, and the status ----

struct Applied {
  bool installed = false;
  std::optional<std::string> recipe;
  std::optional<std::string> title_id;  // 16 uppercase hex digits
  std::vector<std::string> mods;        // catalogued mods inside the RomFS overlay
  bool hd_pack = false;
  std::optional<JsonValue> custom_romfs;  // the overlay record's "custom_romfs" member
  std::shared_ptr<const kelvo_prepare::content::PreparedContent> prepared;  // when installed
};

// What the active prepared title carries; never fails (anything unreadable: not installed).
Applied applied(const std::filesystem::path& data_root);

// "ready", "archive", "missing", or {"error": message}.
JsonValue status_code(const Result<kelvo_mods::archive::StoredState>& state);

// The inputs of "apply_needed".
struct ApplyInputs {
  struct Archive {
    bool contract = false;  // the package's recipes name an archive for it
    // The stored state; none when it could not be told.
    std::optional<kelvo_mods::archive::StoredState> stored;
    bool enabled = false;
    bool applied = false;
  };
  struct CustomRomfs {
    bool enabled = false;
    bool applicable = false;
    bool applied = false;
    bool applied_current = false;
  };
  bool installed = false;
  Archive hd_pack;
  std::vector<Archive> mods;
  CustomRomfs custom_romfs;
};
// Whether applying would change what the installed title carries.
bool apply_needed(const ApplyInputs& inputs);

// The "custom_romfs" member of the status document: the custom RomFS folder's scan, checked
// against the installed game's RomFS and the enabled mods where they can be read.
JsonValue custom_romfs_status(const std::filesystem::path& data_root, const Applied& applied,
                              const kelvo_base::CancelToken& cancel);

// The status document "ostrelin_enhancements_v1"; fails only when the installation cannot be
// inventoried.
Result<JsonValue> status(const inventory::InventoryRequest& request, const kelvo_base::CancelToken& cancel);

// Rebuilds the title from the ROM data kept at activation with the current choices (a repair);
// the repair's answer with "status" "applied".
using Progress = std::function<void(std::string_view stage, std::string_view message)>;
Result<JsonValue> apply(const repair::RepairRequest& request, const kelvo_native::services::NativeServices& services,
                        const Progress& progress, const kelvo_base::CancelToken& cancel);

// One line for the diagnostics report; never fails.
std::string diagnostics_line(const std::filesystem::path& data_root);

}  // namespace kelvo_core::enhancements
