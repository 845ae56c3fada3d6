/*
 * Brings an already prepared title up to date with the package that now lies on disk.
 * refresh_installation fixes the roots and the platform in a Context, takes the game session and
 * then runs checks_under_lock, which gives either a finished answer or a RefreshInstall. Only the
 * second leads on to the precompiled install, with the launch profile path that the desktop or
 * Android validation returned. The installation lock lasts for the checks alone, while the game
 * session spans both the checks and the install. Configuration snapshots on either side of the
 * install supply the changes listed in the answer.
 */
#include "kelvo_core/install/refresh.hpp"

#include <compare>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_catalog/platform_select.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/installation/runtime_runs.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/install/precompiled.hpp"
#include "kelvo_core/install/step_context.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/install/versions.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_core/installation/config_report.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_native/installed_runtime.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::refresh {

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

constexpr std::string_view kRefreshAndroidTarget = "aarch64-linux-android";

// Used where this code itself finds that Kelvo has to run first: an interrupted activation, or an
// Android title file or launch profile that is not as expected.
KelvoError run_kelvo_again(std::string message) {
  KelvoError error = KelvoError::make(ErrorKind::RecoveryRequired, std::move(message));
  error.operation = ErrorOperation::Update;
  return error;
}

// Whether metadata of the path can be read; a failure to read it counts as absent.
bool path_present(const fs::path& p) { return os::attributes_nofollow(p).has_value(); }

// Follows links, unlike path_present: a link to a regular file counts, while a folder or an
// unreadable status does not.
bool regular_file(const fs::path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Regular;
}

// Null both when the member is missing and when it is no object, so callers need a single check.
const JsonObject* object_of(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? v->as_object() : nullptr;
}

// What the checks under the installation lock hand to the installation.
struct RefreshInstall {
  // Folder of the loaded content, not a staging copy: the install works on this same title.
  fs::path prepared_title;
  JsonObject recipe;
  fs::path launch_profile;
  // "installed" is what the receipt records from before this refresh, "present" what the package's
  // catalog offers now. The plugin digests sit beside them because the identities hold only the
  // runtime digest and the version.
  state::PackageIdentity installed;
  std::string installed_plugin_sha256;
  state::PackageIdentity present;
  std::string present_plugin_sha256;
};

// The checks, under the installation lock: an answer that ends the refresh, or what to install.
Result<std::variant<JsonValue, RefreshInstall>> checks_under_lock(const Context& c, const repair::RepairRequest& request,
                                                                    const kelvo_base::CancelToken& cancel) {
  auto locked = transaction::installation_lock(c.activation_root);
  if (!locked) return fail(install::with_step_context(std::move(locked).error(), ErrorOperation::Update));
  // Owned by this function, so the lock ends with the checks and is not held while the caller
  // installs.
  const lock::KernelLock installation_lock = std::move(*locked);

  // Tested before the active title is read, because an unfinished activation may have left that
  // record and the receipt out of step.
  if (path_present(transaction::journal_path(c.activation_root)))
    return fail(run_kelvo_again("An activation was interrupted; run Kelvo before updating"));

  // A record that does not load ends the refresh as "not_installed", not as an error. Content that
  // the record names but that fails to load is an error.
  const auto active = active_title::load_active_title(c.data_root / "active-title.json");
  if (!active) return unchanged("not_installed");
  const kelvo_prepare::content::PreparedContent content =
      KELVO_TRY(kelvo_prepare::content::load_prepared_content(active->directory, {}, cancel));
  const JsonObject* receipt = object_of(content.state, "runtime");
  // Without a receipt there are no digests to compare the package with, so a title lacking one is
  // treated like one that is not ready.
  if (!receipt || text(*receipt, "status") != "ready") return unchanged("not_ready");

  auto catalog = kelvo_catalog::precompiled::load_catalog(c.package_root);
  if (!catalog) return fail(install::with_step_context(std::move(catalog).error(), ErrorOperation::PackageVerify));
  std::vector<const JsonObject*> matched;
  if (const JsonValue* titles = catalog->find("titles"); titles && titles->as_array())
    for (const JsonValue& entry : *titles->as_array())
      if (const JsonObject* title = entry.as_object(); title && text(*title, "recipe") == active->recipe)
        matched.push_back(title);
  // Exactly one entry may carry the recipe. None, which includes a catalog without a title list,
  // and two or more are both refused, since neither tells which plugin belongs to the title.
  if (matched.size() != 1) {
    KelvoError error =
        KelvoError::make(ErrorKind::ArtifactIntegrity, "The updated package does not support the installed title");
    error.subject = kelvo_base::Subject::Package;
    error.operation = ErrorOperation::PackageVerify;
    error.reason = ErrorReason::MissingModule;
    return fail(std::move(error));
  }

  // The runtime digest is shared by the whole catalog, while the plugin digest belongs to the
  // matched title.
  const JsonObject* catalog_runtime = object_of(*catalog, "runtime");
  const JsonObject* catalog_plugin = object_of(*matched.front(), "plugin");
  const std::string runtime_sha256 = catalog_runtime ? text(*catalog_runtime, "sha256") : std::string();
  const std::string plugin_sha256 = catalog_plugin ? text(*catalog_plugin, "sha256") : std::string();
  // Both digests have to match. With the same runtime but a new plugin the refresh goes on.
  if (text(*receipt, "runtime_sha256") == runtime_sha256 && text(*receipt, "plugin_sha256") == plugin_sha256)
    return unchanged("current");

  RefreshInstall install;
  install.installed = installed_package(content.directory, *receipt);
  install.present = state::PackageIdentity{runtime_sha256, state::package_version(c.package_root)};
  // The question is asked only when both versions are known and the installed one orders higher.
  // An unknown version, a pair that cannot be ordered, or equal versions with different digests go
  // straight on to the install.
  if (install.installed.version && install.present.version && !request.allow_downgrade) {
    const auto order = compare_versions(*install.installed.version, *install.present.version);
    if (order && *order == std::strong_ordering::greater) {
      JsonObject answer;
      answer.append_new("status", "confirmation_required");
      answer.append_new("reason", "downgrade");
      answer.append_new("installed_version", *install.installed.version);
      answer.append_new("present_version", *install.present.version);
      // Ends the refresh before the runtime is placed or the title activated. The same request
      // with allow_downgrade set passes this point.
      return JsonValue(std::move(answer));
    }
  }

  install.recipe = KELVO_TRY(kelvo_catalog::recipes::load_recipe(
      kelvo_catalog::recipes::default_recipes(c.package_root, c.package_root), active->recipe));
  // Only a check: the installation selects the title again.
  if (auto selected = kelvo_catalog::precompiled::select_title(c.package_root, install.recipe, &*catalog, c.platform, cancel);
      !selected)
    return fail(install::with_step_context(std::move(selected).error(), ErrorOperation::PackageVerify));

  // Comes after the refusals above because the desktop validation may put the runtime in place,
  // which is a change on disk. Only the branch for the platform in use is evaluated.
  install.launch_profile = c.android ? KELVO_TRY(Context::validate_android(c.data_root, *c.android, *receipt))
                                     : KELVO_TRY(c.validate_desktop(content.directory, *receipt, runtime_sha256));
  install.prepared_title = content.directory;
  // Read from the receipt now, before the install can replace it, so that the answer can still
  // name the previous plugin.
  install.installed_plugin_sha256 = text(*receipt, "plugin_sha256");
  install.present_plugin_sha256 = plugin_sha256;
  return install;
}

}  // namespace

// The reasons passed here are "developer", "not_installed", "not_ready" and "current"; each is
// settled before anything is installed.
JsonValue unchanged(std::string_view reason) {
  JsonObject answer;
  answer.append_new("status", "unchanged");
  answer.append_new("reason", reason);
  return JsonValue(std::move(answer));
}

JsonValue identity_value(const state::PackageIdentity& identity, std::string_view plugin_sha256) {
  JsonObject value;
  value.append_new("runtime_sha256", identity.runtime_sha256);
  value.append_new("plugin_sha256", plugin_sha256);
  // The member stays in the object as null when the version is unknown, so readers can count on
  // its presence.
  value.append_new("version", identity.version ? JsonValue(*identity.version) : JsonValue());
  return JsonValue(std::move(value));
}

// Validates the runtime at the path the game is started from, which may differ from where the
// package keeps it. The expected digest depends on the case: the catalog's when both paths are the
// same or the runtime has just been placed, otherwise that of the file already there.
Result<fs::path> Context::validate_desktop(const fs::path& prepared_title, const JsonObject& receipt,
                                           std::string_view runtime_sha256) const {
  const fs::path installed = kelvo_catalog::platform::installed_runtime_path(package_root, platform);
  const fs::path placed = KELVO_TRY(kelvo_catalog::paths::join_posix(package_root, platform.game_executable));
  std::string digest(runtime_sha256);
  if (installed != placed) {
    if (regular_file(placed)) {
      // The file in place may still be the one from before the package changed, so its own digest
      // is expected here instead of the catalog's.
      digest = KELVO_TRY(state::file_sha256(placed));
    } else {
      KELVO_TRY(layout::place_installed_runtime(package_root, layout::host_release()));
    }
  }
  // The receipt still names the runtime of the earlier install. The check therefore works on a
  // copy with only that digest replaced; the other members, the plugin digest among them, stay as
  // recorded.
  JsonObject checked = receipt;
  checked.insert_or_assign("runtime_sha256", JsonValue(digest));
  auto profile = kelvo_native::installed_runtime::validate_installed_runtime_for(
      placed, prepared_title, data_root, checked, true,
      [](const fs::path& layer, const kelvo_base::CancelToken& token) {
        return kelvo_assets::mm3d_ui::verify_layer(layer, token);
      });
  if (!profile) return fail(install::with_step_context(std::move(profile).error(), ErrorOperation::Update));
  return profile;
}

Result<fs::path> Context::validate_android(const fs::path& data_root, const install::AndroidTarget& android,
                                           const JsonObject& receipt) {
  const JsonObject title = KELVO_TRY(kelvo_base::fsutil::load_json_object(android.title_file()));
  if (text(title, "format") != "ostrelin_android_title_v1")
    return fail(run_kelvo_again("The Android title file has an unsupported format; run Kelvo again"));
  const fs::path profile = android.launch_profile();
  const std::string changed = "The launch profile changed after activation; run Kelvo again";
  // A missing profile gets the same message as a changed one, because the user's remedy is the
  // same.
  if (!regular_file(profile)) return fail(run_kelvo_again(changed));
  // The profile is hashed only when the receipt recorded a digest; otherwise its presence as a
  // regular file is enough.
  if (const std::string recorded = text(receipt, "launch_profile_sha256"); !recorded.empty())
    if (KELVO_TRY(state::file_sha256(profile)) != recorded) return fail(run_kelvo_again(changed));
  for (const char* name : {"Ostrelin.android.json", "topscreen_ui.json"}) {
    const fs::path file = data_root / "config" / name;
    // Both files are optional. One that exists must load as a JSON object, or the refresh stops
    // before the install.
    if (!path_present(file)) continue;
    KELVO_TRY(kelvo_base::fsutil::load_json_object(file));
  }
  return profile;
}

Result<JsonValue> refresh_installation(const repair::RepairRequest& request,
                                       const kelvo_native::services::NativeServices& services,
                                       const repair::Progress& progress, const kelvo_base::CancelToken& cancel) {
  const auto report = [&progress](std::string_view stage, std::string_view message) {
    if (progress) progress(stage, message);
  };
  const install::AndroidTarget* android = request.android ? &*request.android : nullptr;
  const install::InstallationPaths roots =
      KELVO_TRY(install::installation_paths(request.package_root, request.data_root, android));
  // A developer tree has no catalog to refresh from; nothing is locked for it.
  if (!regular_file(roots.package_root / "recipes" / "precompiled-titles.json")) return unchanged("developer");

  // Filled completely before the session is taken, since both the session and the installation
  // lock are keyed to the activation root.
  Context c;
  c.package_root = roots.package_root;
  c.data_root = roots.data_root;
  c.android = request.android;
  if (android) {
    // On Android the activation root is the resolved profile root; on desktop the layout derives
    // it from the package root and the environment.
    c.activation_root = KELVO_TRY(kelvo_prepare::paths::resolve(android->profile_root));
    c.platform = KELVO_TRY(kelvo_catalog::platform::for_target(kRefreshAndroidTarget));
  } else {
    c.activation_root =
        KELVO_TRY(layout::for_package(roots.package_root, os::EnvLookup::process(), layout::current_host())).activation_root;
    c.platform = kelvo_catalog::platform::host_row();
  }

  // Held until the refresh returns: no game and no other update may start meanwhile.
  auto held = session::hold_game_session(c.activation_root, ErrorOperation::Update);
  if (!held) return fail(install::with_step_context(std::move(held).error(), ErrorOperation::Update));
  // Moved into a local so that the hold lasts through every return below, including the failing
  // ones.
  const session::SessionHold session_hold = std::move(*held);
  // The game session held here keeps a restore or its recovery from running until we return.
  KELVO_TRY(restore::refuse_while_restore_pending(c.data_root));
  report("preflight", "Checking the updated package...");
  if (!android) KELVO_TRY(layout::ensure_runtime_closed(c.package_root, layout::host_release(), c.activation_root));

  auto checked = KELVO_TRY(checks_under_lock(c, request, cancel));
  // A JSON value means the checks have already settled the result; it is passed on unchanged and
  // no install starts.
  if (auto* answer = std::get_if<JsonValue>(&checked)) return std::move(*answer);
  RefreshInstall install = std::move(std::get<RefreshInstall>(checked));

  report("activate", "Installing the updated package for your prepared game...");
  // Has to be taken before the install, or the comparison at the end would miss what the install
  // changes.
  const config_report::ConfigSnapshot before = config_report::ConfigSnapshot::take(c.data_root);
  install::PrecompiledInstallRequest activation;
  activation.prepared_title = install.prepared_title;
  activation.package_root = c.package_root;
  // Copied, not moved: the answer below still reads the recipe's id.
  activation.recipe = JsonValue(install.recipe);
  activation.data_root = c.data_root;
  if (android) {
    // On Android the title file fills the plugin's place, and the same path is paired with the
    // package's runtime artifact below.
    activation.plugin_target = android->title_file();
    const fs::path runtime = KELVO_TRY(kelvo_catalog::precompiled::artifact_path(c.package_root, c.platform.runtime));
    activation.android = publish::AndroidPair{runtime, android->title_file()};
  } else {
    activation.plugin_target = KELVO_TRY(install::default_runtime_plugin_path(c.package_root));
  }
  // The path the validation returned, so the profile that was checked is the one the install
  // targets.
  activation.launch_profile_target = install.launch_profile;
  // The same record the checks read to find the installed title.
  activation.active_title_target = c.data_root / "active-title.json";
  activation.hud_layout = request.hud_layout;
  // Every run of the runtime is announced, as the install's are.
  const runtime_runs::Announced announced(services, c.activation_root);
  auto build = install::install_precompiled_title(activation, announced, progress, cancel);
  if (!build) return fail(install::with_step_context(std::move(build).error(), ErrorOperation::Update));

  const config_report::ConfigSnapshot after = config_report::ConfigSnapshot::take(c.data_root);
  JsonArray changes;
  for (const auto& change :
       config_report::config_changes(before, after, request.hud_layout == publish::HudLayout::Standard, false))
    changes.push_back(change.to_value());
  report("ready", "The update is installed. Your saves and settings were kept.");

  JsonObject answer;
  answer.append_new("status", "updated");
  answer.append_new("recipe", text(install.recipe, "id"));
  // Both identities were collected by the checks, so "previous" still describes the state before
  // the install.
  answer.append_new("previous", identity_value(install.installed, install.installed_plugin_sha256));
  answer.append_new("present", identity_value(install.present, install.present_plugin_sha256));
  answer.append_new("hud_layout", publish::hud_layout_text(request.hud_layout));
  answer.append_new("config_changes", std::move(changes));
  answer.append_new("build", std::move(*build));
  return JsonValue(std::move(answer));
}

}  // namespace kelvo_core::refresh
