#include "kelvo_core/install/repair.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/installation/runtime_runs.hpp"
#include "kelvo_core/data/data_actions.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/own_folders.hpp"
#include "kelvo_core/install/precompiled.hpp"
#include "kelvo_core/install/step_context.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_core/installation/config_report.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/own_rights.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_mods/romfs_mods.hpp"
#include "kelvo_native/language.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::repair {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::fail;

// The kept game data is gone or no longer what was verified: the user has to give it again.
KelvoError kept_data_error(std::string message) {
  KelvoError error = KelvoError::make(ErrorKind::InvalidInput, std::move(message));
  error.stage = "verify";
  error.operation = ErrorOperation::Repair;
  error.reason = ErrorReason::MissingRetainedSource;
  return error;
}

// An entry that is a folder itself, not a link or junction to one; unreadable entries are not.
bool plain_folder(const fs::path& p) {
  auto attributes = os::attributes_nofollow(p);
  return attributes && attributes->is_directory && !attributes->is_link;
}

bool hidden_name(const fs::path& p) { return os::path_to_utf8(p.filename()).starts_with('.'); }

// The entries of a folder, or none when it cannot be listed.
std::optional<std::vector<fs::path>> folder_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// The prepared title folder the data root's active-title record names, trusted or not.
std::optional<fs::path> active_title_folder(const fs::path& data_root) {
  const fs::path record = data_root / "active-title.json";
  if (auto active = active_title::load_active_title(record)) return std::move(active->directory);
  return active_title::named_directory(record);
}

struct RouteOutcome {
  std::string recipe;
  JsonValue build;
};

// The prepared title is intact: its inputs are checked once more and the precompiled title is
// installed over it.
Result<RouteOutcome> repair_in_place(const RepairRequest& request, const install::InstallationPaths& roots,
                                     const fs::path& folder, const kelvo_native::services::NativeServices& services,
                                     const Progress& progress, const kelvo_base::CancelToken& cancel) {
  static constexpr std::array<std::string_view, 3> kAllInputs = {"code", "exheader", "romfs"};
  auto checked = kelvo_prepare::content::load_prepared_content(folder, kAllInputs, cancel);
  if (!checked) {
    if (checked.error().kind == ErrorKind::Cancelled) return fail(std::move(checked).error());
    return fail(kept_data_error("The game data kept from your ROM is missing or changed (" + checked.error().message + ")"));
  }
  const JsonValue* recipe_value = checked->index.find("recipe");
  RouteOutcome out;
  if (recipe_value && recipe_value->as_string()) out.recipe = *recipe_value->as_string();
  auto recipe = kelvo_catalog::recipes::load_recipe(
      kelvo_catalog::recipes::default_recipes(roots.package_root, roots.package_root), out.recipe);
  if (!recipe) return fail(install::with_step_context(std::move(recipe).error(), ErrorOperation::Repair));

  if (progress) progress("activate", "Installing the verified precompiled title again...");
  install::PrecompiledInstallRequest activation;
  activation.prepared_title = folder;
  activation.package_root = roots.package_root;
  activation.recipe = JsonValue(std::move(*recipe));
  activation.data_root = roots.data_root;
  if (const install::AndroidTarget* android = request.android ? &*request.android : nullptr) {
    activation.plugin_target = android->title_file();
    activation.launch_profile_target = android->launch_profile();
    const fs::path runtime = KELVO_TRY(
        kelvo_catalog::precompiled::artifact_path(roots.package_root, "lib/arm64-v8a/libOstrelin.so"));
    activation.android = publish::AndroidPair{runtime, android->title_file()};
  } else {
    activation.plugin_target = KELVO_TRY(install::default_runtime_plugin_path(roots.package_root));
    activation.launch_profile_target = KELVO_TRY(install::default_runtime_launch_profile_path(roots.package_root));
  }
  activation.active_title_target = roots.data_root / "active-title.json";
  activation.hud_layout = request.hud_layout;
  auto build = install::install_precompiled_title(activation, services, progress, cancel);
  if (!build) return fail(install::with_step_context(std::move(build).error(), ErrorOperation::Repair));
  out.build = JsonValue(std::move(*build));
  return out;
}

// No usable prepared title: a fresh install from the game data kept from the user's ROM.
Result<RouteOutcome> repair_from_kept_data(const RepairRequest& request, const install::InstallationPaths& roots,
                                           const kelvo_native::services::NativeServices& services,
                                           const Progress& progress, const kelvo_base::CancelToken& cancel) {
  const std::optional<fs::path> kept = data_actions::retained_source(roots.data_root);
  if (!kept) return fail(needs_game_input());
  KELVO_TRY(remove_damaged_titles(roots.data_root, cancel));

  install::InstallRequest install_request{install::InstallSource::kept_data(*kept), roots.package_root, roots.data_root,
                                          install::InstallTarget{request.android}, std::nullopt};
  auto installed =
      install::install_private_title_with(std::move(install_request), request.hud_layout, services, progress, cancel);
  if (!installed) {
    KelvoError error = std::move(installed).error();
    const bool reading_kept_data =
        error.stage && (*error.stage == "adapt" || *error.stage == "verify" || *error.stage == "extract");
    if (reading_kept_data && error.kind != ErrorKind::Cancelled) return fail(kept_data_error(std::move(error.message)));
    return fail(install::with_step_context(std::move(error), ErrorOperation::Repair));
  }
  RouteOutcome out;
  if (const JsonObject* result = installed->as_object())
    if (const JsonValue* recipe = result->find("recipe"); recipe && recipe->as_string()) out.recipe = *recipe->as_string();
  out.build = std::move(*installed);
  return out;
}

}  // namespace

KelvoError needs_game_input() { return kept_data_error("The game data kept from your ROM is missing"); }

kelvo_base::Status remove_damaged_titles(const fs::path& data_root, const kelvo_base::CancelToken& cancel) {
  auto recipe_folders = folder_entries(data_root / "titles");
  if (!recipe_folders) return {};
  for (const fs::path& recipe_folder : *recipe_folders) {
    // A name beginning with "." is no recipe folder (a running install's staging folder is
    // one), and a link or junction may lead out of the data root: neither is looked into.
    if (hidden_name(recipe_folder) || !plain_folder(recipe_folder)) continue;
    auto titles = folder_entries(recipe_folder);
    if (!titles) continue;
    for (const fs::path& title : *titles) {
      if (hidden_name(title) || !plain_folder(title)) continue;
      KELVO_TRY(cancel.check());
      auto loaded = kelvo_prepare::content::load_prepared_content(title, {}, cancel);
      if (loaded || loaded.error().kind == ErrorKind::Cancelled) continue;
      // The removal takes links inside the folder away as links, never what they lead to.
      if (auto removed = os::remove_tree(title); !removed)
        return fail(install::with_step_context(kelvo_base::fsutil::file_error("Cannot remove", title, removed.error()),
                                               ErrorOperation::Repair));
    }
  }
  return {};
}

Result<JsonValue> repair_installation(const RepairRequest& request, const kelvo_native::services::NativeServices& services,
                                      const Progress& progress, const kelvo_base::CancelToken& cancel) {
  const auto report = [&progress](std::string_view stage, std::string_view message) {
    if (progress) progress(stage, message);
  };
  const install::AndroidTarget* android = request.android ? &*request.android : nullptr;
  const install::InstallationPaths roots =
      KELVO_TRY(install::installation_paths(request.package_root, request.data_root, android));
  const fs::path activation_root =
      android ? KELVO_TRY(kelvo_prepare::paths::resolve(android->profile_root))
              : KELVO_TRY(layout::for_package(roots.package_root, os::EnvLookup::process(), layout::current_host()))
                    .activation_root;

  // The tool's own entries that lost their owner's rights (the lock files among them) are given
  // them back first: nothing below, the locks included, could be taken or read without them.
  // Only rights are added, no content changes.
  if (auto given = own_rights::give_back(own_rights::Roots{roots.data_root, activation_root, roots.package_root, !android});
      !given)
    return fail(install::with_step_context(std::move(given).error(), ErrorOperation::Repair));
  // Held until the repair returns: no game and no update may start meanwhile.
  auto held = session::hold_game_session(activation_root, ErrorOperation::Repair);
  if (!held) return fail(install::with_step_context(std::move(held).error(), ErrorOperation::Repair));
  const session::SessionHold session_hold = std::move(*held);
  // A restore stopped half-way leaves the user's files between two states; nothing a repair
  // installs settles it, and the game session held here keeps a recovery from running until
  // the repair returns. The user is told to recover it first rather than told "repaired".
  KELVO_TRY(restore::refuse_while_restore_pending(roots.data_root));
  report("preflight", "Checking the installation...");
  // The refusals come before the first change: a running game, a damaged package, and a folder
  // the user handed over through a link whose drive is not connected (the link stays).
  if (!android) KELVO_TRY(layout::ensure_runtime_closed(roots.package_root, layout::host_release(), activation_root));
  if (auto catalog = kelvo_catalog::precompiled::load_catalog(roots.package_root); !catalog)
    return fail(install::with_step_context(std::move(catalog).error(), ErrorOperation::PackageVerify));
  const install::OwnFolderRoots own_roots{roots.data_root, activation_root, roots.package_root, !android};
  if (auto away = install::refuse_while_drive_away(own_roots, roots.data_root_name); !away)
    return fail(install::with_step_context(std::move(away).error(), ErrorOperation::Repair));
  // What status names at one of the tool's own folder names goes before anything makes the
  // folder there, and before the sweep or the repair looks into the prepared game's and the kept
  // game data's folders, so that neither works through a link elsewhere. A data root never made
  // stays unmade.
  if (auto cleared = install::clear_own_folder_names(own_roots); !cleared)
    return fail(install::with_step_context(std::move(cleared).error(), ErrorOperation::Repair));
  install::remove_stopped_work(roots.data_root);

  // Taken before the recovery, so that what undoing an activation changes is reported too.
  const config_report::ConfigSnapshot before = config_report::ConfigSnapshot::take(roots.data_root);
  const std::array<fs::path, 2> recovery_roots = {activation_root, roots.data_root};
  auto recovered = transaction::recover_interrupted(activation_root, recovery_roots);
  if (!recovered) return fail(install::with_step_context(std::move(recovered).error(), ErrorOperation::Repair));
  if (*recovered) report("preflight", "An interrupted activation was undone.");
  // The language choice is the user's own setting: one that cannot be read is refused as
  // status reports it, never repaired over and left while play stays blocked.
  KELVO_TRY(kelvo_native::language::stored_readable(roots.data_root));
  // So are the RomFS mod settings, which the activation reads: refused here as status names
  // them, before anything is rebuilt.
  KELVO_TRY(kelvo_mods::romfs_mods::settings_readable(roots.data_root));

  report("verify", "Checking the game data kept from your ROM...");
  std::optional<fs::path> folder = active_title_folder(roots.data_root);
  if (folder && !kelvo_prepare::content::load_prepared_content(*folder, {}, cancel)) folder.reset();
  const bool in_place = folder.has_value();
  // Every run of the runtime below is announced, as the install's are.
  const runtime_runs::Announced announced(services, activation_root);
  RouteOutcome outcome = in_place ? KELVO_TRY(repair_in_place(request, roots, *folder, announced, progress, cancel))
                                  : KELVO_TRY(repair_from_kept_data(request, roots, announced, progress, cancel));

  const config_report::ConfigSnapshot after = config_report::ConfigSnapshot::take(roots.data_root);
  JsonArray changes;
  for (const auto& change : config_report::config_changes(before, after, request.hud_layout == publish::HudLayout::Standard,
                                                          !in_place))
    changes.push_back(change.to_value());
  report("ready", "The installation is repaired. Your saves and settings were kept.");

  JsonObject result;
  result.append_new("status", "repaired");
  result.append_new("recipe", std::move(outcome.recipe));
  result.append_new("route", in_place ? "in_place" : "kept_rom_data");
  result.append_new("recovered_activation", *recovered);
  result.append_new("hud_layout", publish::hud_layout_text(request.hud_layout));
  result.append_new("config_changes", std::move(changes));
  result.append_new("build", std::move(outcome.build));
  return JsonValue(std::move(result));
}

}  // namespace kelvo_core::repair
