#pragma once
// Data actions over an installation: what the front end's data screen shows (how big a
// backup would be, what the renderer cache and the prepared game take up, whether the game
// data kept from the user's ROM is still there, where the folders are for an uninstall, an
// unfinished restore), the two destructive actions (clearing the renderer cache, removing the
// prepared game) and the rebuild of prepared assets through a repair.
//
// Every decision works on the installation inventory: an action never deletes a path the
// inventory does not list, one outside the installation, or one the user chose explicitly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/sources.hpp"

namespace kelvo_native::services {
class NativeServices;  // kelvo_native/services.hpp
}  // namespace kelvo_native::services

namespace kelvo_core::inventory {
struct Entry;
struct Inventory;
}  // namespace kelvo_core::inventory

namespace kelvo_core::data_actions {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;
using kelvo_base::Status;

// One path an action deletes: the inventory entry's path, logical name, size and file count
// (zero unless the inventory was measured).
struct Target {
  std::filesystem::path path;
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Why a present entry is left alone: "outside_installation" (the inventory does not count it
// as the installation's) or "chosen_by_user" (the installation's, but set explicitly).
enum class KeptReason { OutsideInstallation, ChosenByUser };

struct Kept {
  std::filesystem::path path;
  std::string name;
  KeptReason reason = KeptReason::OutsideInstallation;
};

// What one action deletes, in deletion order, and what it leaves.
struct Deletion {
  std::vector<Target> targets;
  std::vector<Kept> kept;

  std::uint64_t bytes() const;
  // {"bytes", "targets": [{"name", "path", "bytes", "files"}], "kept": [{"name", "path", "reason"}]}
  JsonObject to_value() const;
};

// Adds one inventory entry: nothing when it is absent; a target when it is the installation's
// and not chosen explicitly; otherwise a kept entry with its reason.
void consider(Deletion& deletion, const inventory::Entry& entry);

// The prepared game: the "active_title" entry and every generated entry that no generated
// entry encloses (a generated folder inside another goes with the outer one), in inventory
// order. A target that holds a present entry chosen by the user or lying outside the
// installation is kept instead ("chosen_by_user"), as is such a renderer cache when it is
// cleared.
Deletion prepared_game_plan(const inventory::Inventory& inventory);

// Removes the targets in order: a folder with its whole content, anything else (a link
// included) as itself; links inside a folder are removed, never entered. A target that is
// already gone is no error; any other failure stops at once with "Cannot remove <path>",
// operation cleanup.
Status delete_targets(std::span<const Target> targets);

// The document "ostrelin_data_actions_v1" for the chosen optional backup names. Fails only
// when the backup plan fails.
Result<JsonObject> data_actions(const inventory::Inventory& inventory, std::span<const std::string> chosen);

// Quiesces the installation and deletes the renderer cache: {"cleared": deletion document}.
Result<JsonObject> clear_renderer_cache(const inventory::Inventory& inventory);

// Quiesces the installation, writes the removal record "prepared-game-removed.json" when a
// recipe is installed (before anything is deleted), then deletes the active title record and
// the prepared game: {"removed": deletion document, "recipe": recipe or null}.
Result<JsonObject> remove_prepared_game(const inventory::Inventory& inventory);

// Where the installation's folders are, for an uninstall: platform, package, activation and
// data roots, the present entries outside the installation, the user's mods and downloads, and
// on Flatpak the application id. Never fails.
JsonObject uninstall_help(const inventory::Inventory& inventory);

// The folder of game data kept from the user's ROM: one that holds "code.bin", "exheader.bin"
// and "romfs.bin". First the folder of the active title's "code" input, when it still holds
// all three; otherwise, among the folders in the data root's "sources" that hold them, the
// most recently modified one (an unreadable time counts as 1970-01-01; equal times go to the
// greater name). None when there is no such folder.
std::optional<std::filesystem::path> retained_source(const std::filesystem::path& data_root);

// (stage, message) progress of the rebuild, as the install pipeline reports it.
using StageProgress = std::function<void(std::string_view stage, std::string_view message)>;

// Rebuilds the installation's prepared assets: a repair that keeps the HUD layout and allows
// no downgrade. Its result or error is the rebuild's.
Result<JsonValue> rebuild_prepared_assets(const std::filesystem::path& package_root,
                                          const std::optional<std::string>& data_root,
                                          const std::optional<install::AndroidTarget>& android,
                                          const kelvo_native::services::NativeServices& services,
                                          const StageProgress& progress, const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_core::data_actions
