// The reading side of the enhancements: what the installed title carries, the status
// document, the apply step and the diagnostics line.
#include <set>
#include <string_view>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/data/data_actions.hpp"
#include "kelvo_core/enhancements/enhancements.hpp"
#include "kelvo_core/install/launch_profile.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_core/installation/config_report.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/installation/settings_service.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/custom_romfs.hpp"
#include "kelvo_mods/romfs_mods.hpp"
#include "kelvo_mods/romfs_prepare.hpp"
#include "kelvo_mods/romfs_records.hpp"
#include "kelvo_mods/ui_pack.hpp"
#include "kelvo_mods/user_textures.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::enhancements {

namespace fs = std::filesystem;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_mods::archive::StoredState;

namespace {

// Gives null both for an absent member and for one that is not an object, so callers need a single
// test. The pointer refers into the given object and is valid only while that object lives
// unchanged.
const JsonObject* enh_object_member(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? v->as_object() : nullptr;
}

// The record "import.json" beside the title's RomFS overlay, when it reads.
std::optional<JsonObject> enh_overlay_record(const kelvo_prepare::content::PreparedContent& prepared,
                                             const JsonObject& runtime) {
  const JsonObject* overlay = enh_object_member(runtime, "romfs_overlay");
  if (!overlay) return std::nullopt;
  const JsonValue* path = overlay->find("path");
  if (!path || !path->as_string()) return std::nullopt;
  auto resolved =
      kelvo_prepare::paths::resolve_reference(kelvo_base::os::path_from_utf8(*path->as_string()), prepared.directory);
  if (!resolved) return std::nullopt;
  // The record is a sibling of the overlay: an overlay resolved to "x/overlay" is described by
  // "x/import.json".
  auto record = kelvo_base::fsutil::load_json_object(resolved->parent_path() / "import.json");
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Accepts whatever the record holds: a null pointer, a value that is not an object or a missing
// "paths" list gives an empty result, and elements that are not strings are skipped. From "a", 5,
// "b" the result is "a", "b".
std::vector<std::string> enh_record_paths(const JsonValue* record) {
  std::vector<std::string> out;
  const JsonObject* object = record ? record->as_object() : nullptr;
  const JsonValue* paths = object ? object->find("paths") : nullptr;
  if (const JsonArray* list = paths ? paths->as_array() : nullptr)
    for (const auto& element : *list)
      if (const std::string* text = element.as_string()) out.push_back(*text);
  return out;
}

// Drops the error, because apply_needed only has to know that the state is unknown. The message
// itself reaches the status document through status_code.
std::optional<StoredState> enh_known_state(const kelvo_base::Result<StoredState>& state) {
  if (!state) return std::nullopt;
  return *state;
}

// Ready and Archive both count as having the data at hand; an unknown state counts as not stored.
bool enh_stored(const std::optional<StoredState>& state) {
  return state && (*state == StoredState::Ready || *state == StoredState::Archive);
}

// The game's RomFS paths, read through the prepared title's service view; none when any
// part of that cannot be read.
std::optional<std::set<std::string>> enh_romfs_paths(const kelvo_prepare::content::PreparedContent& prepared) {
  // The index is followed through "inputs", "romfs" and "path". Each step passes a null on, so the
  // one test below covers a gap at any level.
  const JsonObject* inputs = enh_object_member(prepared.index, "inputs");
  const JsonObject* romfs = inputs ? enh_object_member(*inputs, "romfs") : nullptr;
  const JsonValue* path = romfs ? romfs->find("path") : nullptr;
  if (!path || !path->as_string()) return std::nullopt;
  auto image_path =
      kelvo_prepare::paths::resolve_reference(kelvo_base::os::path_from_utf8(*path->as_string()), prepared.directory);
  if (!image_path) return std::nullopt;
  // The view supplies the offset and size at which the file records are read from the image, so
  // the manifest has to be read before the image can be used.
  auto view = kelvo_mods::overlay::romfs_service_view(prepared.directory / "process-manifest.json");
  if (!view) return std::nullopt;
  auto image = kelvo_base::os::File::open_read(*image_path);
  if (!image) return std::nullopt;
  auto records = kelvo_mods::overlay::romfs_file_records(*image, view->offset, view->size);
  if (!records) return std::nullopt;
  std::set<std::string> paths;
  for (const auto& [name, extent] : records->files) paths.insert(name);
  return paths;
}

}  // namespace

// Two reads decide whether a game counts as installed: the active title file and the prepared
// content it points to. Everything after them is optional, so a missing overlay record leaves mods
// empty and custom_romfs unset while installed stays true.
Applied applied(const fs::path& data_root) {
  Applied out;
  const auto active = active_title::load_active_title(data_root / "active-title.json");
  if (!active) return out;
  // The token is created here and shared with nobody, so a caller's cancellation does not turn an
  // installed game into one reported as not installed.
  auto prepared = kelvo_prepare::content::load_prepared_content(active->directory, {}, kelvo_base::CancelToken());
  if (!prepared) return out;
  out.installed = true;
  out.recipe = active->recipe;
  const JsonObject* runtime_member = enh_object_member(prepared->state, "runtime");
  // An absent "runtime" member becomes an empty object, so the lookups below find nothing and need
  // no checks of their own.
  const JsonObject runtime = runtime_member ? *runtime_member : JsonObject();
  if (auto record = enh_overlay_record(*prepared, runtime)) {
    if (const JsonValue* mods = record->find("mods"); mods && mods->as_array()) {
      for (const auto& element : *mods->as_array()) {
        const JsonObject* mod = element.as_object();
        const JsonValue* id = mod ? mod->find("id") : nullptr;
        if (id && id->as_string()) out.mods.push_back(*id->as_string());
      }
    }
    if (const JsonValue* custom = record->find("custom_romfs")) out.custom_romfs = *custom;
  }
  if (const auto id = publish::prepared_title_id(*prepared)) out.title_id = publish::title_id_text(*id);
  // The presence of the member decides, whatever its value.
  out.hd_pack = runtime.contains("ui_texture_pack");
  // This must stay the last use of prepared: the overlay record and the title id are read from it
  // above, and the move hands its content to the shared pointer.
  out.prepared = std::make_shared<const kelvo_prepare::content::PreparedContent>(std::move(*prepared));
  return out;
}

// A known state is a plain string and a failure is an object, so the reader tells them apart by
// the JSON type.
JsonValue status_code(const kelvo_base::Result<StoredState>& state) {
  if (!state) {
    JsonObject error;
    error.append_new("error", state.error().message);
    return error;
  }
  return JsonValue(std::string(kelvo_mods::archive::stored_state_code(*state)));
}

// Compares what is wanted with what the title carries, separately for the HD pack, each mod and
// the custom RomFS folder; one difference that can be acted on is enough. Without an installed
// game the answer is false whatever the choices are.
bool apply_needed(const ApplyInputs& in) {
  if (!in.installed) return false;
  const auto& hd = in.hd_pack;
  // Removing the pack needs no stored archive, but adding it does. Applied and switched off gives
  // true even when the archive is missing; switched on, not applied and missing gives false, since
  // applying could not add it.
  const bool hd_needed =
      hd.contract && ((hd.applied && !hd.enabled) || (!hd.applied && hd.enabled && enh_stored(hd.stored)));
  bool mod_needed = false;
  for (const auto& mod : in.mods) {
    if (!mod.contract) continue;
    // With the archive stored, a difference in either direction counts. Without it only removal
    // does: a mod that is enabled, not applied and missing asks for nothing, while one that is
    // applied and disabled still does.
    if (enh_stored(mod.stored) ? mod.enabled != mod.applied : (mod.applied && !mod.enabled)) mod_needed = true;
  }
  const auto& romfs = in.custom_romfs;
  // When the folder is switched on, it must be applicable and differ from what was applied; when
  // off, anything still applied has to come out. With 3 files applied and a fourth added since,
  // applied_current is false, so an applicable folder gives true.
  const bool romfs_needed =
      romfs.enabled ? (romfs.applicable && !romfs.applied_current) : romfs.applied;
  return hd_needed || mod_needed || romfs_needed;
}

// Scans the folder, lets the scan be checked against the game's RomFS and the mods' members, then
// adds the switch and the comparison with what was applied. No failure ends it: each one leaves
// its part at a default, and the document is still answered.
JsonValue custom_romfs_status(const fs::path& data_root, const Applied& carried, const kelvo_base::CancelToken& cancel) {
  bool enabled = false;
  JsonValue settings_error;
  if (auto read = kelvo_mods::custom_romfs::enabled(data_root)) {
    enabled = *read;
  } else {
    settings_error = read.error().message;
  }
  auto scanned = kelvo_mods::custom_romfs::scan(data_root, cancel);
  // A failed scan is replaced by an empty one, so the steps below work on a Scan in either case.
  kelvo_mods::custom_romfs::Scan scan = scanned ? std::move(*scanned) : kelvo_mods::custom_romfs::Scan{};
  bool checked = false;
  if (carried.installed && carried.prepared) {
    // When the game's paths cannot be read the comparison is skipped and checked stays false. The
    // document then shows that the files were not compared, rather than that they were found to
    // fit.
    if (auto paths = enh_romfs_paths(*carried.prepared)) {
      scan.check_romfs([&](std::string_view p) { return paths->contains(std::string(p)); });
      checked = true;
    }
  }
  const kelvo_mods::catalog::Catalog catalog{{kelvo_mods::catalog::RomFsMod::vanilla_plus_link()}};
  // Both checks work on the scan itself, so they have to come before to_value turns it into the
  // document.
  if (auto members = kelvo_mods::custom_romfs::mod_members(data_root, catalog)) scan.check_mods(*members);

  const std::vector<std::string> recorded = enh_record_paths(carried.custom_romfs ? &*carried.custom_romfs : nullptr);
  bool current = false;
  if (carried.custom_romfs) {
    // The folder is current when the recorded and scanned paths agree in number and, position by
    // position, in name. Recorded "a", "b" against scanned "a", "c" stops at index 1 with false.
    // Both lists must therefore keep the same order.
    current = recorded.size() == scan.files.size();
    for (std::size_t i = 0; current && i < recorded.size(); ++i) current = recorded[i] == scan.files[i].path;
  }
  JsonObject doc = scan.to_value();
  // These members are assigned over the scan's own document, so a member of the same name from the
  // scan would be replaced.
  doc.insert_or_assign("folder", inventory::lossy_text(kelvo_mods::custom_romfs::folder(data_root)));
  doc.insert_or_assign("enabled", enabled);
  doc.insert_or_assign("settings_error", std::move(settings_error));
  doc.insert_or_assign("checked_against_romfs", checked);
  doc.insert_or_assign("applied", carried.custom_romfs.has_value());
  doc.insert_or_assign("applied_files", static_cast<std::uint64_t>(recorded.size()));
  doc.insert_or_assign("applied_current", current);
  return doc;
}

Result<JsonValue> status(const inventory::InventoryRequest& request, const kelvo_base::CancelToken& cancel) {
  auto inv = inventory::inventory_of(inventory::InventoryRequest(request));
  if (!inv) {
    kelvo_base::KelvoError error = std::move(inv).error();
    if (!error.operation) error.operation = ErrorOperation::Inspect;
    return kelvo_base::fail(std::move(error));
  }
  const fs::path& package_root = inv->roots.package;
  const fs::path& data_root = inv->roots.data;
  // Read once and passed on, so every part of the document that speaks of the title describes the
  // same one.
  const Applied carried = applied(data_root);

  JsonValue recipes;
  // If the recipes cannot be read they stay null. Then no archive has a contract: each shows as
  // not available, and neither the HD pack nor a mod can make apply_needed true.
  if (auto loaded = kelvo_base::fsutil::load_json_object(kelvo_catalog::recipes::default_recipes(package_root, package_root),
                                                          kelvo_catalog::recipes::kRecipesLimit))
    recipes = std::move(*loaded);
  const auto contract_of = [&](const kelvo_mods::catalog::CataloguedArchive& entry)
      -> std::optional<kelvo_mods::archive::ArchiveContract> {
    if (recipes.is_null()) return std::nullopt;
    auto found = kelvo_mods::archive::archive_contract(recipes, entry);
    // The outer layer is a failed lookup and the inner one a recipe that names no archive; both
    // come out as no contract.
    return found ? *found : std::nullopt;
  };

  // Filled alongside the document's members from the same values, so "apply_needed" agrees with
  // the states shown beside it.
  ApplyInputs inputs;
  inputs.installed = carried.installed;

  const auto pack = kelvo_mods::catalog::UiTexturePack::vanilla_ui_hud();
  const auto pack_contract = contract_of(pack);
  const auto pack_state = kelvo_mods::ui_pack::pack_status(package_root, data_root, pack_contract, pack, cancel);
  // The values follow the member order of ApplyInputs::Archive: contract, stored, enabled,
  // applied. Three of them are booleans, so reordering the struct would swap them without a
  // compile error; the mods below depend on the same order.
  inputs.hd_pack = {pack_contract.has_value(), enh_known_state(pack_state), hd_pack_enabled(data_root), carried.hd_pack};
  JsonObject hd;
  hd.append_new("title", pack.title());
  hd.append_new("version", pack.version());
  hd.append_new("available", pack_contract.has_value());
  hd.append_new("bytes", pack_contract ? JsonValue(pack_contract->bytes) : JsonValue());
  hd.append_new("stored", status_code(pack_state));
  hd.append_new("enabled", inputs.hd_pack.enabled);
  hd.append_new("applied", carried.hd_pack);

  const kelvo_mods::catalog::Catalog catalog{{kelvo_mods::catalog::RomFsMod::vanilla_plus_link()}};
  auto enabled_list = kelvo_mods::romfs_mods::enabled_mods(data_root, catalog);
  JsonArray mods;
  for (const auto& mod : catalog.mods) {
    const auto contract = contract_of(mod);
    const auto state = kelvo_mods::romfs_mods::mod_status(package_root, data_root, mod, contract, cancel);
    // If the list of enabled mods could not be read, every mod shows as disabled and
    // "mod_settings_error" carries the reason.
    const bool enabled = enabled_list && std::find(enabled_list->begin(), enabled_list->end(), mod.id) != enabled_list->end();
    const bool is_applied = std::find(carried.mods.begin(), carried.mods.end(), mod.id) != carried.mods.end();
    inputs.mods.push_back({contract.has_value(), enh_known_state(state), enabled, is_applied});
    JsonObject entry;
    entry.append_new("id", mod.id);
    entry.append_new("title", mod.title());
    entry.append_new("version", mod.version());
    entry.append_new("available", contract.has_value());
    entry.append_new("stored", status_code(state));
    entry.append_new("enabled", enabled);
    entry.append_new("applied", is_applied);
    mods.push_back(std::move(entry));
  }

  JsonValue romfs = custom_romfs_status(data_root, carried, cancel);
  // This refers into romfs and is read by flag, so the flags must be taken before romfs is moved
  // into the document. The dereference relies on custom_romfs_status answering with an object in
  // every case.
  const JsonObject& romfs_doc = *romfs.as_object();
  const auto flag = [&](std::string_view key) {
    const JsonValue* v = romfs_doc.find(key);
    // A missing member or one that is not a boolean reads as false.
    return v && v->as_bool().value_or(false);
  };
  inputs.custom_romfs = {flag("enabled"), flag("applicable"), flag("applied"), flag("applied_current")};

  JsonArray fields;
  // A preview that cannot be read leaves the list empty, which shows as no difference.
  if (auto preview = config_report::hud_layout_preview(data_root))
    for (const auto& field : *preview) fields.emplace_back(field.name);
  JsonObject hud;
  hud.append_new("policy", "keep");
  // Tested before fields is moved into the next member; after the move its emptiness would no
  // longer mean anything.
  hud.append_new("differs", !fields.empty());
  hud.append_new("fields", std::move(fields));

  JsonObject doc;
  doc.append_new("format", "ostrelin_enhancements_v1");
  doc.append_new("installed", carried.installed);
  doc.append_new("recipe", carried.recipe ? JsonValue(*carried.recipe) : JsonValue());
  doc.append_new("title_id", carried.title_id ? JsonValue(*carried.title_id) : JsonValue());
  doc.append_new("retained_sources", data_actions::retained_source(data_root).has_value());
  doc.append_new("game_running", inv->activity.game_running);
  doc.append_new("hd_pack", std::move(hd));
  doc.append_new("mods", std::move(mods));
  doc.append_new("mod_settings_error", enabled_list ? JsonValue() : JsonValue(enabled_list.error().message));
  doc.append_new("custom_textures", custom_textures(*inv, carried.title_id));
  doc.append_new("custom_romfs", std::move(romfs));
  doc.append_new("hud_layout", std::move(hud));
  doc.append_new("apply_needed", apply_needed(inputs));
  return JsonValue(std::move(doc));
}

Result<JsonValue> apply(const repair::RepairRequest& request, const kelvo_native::services::NativeServices& services,
                        const Progress& progress, const kelvo_base::CancelToken& cancel) {
  // The callback may be empty, hence the test. This message comes before any that the repair sends
  // through the same callback.
  if (progress) progress("preflight", "Applying your enhancement choices from the game data kept from your ROM...");
  JsonValue answer = KELVO_TRY(repair::repair_installation(request, services, progress, cancel));
  // Only "status" is replaced, and the repair's other members stay as they are. A failed repair
  // has already returned with its own error.
  if (JsonObject* object = answer.as_object()) object->insert_or_assign("status", JsonValue("applied"));
  return answer;
}

// Each part falls back to a word of its own when its source cannot be read, so one damaged file
// does not cost the rest of the line.
std::string diagnostics_line(const fs::path& data_root) {
  const Applied carried = applied(data_root);
  if (!carried.installed) return "Enhancements: no installed game";

  std::string textures = "unknown";
  // No inventory is at hand to name the platform, so both settings locations are tried, the
  // non-Android one first. The first that yields settings decides; if neither does, the text stays
  // "unknown".
  for (const bool android : {false, true}) {
    auto read = settings_service::texture_settings(settings_service::runtime_config(data_root, android));
    if (read && *read) {
      textures = (*read)->load_custom_textures ? "on" : "off";
      break;
    }
  }
  std::uint64_t count = 0;
  if (carried.title_id)
    count = kelvo_mods::user_textures::count_files(
        data_root / "textures" / "load" / kelvo_base::os::path_from_utf8(*carried.title_id), 200001);

  std::string mods;
  for (const auto& id : carried.mods) mods += (mods.empty() ? "" : ", ") + id;
  if (mods.empty()) mods = "none";

  std::string romfs;
  // What was applied takes precedence over the switch: a title that still carries the files shows
  // as ACTIVE even after the folder was switched off. The switch is read only when nothing is
  // applied.
  if (carried.custom_romfs) {
    const JsonObject* record = carried.custom_romfs->as_object();
    const JsonValue* files = record ? record->find("files") : nullptr;
    kelvo_base::legacy_json::DumpOptions compact;
    compact.sort_keys = false;
    // The count is the record's own "files" value written as JSON, so 12 appears as 12 and a
    // missing member as null.
    romfs = "ACTIVE (unsupported), " + (files ? kelvo_base::legacy_json::dumps(*files, compact) : std::string("null")) +
            " files: ";
    const auto paths = enh_record_paths(&*carried.custom_romfs);
    // At most ten paths are listed, which keeps the line short. A record of 12 files shows the
    // number 12 followed by the first ten names.
    for (std::size_t i = 0; i < paths.size() && i < 10; ++i) romfs += (i ? ", " : "") + paths[i];
  } else if (auto on = kelvo_mods::custom_romfs::enabled(data_root)) {
    romfs = *on ? "on, not applied" : "off";
  } else {
    romfs = "settings unreadable";
  }
  return "Enhancements: HD interface pack " + std::string(carried.hd_pack ? "applied" : "not applied") + "; mods " +
         mods + "; custom textures " + textures + " (" + std::to_string(count) +
         " files in the managed folder); custom RomFS folder " + romfs;
}

}  // namespace kelvo_core::enhancements
