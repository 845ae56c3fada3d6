#include "kelvo_core/data/restore_plan.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/places.hpp"
#include "kelvo_core/data/backup_plan.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/data/texture_title.hpp"
#include "kelvo_mods/romfs_mods.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::restore {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::KelvoError;
using kelvo_base::Subject;
using inventory::Entry;
using inventory::InventoryPlatform;

namespace {

// The units whose locations mean the same on every platform; "config" only in part.
constexpr std::string_view kPortableUnits[] = {"mods",          "config",           "save_data",
                                               "downloads",     "save_states",      "texture_load",
                                               "environments",  "game_language",    "topscreen_config",
                                               "savestates_index", "save_states_default"};

// The settings files of "config" that carry over between platforms.
bool plan_portable_setting(std::string_view path) {
  return path == "savestates.json" || path == "game_language.json" || path == "topscreen_ui.json" ||
         path.starts_with("environments/");
}

struct PlanSelected {
  const backup::ManifestUnit* unit;
  const Entry* entry;
  Mode mode;
  // For a settings folder that is not the installation's: the file, or folder, of the unit
  // that goes to `entry`, one of the installation's own settings entries; none for a whole
  // unit.
  std::optional<std::string> part = std::nullopt;
  // The unit holds nothing for `entry`, and what stands there goes (Group::takes_away).
  bool takes_away = false;
};

// The settings files, and the one folder, that the runtime and the tool read from the config
// folder, each with the entry that says where this installation keeps it.
struct PlanSetting {
  std::string_view path;
  std::string_view entry;
  bool folder = false;
};
constexpr PlanSetting kPlanSettings[] = {
    {"topscreen_ui.json", "topscreen_config"}, {"dir3o_controls.json", "controls_config"},
    {"game_language.json", "game_language"},   {"romfs_mods.json", "romfs_mods"},
    {"savestates.json", "savestates_index"},   {"migrations.json", "migrations"},
    {"environments", "environments", true},
};

// Whether a manifest path is the setting's file, or lies in its folder.
std::optional<std::string> plan_setting_part(std::string_view path, std::string_view setting, bool folder) {
  if (path == setting && !folder) return std::string();
  if (folder && path.size() > setting.size() + 1 && path.starts_with(setting) && path[setting.size()] == '/')
    return std::string(path.substr(setting.size() + 1));
  return std::nullopt;
}

// Whether the location lies inside a folder that is not the installation's (the user's folder
// around a linked settings file): a restore there removes nothing of what it finds.
bool plan_inside_foreign(const inventory::Inventory& inventory, const Entry& entry) {
  return std::any_of(inventory.entries.begin(), inventory.entries.end(), [&](const Entry& other) {
    return !other.owned && other.kind == inventory::EntryKind::Directory &&
           backup::is_within(entry.path, other.path) && !backup::same_path(entry.path, other.path);
  });
}

// Why a settings document at `document` does not load as the tool reads it (the RomFS mod
// settings as status, the repair and the install check them whole; the others as JSON
// objects), or none when it loads or nothing stands there. Nothing is opened through a FIFO or
// a device.
std::optional<std::string> plan_unreadable_document(const fs::path& data_root, const fs::path& document,
                                                    std::string_view name) {
  if (!os::attributes_nofollow(document)) return std::nullopt;
  if (name == "romfs_mods.json") {
    if (auto usable = kelvo_mods::romfs_mods::settings_readable(data_root); !usable) return usable.error().message;
    return std::nullopt;
  }
  if (auto loaded = kelvo_base::fsutil::load_json_object(document); !loaded) return loaded.error().message;
  return std::nullopt;
}

// Whether a link the user made stands at one of the settings files' names in the settings
// folder (the file kept in a folder of the user's): exchanging the folder whole would replace
// that link, and with it where the user keeps the file. Such a link counts where it leads to a
// document the backup holds (written into the file it names) or to one that loads (kept as it
// stands). A link to anything else keeps no settings of the user's anywhere: at a document the
// backup holds, its group exchanges the link itself and the folder's other documents stay
// (`plan_odd_own_name`); at one the backup lacks, it is broken settings, which the folder's
// exchange takes away as itself, never writing through it. The documents inside a settings
// folder (environments) count as well.
bool plan_holds_linked_setting(const fs::path& data_root, const fs::path& folder, std::string_view settings_file,
                               const std::function<bool(std::string_view)>& carried) {
  std::vector<std::pair<std::string_view, bool>> names{{settings_file, false}};
  for (const PlanSetting& setting : kPlanSettings) names.emplace_back(setting.path, setting.folder);
  return std::any_of(names.begin(), names.end(), [&](const auto& name) {
    const fs::path at = folder / os::path_from_utf8(name.first);
    const auto attributes = os::attributes_nofollow(at);
    if (!attributes) return false;
    if (!attributes->is_link) return attributes->is_directory && !linked_files(at).empty();
    const auto end = os::status_follow(at);
    if (!end) return false;
    if (name.second || carried(name.first)) return true;
    return end->type == os::FileType::Regular && !plan_unreadable_document(data_root, at, name.first);
  });
}

// A name for the group of one document of a settings folder, one component unlike every name
// given so far (it names the group's snapshot folder).
std::string plan_document_name(std::string_view setting, std::string_view relative, std::set<std::string>& given) {
  std::string name = std::string(setting) + "." + std::string(relative);
  std::replace(name.begin(), name.end(), '/', '.');
  std::string unique = name;
  for (unsigned n = 2; given.contains(unique); ++n) unique = name + "-" + std::to_string(n);
  given.insert(unique);
  return unique;
}

std::optional<os::FileStatus> plan_status(const fs::path& p) {
  auto status = os::status_follow(p);
  if (!status) return std::nullopt;
  return *status;
}

bool plan_is(const fs::path& p, os::FileType type) {
  auto status = plan_status(p);
  return status && status->type == type;
}

std::uint64_t plan_file_size(const fs::path& p) {
  auto status = plan_status(p);
  return status ? status->size : 0;
}

std::string plan_last_component(std::string_view key) {
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// The installation's own name for a settings file entry: where the tool and the runtime read
// it when nothing routes it elsewhere. None for any other entry.
std::optional<fs::path> plan_own_settings_name(const inventory::Inventory& inventory, std::string_view entry) {
  const fs::path config = inventory.roots.data / "config";
  if (entry == "runtime_config")
    return config / (inventory.roots.platform == InventoryPlatform::Android ? "Ostrelin.android.json" : "Ostrelin.json");
  for (const PlanSetting& setting : kPlanSettings)
    if (!setting.folder && setting.entry == entry) return config / os::path_from_utf8(setting.path);
  return std::nullopt;
}

// A file group whose destination is, or is reached through, the installation's own name for a
// settings file at which stands something that is no regular file: a link to a device, a FIFO
// or a folder, or a FIFO or device itself. The settings cannot be written there or through it
// (a read of a device or FIFO never ends, and a file made beside its end lies outside), and
// they are broken as they are; the group then exchanges what stands at the own name as itself.
// A link whose end is missing is left to the refusal of an unreachable destination.
void plan_odd_own_name(const inventory::Inventory& inventory, Group& group) {
  if (group.kind != UnitKind::File || group.takes_away) return;
  const auto own = plan_own_settings_name(inventory, group.name);
  if (!own) return;
  const auto attributes = os::attributes_nofollow(*own);
  if (!attributes) return;
  const auto status = os::status_follow(*own);
  if (!status || status->type == os::FileType::Regular) return;
  if (!attributes->is_link && status->type == os::FileType::Directory) return;
  if (!backup::same_path(group.destination, *own)) {
    const auto resolved = kelvo_prepare::paths::resolve(*own);
    if (!resolved || !backup::same_path(group.destination, *resolved)) return;
  }
  if (attributes->is_link) {
    const auto text = os::link_target(*own);
    if (!text) return;
    group.odd_link = inventory::lossy_text(*text);
  }
  group.destination = *own;
  group.exists = true;
  group.replaces_odd = true;
}

// What the restore takes away at a settings document's name `name` of the settings folder
// (`at`, where the tool and the runtime read it) when the backup does not hold that document:
// the backup's state is no document there, except that one that loads is the user's and stays
// as it stands, linked in or not. Anything else standing there (a file that does not load as
// that document, a link to one or to no file at all, a FIFO or a device) goes as itself, never
// read or written through: the warning that names it, with where a link led, or none when
// nothing is taken away.
std::optional<JsonObject> plan_taken_away(const fs::path& data_root, const fs::path& at, std::string_view name,
                                          std::string_view unit) {
  const auto attributes = os::attributes_nofollow(at);
  if (!attributes) return std::nullopt;
  auto unreadable = plan_unreadable_document(data_root, at, name);
  if (!unreadable) return std::nullopt;
  JsonObject taken{{"kind", "taken_away"}, {"unit", unit}, {"path", "config/" + std::string(name)}};
  if (attributes->is_link)
    if (const auto target = os::link_target(at)) taken.insert_or_assign("link", inventory::lossy_text(*target));
  taken.insert_or_assign("reason", std::move(*unreadable));
  return taken;
}

// The settings documents the backup does not hold, at the exchange of the settings folder
// whole (`group`, whose destination is that folder): a document that loads is carried into
// the new contents as it is; anything else goes with the previous contents as itself, and the
// result names it (see plan_taken_away). A link that loads never reaches here: it makes the
// folder one restored document by document.
void plan_settings_left_out(const fs::path& data_root, std::string_view settings_file, Group& group,
                            std::vector<JsonObject>& warnings) {
  std::vector<std::string_view> names{settings_file};
  for (const PlanSetting& setting : kPlanSettings)
    if (!setting.folder) names.push_back(setting.path);
  for (std::string_view name : names) {
    const std::string key(name);
    if (group.incoming.contains(key) || group.kept.contains(key)) continue;
    const fs::path at = group.destination / os::path_from_utf8(name);
    const auto attributes = os::attributes_nofollow(at);
    if (!attributes) continue;
    if (auto taken = plan_taken_away(data_root, at, name, group.name)) {
      warnings.push_back(std::move(*taken));
    } else if (!attributes->is_link) {
      group.kept[key] = {at, plan_file_size(at)};
      group.existing.erase(key);
    }
  }
}

// The links and the empty folders below a directory group's destination, links never
// followed; a destination that does not exist holds none.
kelvo_base::Status plan_links_and_folders(Group& group) {
  std::vector<std::pair<fs::path, std::string>> pending{{group.destination, std::string()}};
  while (!pending.empty()) {
    auto [folder, prefix] = std::move(pending.back());
    pending.pop_back();
    auto listed = os::list_folder(folder);
    if (!listed) {
      if (listed.error().klass == os::IoClass::NotFound && prefix.empty()) return {};
      return kelvo_base::fail(kelvo_base::fsutil::file_error("Cannot read the folder", folder, listed.error()));
    }
    if (listed->empty() && !prefix.empty()) group.empty_folders.push_back(prefix);
    for (const os::ListedEntry& item : *listed) {
      // A name that is not Unicode fails the listing of the destination's files.
      if (!item.unicode_name) continue;
      const fs::path path = folder / item.name;
      const std::string name = os::path_to_utf8(item.name);
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      if (item.type == os::ListedType::Directory) {
        pending.emplace_back(path, std::move(relative));
      } else if (item.type == os::ListedType::Link) {
        auto target = os::link_target(path);
        if (!target) return kelvo_base::fail(kelvo_base::fsutil::file_error("Cannot read", path, target.error()));
        group.links[std::move(relative)] = {std::move(*target), plan_is(path, os::FileType::Directory)};
      }
    }
  }
  return {};
}

// Why the exchange must not take place at a group's destination: it would move aside, or
// empty into the snapshot, a place that is not the user's saves or settings, as a link at the
// installation's name can lead anywhere (to /dev, a drive's root, another user's folder). A
// volume's root cannot be moved aside at all; a system folder, or a settings file in one, is
// never the user's; another user's folder is not this user's to empty. None when the place is
// fine, or holds nothing yet (it is then made where the installation's own name says).
std::optional<std::string> plan_unsafe_place(const Group& group) {
  if (group.replaces_odd || !os::status_follow(group.destination)) return std::nullopt;
  const fs::path place = kelvo_prepare::paths::resolve(group.destination).value_or(group.destination);
  if (const auto system = os::system_folder_of(place)) {
    if (backup::same_path(*system, place)) return std::string("it is a system folder");
    return "it lies in the system folder " + inventory::lossy_text(*system);
  }
  if (os::is_volume_root(place).value_or(false)) return std::string("it is the root of a volume (a mount point)");
  if (os::ownership(place).value_or(os::Ownership::Unknown) == os::Ownership::OtherUser)
    return std::string("it belongs to another user than the one running this tool");
  return std::nullopt;
}

// The link at one of the installation's own names (in the data root or its settings folder)
// that leads to `place`, for the refusal to name; `known` when the plan already knows it. Empty
// when none does.
fs::path plan_link_leading_to(const inventory::Inventory& inventory, const fs::path& place, const fs::path& known) {
  if (!known.empty()) return known;
  for (const fs::path& folder : {inventory.roots.data, inventory.roots.data / "config"}) {
    auto listed = os::list_folder(folder);
    if (!listed) continue;
    for (const os::ListedEntry& item : *listed) {
      if (item.type != os::ListedType::Link) continue;
      const auto reached = kelvo_prepare::paths::resolve(folder / item.name);
      if (reached && backup::same_path(*reached, place)) return folder / item.name;
    }
  }
  return {};
}

JsonObject plan_unavailable(std::string_view setting, std::string_view path) {
  return JsonObject{{"kind", "unavailable_reference"}, {"setting", setting}, {"path", path}};
}

}  // namespace

Result<RestorePlan> plan_restore(const inventory::Inventory& inventory, const backup::OpenedBackup& opened,
                                 const RestoreOptions& options, const CancelToken& cancel) {
  const backup::Manifest& manifest = opened.manifest;
  RestorePlan plan;
  plan.backup_path = opened.path;
  plan.manifest = manifest;
  plan.data_root = inventory.roots.data;

  // 1. The backup must be of this game and of a revision the package serves.
  auto target = KELVO_TRY(backup::backup_target(inventory));
  const bool other_revision =
      manifest.recipe && std::find(target.revisions.begin(), target.revisions.end(), *manifest.recipe) ==
                             target.revisions.end();
  if (manifest.game != target.game || other_revision) {
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::IncompatibleTarget, "This backup belongs to another game or unsupported revision")
            .with_subject(Subject::SelectedInput)
            .with_operation(ErrorOperation::Restore)
            .with_reason(ErrorReason::OtherGame));
  }

  // 2. Platform and revision.
  plan.same_platform = manifest.platform == inventory.roots.platform;
  if (!plan.same_platform) {
    plan.warnings.push_back(JsonObject{{"kind", "other_platform"},
                                       {"from", inventory::code(manifest.platform)},
                                       {"to", inventory::code(inventory.roots.platform)}});
  }
  const auto installed = backup::installed_recipe(inventory.roots.data);
  if (manifest.recipe && installed && *manifest.recipe != *installed) {
    plan.warnings.push_back(
        JsonObject{{"kind", "different_revision"}, {"backup", *manifest.recipe}, {"installed", *installed}});
  }

  // 3. Units.
  std::vector<PlanSelected> selected;
  // The places of the documents of a settings folder spread one by one (see below).
  std::deque<Entry> documents;
  std::set<std::string> document_names;
  for (const Entry& entry : inventory.entries) document_names.insert(entry.logical_name);
  auto skip = [&](const std::string& unit, std::string_view reason) { plan.skipped.push_back({unit, std::string(reason)}); };
  for (const backup::ManifestUnit& unit : manifest.units) {
    if (options.units && std::find(options.units->begin(), options.units->end(), unit.name) == options.units->end()) {
      skip(unit.name, "not_selected");
      continue;
    }
    const Entry* entry = inventory.entry(unit.name);
    if (unit.name == "touch_preferences") {
      if (entry == nullptr) {
        skip(unit.name, "no_location");
      } else if (!plan.same_platform) {
        skip(unit.name, "target_specific");
      } else {
        for (const auto& item : manifest.entries) {
          if (item.unit == "touch_preferences") {
            plan.touch_preferences = item;
            break;
          }
        }
      }
      continue;
    }
    if (entry == nullptr) {
      skip(unit.name, "no_location");
      continue;
    }
    Mode mode = Mode::Replace;
    if (!plan.same_platform) {
      if (std::find(std::begin(kPortableUnits), std::end(kPortableUnits), unit.name) == std::end(kPortableUnits)) {
        skip(unit.name, "target_specific");
        continue;
      }
      if (unit.name == "config") mode = Mode::Overlay;
    }
    const bool kind_matches = (unit.kind == UnitKind::File && entry->kind == inventory::EntryKind::File) ||
                              (unit.kind == UnitKind::Directory && entry->kind == inventory::EntryKind::Directory);
    // A restore exchanges only the user's own categories; caches, logs and the installation's
    // state are never put back from a backup.
    const bool restorable = entry->category != Category::State && entry->category != Category::Generated &&
                            entry->category != Category::Logs;
    if (!kind_matches || !restorable) {
      skip(unit.name, "kind_mismatch");
      continue;
    }
    // Texture folders are the activated title's: a unit goes back only into the place of the
    // title it was backed up from, never while the folders are named for another title.
    if (entry->category == Category::Textures) {
      const std::optional<std::string> activated = backup::activated_title(inventory.roots.data);
      std::optional<std::string> recorded = unit.title_id;
      if (recorded)
        for (char& c : *recorded) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
      if (backup::foreign_textures(inventory, activated) || (recorded && recorded != activated)) {
        skip(unit.name, "other_title");
        continue;
      }
    }
    const auto unsafe_folder = [&](const Entry& e) {
      if (e.kind != inventory::EntryKind::Directory) return false;
      const fs::path* roots[] = {&inventory.roots.data, &inventory.roots.activation, &inventory.roots.package,
                                 &inventory.roots.state};
      bool unsafe = false;
      for (const fs::path* root : roots) unsafe = unsafe || backup::is_within(*root, e.path);
      return unsafe;
    };
    const std::string settings_file =
        inventory.roots.platform == InventoryPlatform::Android ? "Ostrelin.android.json" : "Ostrelin.json";
    const auto carried_document = [&](std::string_view document) {
      return std::any_of(manifest.entries.begin(), manifest.entries.end(),
                         [&](const auto& item) { return item.unit == unit.name && item.path == document; });
    };
    if (!entry->owned ||
        (unit.name == "config" &&
         plan_holds_linked_setting(inventory.roots.data, entry->path, settings_file, carried_document))) {
      // Not the installation's folder, or its settings folder holding a settings file the user
      // linked in: the settings folder's files go, each on its own, to where this installation
      // keeps that setting; nothing else of the backup's folder is written there and nothing
      // found there is removed. Any other such place takes nothing.
      std::size_t spread = 0;
      if (unit.name == "config" && unit.kind == UnitKind::Directory) {
        std::vector<PlanSetting> settings{{settings_file, "runtime_config"}};
        settings.insert(settings.end(), std::begin(kPlanSettings), std::end(kPlanSettings));
        for (const PlanSetting& setting : settings) {
          if (!plan.same_platform && !plan_portable_setting(setting.folder ? std::string(setting.path) + "/"
                                                                           : std::string(setting.path)))
            continue;
          const Entry* own = inventory.entry(setting.entry);
          const auto own_kind = setting.folder ? inventory::EntryKind::Directory : inventory::EntryKind::File;
          if (own == nullptr || !own->owned || own->kind != own_kind || own->category != Category::Settings ||
              unsafe_folder(*own))
            continue;
          const bool carried = std::any_of(manifest.entries.begin(), manifest.entries.end(), [&](const auto& item) {
            return item.unit == unit.name && plan_setting_part(item.path, setting.path, setting.folder);
          });
          if (!carried) {
            // The backup's state is no document there: a document that loads stays as it
            // stands, anything else goes as itself, as at the exchange of the folder whole.
            if (!setting.folder)
              if (auto taken = plan_taken_away(inventory.roots.data, own->path, setting.path, unit.name)) {
                // A folder of its own there holds files that a group of one document keeps no
                // copy of: it stays, and the result says the document is left unreadable.
                const auto there = os::attributes_nofollow(own->path);
                const bool folder = there && there->is_directory && !there->is_link;
                if (folder) taken->insert_or_assign("kind", "left_unreadable");
                plan.warnings.push_back(std::move(*taken));
                if (folder) continue;
                selected.push_back({&unit, own, Mode::Replace, std::string(setting.path), true});
                ++spread;
              }
            continue;
          }
          // A settings folder with a document the user linked in from elsewhere takes each of
          // the backup's documents on its own, so that the exchange of the folder does not put
          // a file in the link's place: the linked one goes into the file the link names, the
          // others beside it, and nothing else of the folder changes.
          if (setting.folder && !linked_files(own->path).empty()) {
            for (const auto& item : manifest.entries) {
              if (item.unit != unit.name) continue;
              const auto inside = plan_setting_part(item.path, setting.path, true);
              const auto place = inside ? join_relative(own->path, *inside) : std::nullopt;
              if (!place) continue;
              Entry& document = documents.emplace_back(*own);
              document.logical_name = plan_document_name(setting.entry, *inside, document_names);
              document.path = *place;
              document.kind = inventory::EntryKind::File;
              selected.push_back({&unit, &document, Mode::Overlay, item.path});
              ++spread;
            }
            continue;
          }
          selected.push_back({&unit, own, Mode::Overlay, std::string(setting.path)});
          ++spread;
        }
      }
      if (spread == 0) skip(unit.name, "unsafe_destination");
      continue;
    }
    if (unsafe_folder(*entry)) {
      skip(unit.name, "unsafe_destination");
      continue;
    }
    if (plan_inside_foreign(inventory, *entry)) mode = Mode::Overlay;
    selected.push_back({&unit, entry, mode});
  }

  // 4. A location always comes before the locations inside it.
  std::stable_sort(selected.begin(), selected.end(), [](const PlanSelected& a, const PlanSelected& b) {
    return inventory::component_count(a.entry->path) < inventory::component_count(b.entry->path);
  });

  // 5. Groups.
  for (const PlanSelected& sel : selected) {
    const std::string& name = sel.unit->name;
    bool duplicate = false;
    for (const Group& group : plan.groups) duplicate = duplicate || backup::same_path(group.destination, sel.entry->path);
    if (duplicate) {
      skip(name, "duplicate_destination");
      continue;
    }
    Group* group = nullptr;
    std::string prefix;
    for (Group& candidate : plan.groups) {
      if (candidate.kind == UnitKind::Directory && backup::is_within(sel.entry->path, candidate.destination)) {
        group = &candidate;
        prefix = posix_relative(sel.entry->path, candidate.destination).value_or(std::string());
        break;
      }
    }
    if (group == nullptr) {
      Group fresh;
      // A part of a unit is named after the setting it carries, so that each has a snapshot
      // folder of its own.
      fresh.name = sel.part ? sel.entry->logical_name : name;
      fresh.destination = sel.entry->path;
      fresh.mode = sel.mode;
      fresh.kind = sel.entry->kind == inventory::EntryKind::File ? UnitKind::File : UnitKind::Directory;
      fresh.category = sel.entry->category;
      fresh.exists = plan_is(fresh.destination, fresh.kind == UnitKind::File ? os::FileType::Regular
                                                                             : os::FileType::Directory);
      if (sel.takes_away) {
        // What stands at the name is moved aside as itself, a link never followed; a file of
        // its own there is removed as the whole exchange removes one, a copy kept in the
        // snapshot.
        fresh.takes_away = true;
        fresh.replaces_odd = true;
        fresh.exists = true;
        const auto own = os::attributes_nofollow(fresh.destination);
        if (own && own->is_link) {
          if (const auto text = os::link_target(fresh.destination)) fresh.odd_link = inventory::lossy_text(*text);
        } else if (plan_is(fresh.destination, os::FileType::Regular)) {
          fresh.existing[""] = {fresh.destination, plan_file_size(fresh.destination)};
        }
      }
      plan.groups.push_back(std::move(fresh));
      group = &plan.groups.back();
    }
    group->units.push_back(name);
    if (sel.takes_away) continue;
    const bool filtered =
        name == "config" && (sel.part ? !plan.same_platform : group->mode == Mode::Overlay && prefix.empty());
    for (const auto& item : manifest.entries) {
      if (item.unit != name || (filtered && !plan_portable_setting(item.path))) continue;
      std::string path = item.path;
      if (sel.part) {
        auto inside = plan_setting_part(item.path, *sel.part, sel.entry->kind == inventory::EntryKind::Directory);
        if (!inside) continue;
        path = std::move(*inside);
      }
      std::string key = prefix.empty() ? path : path.empty() ? prefix : prefix + "/" + path;
      group->incoming.insert_or_assign(std::move(key), Incoming{item});
    }
  }

  // A destination that is itself a link at the installation's name (the user's save folder,
  // mods or downloads kept elsewhere), leading to what the group takes, is restored into what
  // the link names: the exchange happens there and the link stays, as when a launch profile
  // names that place. The link's own name still encloses the places nested in it.
  std::vector<fs::path> link_names(plan.groups.size());
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    Group& group = plan.groups[g];
    if (group.takes_away) continue;
    const auto own = os::attributes_nofollow(group.destination);
    if (!own || !own->is_link) continue;
    if (!plan_is(group.destination, group.kind == UnitKind::File ? os::FileType::Regular : os::FileType::Directory))
      continue;
    auto resolved = kelvo_prepare::paths::resolve(group.destination);
    if (!resolved) continue;
    link_names[g] = std::exchange(group.destination, std::move(*resolved));
  }

  // 7 and 8. The two settings files that name paths of the machine they came from.
  const Entry* index_entry = inventory.entry("savestates_index");
  const Entry* runtime_entry = inventory.entry("runtime_config");
  for (Group& group : plan.groups) {
    const fs::path& link_name = link_names[static_cast<std::size_t>(&group - plan.groups.data())];
    for (auto& [key, incoming] : group.incoming) {
      const ManifestEntry* member = incoming.member();
      if (member == nullptr) continue;
      const auto full = join_relative(group.destination, key);
      if (!full) continue;
      // A document restored into what the installation's own link names is still the one the
      // entry names at the link.
      const auto named = link_name.empty() ? std::nullopt : join_relative(link_name, key);
      const auto is_entry = [&](const Entry* entry) {
        return entry != nullptr &&
               (backup::same_path(*full, entry->path) || (named && backup::same_path(*named, entry->path)));
      };
      // Only a file named exactly "savestates.json" is an index; "oldsavestates.json" is not.
      const bool is_index = index_entry ? is_entry(index_entry) : plan_last_component(key) == "savestates.json";
      if (is_index) {
        auto bytes = KELVO_TRY(member_bytes(opened.path, *member, cancel));
        JsonObject index = kelvo_base::legacy_json::load_object(bytes).value_or(JsonObject{});
        std::string current;
        if (index_entry) {
          if (auto own = kelvo_base::fsutil::load_json_object(index_entry->path)) {
            if (const JsonValue* directory = own->find("Directory"); directory && directory->as_string())
              current = *directory->as_string();
          }
        }
        index.insert_or_assign("Directory", current);
        const JsonValue* last = index.find("LastState");
        if (last && last->as_string() && !last->as_string()->empty()) {
          const std::string last_state = *last->as_string();
          std::optional<std::string> relative;
          const backup::ManifestUnit* states = nullptr;
          for (const auto& unit : manifest.units) {
            if (unit.name == "save_states") {
              states = &unit;
              break;
            }
          }
          if (states) {
            std::string source = states->source;
            while (!source.empty() && (source.back() == '\\' || source.back() == '/')) source.pop_back();
            const bool ignore_case = manifest.platform == InventoryPlatform::WindowsPortable;
            const std::string folder = foreign_form(source, ignore_case);
            const std::string stored = foreign_form(last_state, ignore_case);
            // Lowercasing that changes the byte length would move the cut off the folder's end.
            if (!folder.empty() && stored.size() == last_state.size() && stored.starts_with(folder + "/")) {
              std::string candidate = last_state.substr(folder.size() + 1);
              std::replace(candidate.begin(), candidate.end(), '\\', '/');
              if (backup::safe_relative(candidate)) relative = std::move(candidate);
            }
          }
          const Entry* states_entry = inventory.entry("save_states");
          const auto here = relative && states_entry ? join_relative(states_entry->path, *relative) : std::nullopt;
          if (here) {
            index.insert_or_assign("LastState", inventory::lossy_text(*here));
          } else if (!plan_status(os::path_from_utf8(last_state))) {
            plan.warnings.push_back(plan_unavailable("LastState", last_state));
          }
        }
        incoming = Incoming{kelvo_base::legacy_json::pretty_file_bytes(JsonValue(std::move(index)))};
        continue;
      }
      if (is_entry(runtime_entry)) {
        auto bytes = member_bytes(opened.path, *member, cancel);
        if (!bytes) continue;
        auto settings = kelvo_base::legacy_json::load_object(*bytes);
        if (!settings) continue;
        const JsonObject* node = &*settings;
        for (const char* step : {"Graphics", "TexturePacks", "Azahar"}) {
          const JsonValue* next = node ? node->find(step) : nullptr;
          node = next ? next->as_object() : nullptr;
        }
        if (node == nullptr) continue;
        for (const char* setting : {"LoadDirectory", "DumpDirectory"}) {
          const JsonValue* value = node->find(setting);
          if (value == nullptr || value->as_string() == nullptr || value->as_string()->empty()) continue;
          const fs::path named = os::path_from_utf8(*value->as_string());
          if (named.is_absolute() && !plan_is(named, os::FileType::Directory))
            plan.warnings.push_back(plan_unavailable(setting, *value->as_string()));
        }
      }
    }
  }

  // What stands at the installation's own name for a settings file may be exchanged as itself.
  for (Group& group : plan.groups) plan_odd_own_name(inventory, group);

  // Each place the exchange is to act on must be the user's own: refused before anything is
  // listed there, so that nothing is read, made or moved anywhere.
  for (const Group& group : plan.groups) {
    const auto why = plan_unsafe_place(group);
    if (!why) continue;
    const fs::path link_name =
        plan_link_leading_to(inventory, group.destination, link_names[static_cast<std::size_t>(&group - plan.groups.data())]);
    const std::string own = group.kind == UnitKind::File ? "a file" : "a folder";
    std::string message = "The restore will not replace " + inventory::lossy_text(group.destination);
    if (!link_name.empty()) message += ", where the link " + inventory::lossy_text(link_name) + " leads";
    message += ": " + *why + ". " +
               (link_name.empty() ? "Make it " + own + " of your own, then restore again"
                                  : "Make the link lead to " + own + " of your own, or remove it, then restore again");
    return kelvo_base::fail(KelvoError::make(ErrorKind::InvalidSettings, std::move(message))
                                .with_subject(Subject::Destination)
                                .with_operation(ErrorOperation::Restore)
                                .with_path(group.destination));
  }

  // 9. What each destination holds now, as far as the restore may touch it.
  const std::string settings_file =
      inventory.roots.platform == InventoryPlatform::Android ? "Ostrelin.android.json" : "Ostrelin.json";
  std::set<std::string> restored;
  for (const Group& group : plan.groups) restored.insert(group.units.begin(), group.units.end());
  for (Group& group : plan.groups) {
    const fs::path& link_name = link_names[static_cast<std::size_t>(&group - plan.groups.data())];
    // The relative form of a place inside the destination, or inside the link that names it.
    const auto inside = [&](const fs::path& path) -> std::optional<std::string> {
      if (auto relative = posix_relative(path, group.destination)) return relative;
      if (!link_name.empty()) return posix_relative(path, link_name);
      return std::nullopt;
    };
    if (group.kind == UnitKind::File) {
      if (group.exists && !group.replaces_odd) group.existing[""] = {group.destination, plan_file_size(group.destination)};
      continue;
    }
    KELVO_TRY(plan_links_and_folders(group));
    std::vector<const Entry*> nested;
    for (const Entry& entry : inventory.entries) {
      if (restored.contains(entry.logical_name)) continue;
      if (!inside(entry.path)) continue;
      // A place inside the destination that is not the installation's (a folder a launch
      // profile routes into the user's linked save folder) was never backed up with it: it is
      // kept as it is, never taken for a removal.
      if (entry.backup != inventory::BackupRule::Include || entry.category == Category::State || !entry.owned)
        nested.push_back(&entry);
    }
    if (group.mode == Mode::Overlay) {
      for (const auto& file : KELVO_TRY(backup::list_files(group.destination, {})))
        group.existing[file.relative] = {file.path, file.size};
    } else {
      std::vector<std::string> prefixes;
      for (const Entry* entry : nested) {
        const auto relative = inside(entry->path);
        if (!relative) continue;
        prefixes.push_back(*relative);
        if (plan_is(entry->path, os::FileType::Regular)) {
          group.kept[*relative] = {entry->path, plan_file_size(entry->path)};
        } else {
          for (const auto& file : KELVO_TRY(backup::list_files(entry->path, {})))
            group.kept[*relative + "/" + file.relative] = {file.path, file.size};
        }
      }
      for (auto it = group.incoming.begin(); it != group.incoming.end();) {
        bool dropped = group.kept.contains(it->first);
        for (const auto& p : prefixes) dropped = dropped || it->first == p || it->first.starts_with(p + "/");
        if (!dropped) {
          ++it;
          continue;
        }
        plan.warnings.push_back(JsonObject{{"kind", "kept_existing"}, {"unit", group.name}, {"path", it->first}});
        it = group.incoming.erase(it);
      }
      std::vector<fs::path> skip_paths;
      for (const Entry* entry : nested) {
        skip_paths.push_back(entry->path);
        // The same place as the listing of what the link names reaches it.
        if (const auto relative = inside(entry->path))
          if (auto reached = join_relative(group.destination, *relative)) skip_paths.push_back(std::move(*reached));
      }
      for (const auto& file : KELVO_TRY(backup::list_files(group.destination, skip_paths)))
        group.existing[file.relative] = {file.path, file.size};
      if (group.name == "config" && group.category == Category::Settings)
        plan_settings_left_out(inventory.roots.data, settings_file, group, plan.warnings);
    }
  }

  // 10. Classification; only files of equal size are read.
  for (Group& group : plan.groups) {
    for (const auto& [key, incoming] : group.incoming) {
      auto current = group.existing.find(key);
      if (current == group.existing.end()) {
        group.added.push_back(key);
      } else if (current->second.size != incoming.size()) {
        group.replaced.push_back(key);
      } else {
        auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(current->second.path, cancel));
        (kelvo_base::hashing::hex(identity.digest) == incoming.sha256() ? group.unchanged : group.replaced)
            .push_back(key);
      }
    }
    if (group.mode == Mode::Replace) {
      for (const auto& [key, file] : group.existing)
        if (!group.incoming.contains(key)) group.removed.push_back(key);
    }
  }

  // 11. Settings that stay as this installation has them.
  if (!plan.same_platform) {
    for (const auto& item : manifest.entries)
      if (item.unit == "config" && !plan_portable_setting(item.path)) plan.kept_settings.push_back(item.path);
  }
  return plan;
}

}  // namespace kelvo_core::restore
