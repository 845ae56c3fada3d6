#pragma once
// What a backup of an installation would hold, decided before anything is written: the game
// (and its revisions) the backup belongs to, the units with every file each holds, the
// optional locations the user may add, what is left out, and whether the front end's
// touch-control preferences must be supplied. Nothing here changes a file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/data/backup_manifest.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/installation/layout.hpp"

namespace kelvo_core::backup {

inline constexpr std::string_view kPlanFormat = "ostrelin_backup_plan_v1";

// Byte progress of a backup or restore: the stage word ("backup", "snapshot", "staging"), the
// bytes done so far and, when known, the total. Borrowed for the call.
using ByteProgress = std::function<void(std::string_view stage, std::uint64_t done, std::optional<std::uint64_t> total)>;

// What the user asks a backup to hold and where it goes.
struct BackupRequest {
  std::filesystem::path destination;
  std::vector<std::string> optional;  // logical names of chosen optional entries
  std::optional<JsonObject> touch_preferences;
};

// The game a backup of this installation belongs to and that game's revisions in the
// package's recipe catalog, ascending by byte order.
struct BackupTarget {
  std::string game;
  std::vector<std::string> revisions;
};

// One file of a unit.
struct FileItem {
  std::string relative;  // "/"-separated below the unit's folder; empty for a file unit
  std::filesystem::path path;
  std::uint64_t size = 0;  // as listed
};

struct Unit {
  std::filesystem::path path;
  std::vector<FileItem> files;  // sorted by `relative`
  std::string name;
  bool managed = false;
  UnitKind kind = UnitKind::File;
  inventory::EntryOrigin origin = inventory::EntryOrigin::Default;
  inventory::Category category = inventory::Category::Saves;
  // Of a texture unit: the activated title whose textures it holds.
  std::optional<std::string> title_id;
};

struct OptionalItem {
  std::filesystem::path path;
  std::string name;
  std::uint64_t bytes = 0;
  inventory::Category category = inventory::Category::Saves;
  bool chosen = false;
};

struct ExcludedItem {
  std::filesystem::path path;
  std::string name;
  inventory::Category category = inventory::Category::State;
  std::uint64_t bytes = 0;
  // Why a location the backup would hold is left out (it is not the installation's own place,
  // or no folder or file of its kind stands there); empty for what a backup never holds or the
  // user did not choose. A backup names such locations in its result.
  std::string reason;
};

struct BackupPlan {
  std::string game;
  std::vector<Unit> units;  // inventory order
  std::vector<OptionalItem> optional;
  std::vector<ExcludedItem> excluded;
  bool needs_touch_preferences = false;
  inventory::InventoryPlatform platform = inventory::InventoryPlatform::WindowsPortable;
  // Locations that would be units but lie behind a link with nothing at its end (the drive
  // that holds a linked save folder unplugged): each with the link. Not part of the document;
  // a backup refuses while any is listed, since it would hold none of their files.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> unreachable;

  // The excluded items with a reason: the locations the backup would hold but leaves out.
  std::vector<const ExcludedItem*> left_out() const;

  // The "ostrelin_backup_plan_v1" document, members in the order the command line prints them;
  // an excluded item with a reason carries it as "reason".
  JsonValue to_value() const;
};

// The game of the installation: the active title's revision when a title is active, else the
// package's only game. Reads the recipe catalog and "active-title.json"; changes nothing.
// Refusals of the catalog or the active title have kind IncompatibleTarget and reason
// OtherGame.
Result<BackupTarget> backup_target(const inventory::Inventory& inventory);

// The plan of a backup of the installation with the chosen optional names; without touch
// preferences a "touch_preferences" entry only sets `needs_touch_preferences`.
Result<BackupPlan> backup_plan(const inventory::Inventory& inventory, std::span<const std::string> chosen,
                               const std::optional<JsonObject>& touch_preferences);

// The first link on the way to `path` (the path itself or a folder above it) that leads
// nowhere: what it names is missing, as when the drive that holds it is unplugged. None when
// every link on the way leads somewhere, or there is none.
std::optional<std::filesystem::path> dangling_link_on(const std::filesystem::path& path);

// The refusal of a backup or restore that cannot reach `location` because the link `link`
// leads nowhere: it names both, what the link names, and what to do.
KelvoError unreachable_error(const std::filesystem::path& location, const std::filesystem::path& link,
                             std::string_view retry, kelvo_base::ErrorOperation operation);

// Every regular file below `root`, except what lies at or below a path of `skip`. Links are
// never followed, and FIFOs, sockets and devices are passed over like them. A missing root
// gives an empty list. Sorted by `relative` (UTF-8 bytes).
Result<std::vector<FileItem>> list_files(const std::filesystem::path& root,
                                         std::span<const std::filesystem::path> skip);

}  // namespace kelvo_core::backup
