/*
 * Changes the user's enhancement choices and imports texture packs. change_settings and
 * import_textures both start from an inventory, which supplies the data root and the activation
 * root. Work on the texture folder or the runtime's settings file runs while a quiescence is held,
 * and the writes come after a check that no restore is pending. Both then answer from a new
 * inventory, so the answer describes the state after the change. The preference for the HD pack
 * lives in its own JSON file, which is read and written here directly.
 */
#include "kelvo_core/enhancements/enhancements.hpp"

#include <optional>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/settings_service.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/custom_romfs.hpp"
#include "kelvo_mods/romfs_mods.hpp"
#include "kelvo_mods/user_textures.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::enhancements {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::KelvoError;
using kelvo_base::Subject;

namespace {

constexpr std::string_view kPreferencesFormat = "ostrelin_kelvo_preferences_v1";

// Fills in the operation only where the failing call left it unset, so a more specific one from
// deeper down survives.
KelvoError enh_with_default_operation(KelvoError error, ErrorOperation operation) {
  if (!error.operation) error.operation = operation;
  return error;
}

fs::path enh_runtime_settings_file(const inventory::Inventory& inv) {
  return settings_service::runtime_config(inv.roots.data,
                                          inv.roots.platform == inventory::InventoryPlatform::Android);
}

// diagnostics_line builds this same path by itself, so a change of the layout has to be made in
// both places.
fs::path enh_texture_folder(const fs::path& data_root, const std::string& title_id) {
  return data_root / "textures" / "load" / kelvo_base::os::path_from_utf8(title_id);
}

// Links are followed, so a link to a regular file counts as one. A path whose status cannot be
// read counts as not regular.
bool enh_is_regular_file(const fs::path& p) {
  const auto status = kelvo_base::os::status_follow(p);
  return status && status->type == kelvo_base::os::FileType::Regular;
}

}  // namespace

fs::path preferences_path(const fs::path& data_root) { return data_root / "config" / "kelvo.json"; }

bool hd_pack_enabled(const fs::path& data_root) {
  const auto file = preferences_path(data_root);
  if (!enh_is_regular_file(file)) return true;
  const auto object = kelvo_base::fsutil::load_json_object(file);
  if (!object) return true;
  const JsonValue* value = object->find("hd_interface_pack");
  // Only a JSON boolean is heeded: the string "false" or the number 0 leaves the pack wanted.
  if (!value || !value->is_bool()) return true;
  return value->as_bool().value_or(true);
}

kelvo_base::Status set_hd_pack_enabled(const fs::path& data_root, bool enabled) {
  const auto file = preferences_path(data_root);
  JsonObject object;
  if (enh_is_regular_file(file)) {
    // A file that does not read as an object is replaced: it holds nothing worth keeping.
    if (auto loaded = kelvo_base::fsutil::load_json_object(file)) object = std::move(*loaded);
  }
  // The format is written on each save, so a file that lacked it or held another one ends with the
  // current one.
  object.insert_or_assign("format", JsonValue(std::string(kPreferencesFormat)));
  object.insert_or_assign("hd_interface_pack", JsonValue(enabled));
  if (auto written = kelvo_base::fsutil::atomic_write_json(file, JsonValue(std::move(object))); !written)
    return fail(enh_with_default_operation(std::move(written).error(), ErrorOperation::SettingsSave));
  return {};
}

// A folder that does not resolve is compared by the text it was given. Lowercasing makes
// "Textures" and "textures" equal on every platform. The key is for comparison only and must not
// be used to open the folder.
std::string same_folder(const fs::path& folder) {
  const auto resolved = kelvo_prepare::paths::resolve(folder);
  return kelvo_base::unicode::lowercase(inventory::lossy_text(resolved ? *resolved : folder));
}

JsonValue custom_textures(const inventory::Inventory& inv, const std::optional<std::string>& title_id) {
  JsonValue settings;
  JsonValue settings_error;
  bool enabled = false;
  auto read = settings_service::texture_settings(enh_runtime_settings_file(inv));
  // There are three outcomes: a failed read fills settings_error, a successful read with settings
  // fills settings and enabled, and a read that finds none leaves both values null and enabled
  // false.
  if (!read) {
    settings_error = read.error().message;
  } else if (*read) {
    enabled = (*read)->load_custom_textures;
    settings = (*read)->to_value();
  }

  std::optional<fs::path> folder;
  std::uint64_t files = 0;
  if (title_id) {
    folder = enh_texture_folder(inv.roots.data, *title_id);
    files = kelvo_mods::user_textures::count_files(*folder, 200001);
  }

  // The inventory's "texture_load" entry is compared with the title's own folder. When they
  // differ, shadowed_by tells what points elsewhere. It stays null when the folder is routed, when
  // there is no entry, and when the entry's origin is neither Explicit nor Legacy.
  const inventory::Entry* effective = inv.entry("texture_load");
  bool routed = false;
  JsonValue shadowed_by;
  if (effective) {
    if (folder && same_folder(effective->path) == same_folder(*folder)) {
      routed = true;
    } else if (effective->origin == inventory::EntryOrigin::Explicit) {
      // The origin alone does not tell the environment from the settings, so the variable is
      // looked up here and takes precedence in the label.
      shadowed_by = kelvo_base::os::environment_variable("DIR3O_AZAHAR_LOAD_DIRECTORY") ? "environment" : "settings";
    } else if (effective->origin == inventory::EntryOrigin::Legacy) {
      const auto status = kelvo_base::os::status_follow(effective->path);
      shadowed_by = status && status->type == kelvo_base::os::FileType::Directory ? "azahar_folder" : "older_profile";
    }
  }

  JsonValue legacy_folder;
  // A legacy entry of its own is reported without looking inside it. The effective folder is
  // reported as the legacy one only if at least one file is counted there, so an empty old folder
  // is not mentioned.
  if (const inventory::Entry* legacy = inv.entry("texture_load_legacy")) {
    legacy_folder = inventory::lossy_text(legacy->path);
  } else if (effective && effective->origin == inventory::EntryOrigin::Legacy &&
             kelvo_mods::user_textures::count_files(effective->path, 1) != 0) {
    legacy_folder = inventory::lossy_text(effective->path);
  }

  JsonObject doc;
  doc.append_new("folder", folder ? JsonValue(inventory::lossy_text(*folder)) : JsonValue());
  doc.append_new("files", files);
  doc.append_new("enabled", enabled);
  doc.append_new("settings", std::move(settings));
  doc.append_new("settings_error", std::move(settings_error));
  doc.append_new("effective_folder", effective ? JsonValue(inventory::lossy_text(effective->path)) : JsonValue());
  doc.append_new("routed", routed);
  doc.append_new("shadowed_by", std::move(shadowed_by));
  doc.append_new("legacy_folder", std::move(legacy_folder));
  // All three must hold: with loading enabled and 12 files in the folder, a "texture_load" entry
  // that points elsewhere still gives false.
  doc.append_new("applied", enabled && routed && files > 0);
  return doc;
}

Result<JsonValue> change_settings(const inventory::InventoryRequest& request, const EnhancementChanges& changes,
                                  const kelvo_base::CancelToken& cancel) {
  const auto save_failure = [](KelvoError e) {
    return fail(enh_with_default_operation(std::move(e), ErrorOperation::SettingsSave));
  };
  auto inv = inventory::inventory_of(inventory::InventoryRequest(request));
  if (!inv) return save_failure(std::move(inv).error());
  // This refers into inv, and the restore check below captures it, so inv must stay in place until
  // the last change is written.
  const fs::path& data_root = inv->roots.data;
  // A change of the runtime's texture settings needs the installation quiet (no game, no other
  // Kelvo). Those locks are taken before the first write: a refusal then leaves every setting as
  // it was, rather than answering "in use" after some of the changes were written.
  std::optional<session::Quiescence> quiet;
  // The test is whether custom_textures was given, not its value: a request to turn textures off
  // takes the locks too.
  if (changes.custom_textures || changes.use_managed_texture_folder)
    quiet.emplace(KELVO_TRY(session::quiesce(inv->roots.activation, ErrorOperation::SettingsSave)));
  // Without those locks a restore may begin between two of the changes below: each is written
  // only after its own check.
  const auto no_restore_pending = [&] { return restore::refuse_while_restore_pending(data_root); };
  // This check runs even when the request holds no change, so a pending restore refuses an empty
  // request as well.
  KELVO_TRY(no_restore_pending());
  if (changes.hd_interface_pack) KELVO_TRY(set_hd_pack_enabled(data_root, *changes.hd_interface_pack));
  if (changes.mod) {
    KELVO_TRY(no_restore_pending());
    // status and custom_romfs_status build the same catalog. A mod added only here could be
    // switched but would not appear in the status document.
    const kelvo_mods::catalog::Catalog catalog{{kelvo_mods::catalog::RomFsMod::vanilla_plus_link()}};
    auto set = kelvo_mods::romfs_mods::set_mod_enabled(data_root, catalog, changes.mod->first, changes.mod->second);
    if (!set) return save_failure(std::move(set).error());
  }
  if (changes.custom_romfs) {
    KELVO_TRY(no_restore_pending());
    if (auto set = kelvo_mods::custom_romfs::set_enabled(data_root, *changes.custom_romfs); !set)
      return save_failure(std::move(set).error());
  }
  if (quiet) {
    const fs::path file = enh_runtime_settings_file(*inv);
    // Under the locks every restore holds: none can begin between this check and the write.
    KELVO_TRY(no_restore_pending());
    auto changed =
        settings_service::apply_texture_change(file, changes.use_managed_texture_folder, changes.custom_textures);
    // The outcome is already held in changed, so the locks can be released before either the error
    // return or the new inventory taken by status.
    quiet.reset();
    if (!changed) return fail(std::move(changed).error());
  }
  return status(request, cancel);
}

Result<JsonValue> import_textures(const inventory::InventoryRequest& request, const fs::path& source,
                                  bool flat_confirmed, const kelvo_base::CancelToken& cancel) {
  // An error that already names its subject or operation keeps it; only the gaps are filled.
  const auto import_failure = [](KelvoError e) {
    if (!e.subject) e.subject = Subject::OptionalEnhancement;
    return fail(enh_with_default_operation(std::move(e), ErrorOperation::OptionalImport));
  };
  auto inv = inventory::inventory_of(inventory::InventoryRequest(request));
  if (!inv) return import_failure(std::move(inv).error());
  const Applied carried = applied(inv->roots.data);
  // Without a title id the target folder has no name, so the import is refused before any lock is
  // taken or the source is opened.
  if (!carried.title_id)
    return import_failure(KelvoError::invalid("Prepare the game first: the texture folder is named after the installed game"));
  const std::string& title_id = *carried.title_id;
  const fs::path target = enh_texture_folder(inv->roots.data, title_id);

  JsonValue summary;
  JsonValue settings_error;
  {
    // Held to the end of this block, so the restore check, the import and the settings switch all
    // run under the same locks. They are released before the second inventory is taken.
    auto quiet = session::quiesce(inv->roots.activation, ErrorOperation::OptionalImport);
    if (!quiet) return import_failure(std::move(quiet).error());
    KELVO_TRY(restore::refuse_while_restore_pending(inv->roots.data));
    auto opened = kelvo_mods::user_textures::Source::open(source, cancel);
    if (!opened) return import_failure(std::move(opened).error());
    auto layout = opened->layout(title_id);
    if (!layout) return import_failure(std::move(layout).error());
    // Nothing has been imported at this point. The answer is a success carrying a question, and
    // the caller goes on by calling again with flat_confirmed set.
    if (layout->kind == kelvo_mods::user_textures::Layout::Kind::Flat && !flat_confirmed) {
      JsonObject answer;
      answer.append_new("status", "confirmation_required");
      answer.append_new("reason", "flat");
      answer.append_new("title_id", title_id);
      return JsonValue(std::move(answer));
    }
    auto imported = kelvo_mods::user_textures::import(*opened, target, title_id, flat_confirmed, cancel);
    if (!imported) return import_failure(std::move(imported).error());
    summary = imported->to_value();
    // The textures are in place: a runtime settings file that cannot take the switch is
    // reported in the answer, not as a failure.
    const fs::path settings = enh_runtime_settings_file(*inv);
    // With no settings file the switch is not attempted and settings_error stays null. The
    // arguments leave the managed folder choice alone and turn custom textures on.
    if (enh_is_regular_file(settings)) {
      if (auto changed = settings_service::apply_texture_change(settings, false, true); !changed)
        settings_error = changed.error().message;
    }
  }

  JsonValue after;
  // If this second inventory fails, "custom_textures" is null in the answer; the finished import
  // is still reported as imported.
  if (auto again = inventory::inventory_of(request)) after = custom_textures(*again, title_id);
  JsonObject answer;
  answer.append_new("status", "imported");
  answer.append_new("title_id", title_id);
  answer.append_new("import", std::move(summary));
  answer.append_new("settings_error", std::move(settings_error));
  answer.append_new("custom_textures", std::move(after));
  return JsonValue(std::move(answer));
}

}  // namespace kelvo_core::enhancements
