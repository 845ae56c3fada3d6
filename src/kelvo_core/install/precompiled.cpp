/*
 * Turns a prepared title and an installed package into an activated installation without compiling
 * the title. The install function first runs the checks that can refuse the title, then prepares
 * the derived assets and caches, then hands the collected paths to one activation transaction, and
 * last tries to warm the device pipelines and builds the JSON answer. The order matters: later
 * asset steps take paths made by earlier ones, and the renderer cache folder is shared by several
 * of them. Most errors pass through a helper that adds the context of their step. The bridge class
 * lets the interior-sun step run the package's runtime through the native services, checking the
 * runtime file before its first use.
 */
#include "kelvo_core/install/precompiled.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_assets/precomputed_tables.hpp"
#include "kelvo_assets/scene_lights/catalog.hpp"
#include "kelvo_assets/topscreen.hpp"
#include "kelvo_assets/water.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/enhancements/enhancements.hpp"
#include "kelvo_core/install/activation_run.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/install/step_context.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/extract.hpp"
#include "kelvo_mods/romfs_prepare.hpp"
#include "kelvo_mods/ui_pack.hpp"
#include "kelvo_native/device.hpp"
#include "kelvo_native/services.hpp"
#include "kelvo_native/shader.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::install {

namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

// Looked up in the release platform table when the request is for Android; every other request
// takes the host's own row.
constexpr std::string_view kStageAndroidTriple = "aarch64-linux-android";
// Reported through the progress callback under "assets" when the pack is disabled, so the skipped
// step is visible to the user and not taken for a failure.
constexpr std::string_view kStageHdPackOff =
    "The HD interface pack is turned off: the game uses its native interface textures.";

// The contexts the steps give their errors.
constexpr StepContext kStagePackageStep{
    .stage = std::nullopt, .operation = ErrorOperation::PackageVerify, .step_failed = false};
// For asset steps whose errors carry both the stage and the required-assets operation: the
// top-screen textures, water, scene lights and the interface layer.
constexpr StepContext kStageAssetStep{
    .stage = "assets", .operation = ErrorOperation::RequiredAssets, .step_failed = true};
// Names the stage but no operation. The HD interface pack and the RomFS mods use it, so their
// errors are not labelled as a failure of the required assets.
constexpr StepContext kStageAssetsOnly{.stage = "assets", .operation = std::nullopt, .step_failed = false};
constexpr StepContext kStageShaderStep{
    .stage = "shaders", .operation = ErrorOperation::NativeHelper, .step_failed = true};
// Shares the "shaders" stage with the context above but has its own operation, so an interior-sun
// failure can be told from one of the shader helper.
constexpr StepContext kStageInteriorSunStep{
    .stage = "shaders", .operation = ErrorOperation::InteriorSun, .step_failed = true};
constexpr StepContext kStageActivateStep{
    .stage = std::nullopt, .operation = ErrorOperation::Activate, .step_failed = false};

// The step's value, or its error with the step's context added.
template <class T>
Result<T> in_stage_step(Result<T> result, const StepContext& context) {
  // Only a failure is touched: the error is moved out, given the context and wrapped again. A
  // success passes through with its value as it was, so the helper can be put around any step that
  // returns a Result.
  if (!result) return fail(with_step_context(std::move(result).error(), context));
  return result;
}

// An internal error and not an invalid-input one: the caller has already loaded the content with
// all three kinds requested, so a kind that is absent afterwards is no mistake of the user.
KelvoError stage_missing_input(std::string_view kind) {
  return KelvoError::internal("missing " + std::string(kind) + " input");
}

// On success the pointer is never null, so callers dereference it directly. It is borrowed from
// the prepared content and not owned by the caller, which keeps that content alive for the whole
// install.
Result<const kelvo_prepare::content::VerifiedInput*> stage_required_input(
    const kelvo_prepare::content::PreparedContent& content, std::string_view kind) {
  const auto* input = content.input(kind);
  if (input == nullptr) return fail(stage_missing_input(kind));
  return input;
}

// Whether the title entry declares exactly this input: the same SHA-256 text and the same size
// as an unsigned integer. Anything else, a missing member included, counts as changed.
bool stage_input_declared(const JsonObject& entry, const kelvo_prepare::content::VerifiedInput& input) {
  // Each look-up yields null when the member is missing or has the wrong type, and null carries
  // through to the next one. A single test of the last pointer therefore covers every malformed
  // shape of the entry.
  const JsonValue* inputs = entry.find("inputs");
  const JsonObject* declared_inputs = inputs != nullptr ? inputs->as_object() : nullptr;
  const JsonValue* declared = declared_inputs != nullptr ? declared_inputs->find(input.kind) : nullptr;
  const JsonObject* record = declared != nullptr ? declared->as_object() : nullptr;
  if (record == nullptr) return false;
  const JsonValue* sha256 = record->find("sha256");
  const JsonValue* bytes = record->find("bytes");
  // The digests are compared as text, so the same digest written in other letter case counts as a
  // change. That costs a further verification and does not by itself refuse the title.
  if (sha256 == nullptr || sha256->as_string() == nullptr || *sha256->as_string() != input.sha256) return false;
  return bytes != nullptr && bytes->is_uint() && bytes->as_u64() == input.bytes;
}

// A missing member and one that is not a string both give an empty string, so callers cannot tell
// them from a member that is really empty.
std::string stage_text_member(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  return value != nullptr && value->as_string() != nullptr ? *value->as_string() : std::string();
}

// The prebuild status of a runtime exit code: success stays 0, every failure is negative, and
// a code outside 32 bits is clamped rather than wrapped into a success or a positive value.
std::int32_t stage_prebuild_status(std::int64_t exit_code) {
  // Zero has to be taken out first, because the next test would otherwise turn it into -1.
  if (exit_code == 0) return 0;
  // Catches every positive code as well as -1. An exit code of 3 becomes -1, and so does
  // 5000000000, which would not fit in 32 bits; -5 passes on to the final cast unchanged.
  if (exit_code >= -1) return -1;
  // A code of -3000000000 becomes -2147483648 here. Cast directly, it would wrap to the positive
  // value 1294967296.
  if (exit_code < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(exit_code);
}

}  // namespace

// ---- The interior-sun bridge ----------------------------------------------------------------

InteriorSunBridge::InteriorSunBridge(JsonObject runtime_record, const kelvo_native::services::NativeServices& services,
                                     fs::path package_root)
    : runtime_record_(std::move(runtime_record)), services_(services), package_root_(std::move(package_root)) {}

// Gives the path of the runtime file, checked against its package record on the first call and
// remembered after that. An empty path marks the check as still to be done; a failed check leaves
// it empty, so the next call checks again.
Result<fs::path> InteriorSunBridge::runtime() {
  if (!runtime_path_.empty()) return runtime_path_;
  // This method is given no token by its callers, so the check gets one that nothing can cancel
  // and runs to its end.
  const kelvo_base::CancelToken never_set;
  runtime_path_ =
      KELVO_TRY(kelvo_catalog::precompiled::checked_file(package_root_, JsonValue(runtime_record_), never_set));
  return runtime_path_;
}

// The digest is the one written in the record, not one computed here. Calling runtime() first
// means it is only handed out once the file itself has passed the check.
Result<std::string> InteriorSunBridge::runtime_sha256() {
  KELVO_TRY(runtime());
  return stage_text_member(runtime_record_, "sha256");
}

// Translates the asset step's command into a request for the native services and the answer back
// again. A runtime that ran and exited with a failure code is still a successful Result here: the
// code travels in the output's status, next to the captured text. Only a failed file check or a
// failed service call returns an error.
Result<kelvo_assets::interior_sun::PrebuildOutput> InteriorSunBridge::prebuild(
    const kelvo_assets::interior_sun::PrebuildCommand& command, const kelvo_base::CancelToken& cancel) {
  kelvo_native::services::InteriorSunRequest request;
  request.program = KELVO_TRY(runtime());
  request.cwd = package_root_;
  request.romfs = command.romfs;
  request.renderer_cache_directory = command.renderer_cache_directory;
  request.manifest = command.manifest;
  request.mask_table = command.mask_table;
  // The run starts the runtime only from a file of the digest just checked, so the file cannot
  // be swapped between the check and the start.
  if (const std::string digest = stage_text_member(runtime_record_, "sha256"); !digest.empty())
    request.program_sha256 = digest;
  // The caller's cancel token takes effect here, for the run itself, and not in the runtime check
  // above.
  auto run = KELVO_TRY(services_.prebuild_interior_sun(request, cancel));
  return kelvo_assets::interior_sun::PrebuildOutput{std::move(run.stdout_text), std::move(run.stderr_text),
                                                    stage_prebuild_status(run.returncode)};
}

// ---- The activation stage ---------------------------------------------------------------------

Result<JsonObject> install_precompiled_title(const PrecompiledInstallRequest& request,
                                             const kelvo_native::services::NativeServices& services,
                                             const InstallProgress& progress, const kelvo_base::CancelToken& cancel) {
  // Supplies the compiled top-screen constants; the next overload supplies the compiled interface
  // layer settings. Both defaults thus end in the longest overload, which does all the work, and a
  // caller can replace either set with its own.
  return install_precompiled_title_with(request, services, progress, cancel,
                                        kelvo_assets::topscreen::PackConstants::compiled());
}

Result<JsonObject> install_precompiled_title_with(const PrecompiledInstallRequest& request,
                                                  const kelvo_native::services::NativeServices& services,
                                                  const InstallProgress& progress,
                                                  const kelvo_base::CancelToken& cancel,
                                                  const kelvo_assets::topscreen::PackConstants& topscreen) {
  return install_precompiled_title_with(request, services, progress, cancel, topscreen,
                                        kelvo_assets::mm3d_ui::PrepareSettings::compiled());
}

// Does the whole install. Everything that needs the package or the prepared title is checked
// before the first asset is made, and the six targets are only touched inside the transaction. A
// failure or cancellation before it therefore leaves the active title as it was, though prepared
// assets may remain in the data root for a later run to reuse.
Result<JsonObject> install_precompiled_title_with(const PrecompiledInstallRequest& request,
                                                  const kelvo_native::services::NativeServices& services,
                                                  const InstallProgress& progress,
                                                  const kelvo_base::CancelToken& cancel,
                                                  const kelvo_assets::topscreen::PackConstants& topscreen,
                                                  const kelvo_assets::mm3d_ui::PrepareSettings& layer_settings) {
  const bool android = request.is_android();
  const fs::path& package_root = request.package_root;
  const fs::path& data_root = request.data_root;

  // Checks that can refuse the title; nothing is written.
  const JsonObject catalog =
      KELVO_TRY(in_stage_step(kelvo_catalog::precompiled::load_catalog(package_root), kStagePackageStep));
  // The host row is wrapped in a Result explicitly so that both arms of the conditional have the
  // same type.
  const kelvo_catalog::platform::ReleasePlatform row = KELVO_TRY(
      in_stage_step(android ? kelvo_catalog::platform::for_target(kStageAndroidTriple)
                            : Result<kelvo_catalog::platform::ReleasePlatform>(kelvo_catalog::platform::host_row()),
                    kStagePackageStep));
  const JsonObject* recipe = request.recipe.as_object();
  if (recipe == nullptr)
    return fail(with_step_context(KelvoError::invalid("The revision recipe is not a JSON object"), kStagePackageStep));
  // The entry chosen for this recipe and platform drives the rest of the install: its input
  // digests, plugin, tables, shader data, optional program pack and target all come from it.
  const JsonObject entry = KELVO_TRY(in_stage_step(
      kelvo_catalog::precompiled::select_title(package_root, *recipe, &catalog, row, cancel), kStagePackageStep));

  static constexpr std::array<std::string_view, 3> kAllInputs = {"code", "exheader", "romfs"};
  // Asking for all three kinds here is what lets the later look-ups treat a missing one as an
  // internal error.
  const kelvo_prepare::content::PreparedContent content =
      KELVO_TRY(kelvo_prepare::content::load_prepared_content(request.prepared_title, kAllInputs, cancel));

  // A recipe missing on either side is compared as null, so an index without one does not match an
  // entry that has one. This stops a folder prepared for one revision from being activated with
  // the plugin of another.
  const JsonValue* prepared_recipe = content.index.find("recipe");
  const JsonValue* entry_recipe = entry.find("recipe");
  if (!kelvo_base::pyvalue::py_eq(prepared_recipe != nullptr ? *prepared_recipe : JsonValue(),
                                  entry_recipe != nullptr ? *entry_recipe : JsonValue()))
    return fail(KelvoError::invalid("Prepared title differs from the precompiled revision"));

  // One differing input is enough. If code and ExHeader match but the RomFS is a single byte
  // longer than declared, the flag is set and the verification below is given all three paths.
  // When all three match, that verification is skipped.
  bool changed = false;
  for (const std::string_view kind : kAllInputs)
    if (!stage_input_declared(entry, *KELVO_TRY(stage_required_input(content, kind)))) changed = true;
  const auto* code = KELVO_TRY(stage_required_input(content, "code"));
  const auto* exheader = KELVO_TRY(stage_required_input(content, "exheader"));
  const auto* romfs = KELVO_TRY(stage_required_input(content, "romfs"));
  if (changed) {
    // Inputs other than the ones the precompiled title was made from must still be its data.
    const kelvo_catalog::family::InputPaths paths{code->path, exheader->path, romfs->path};
    KELVO_TRY(kelvo_catalog::family::verify(*recipe, paths, "execution", cancel));
  }

  const JsonValue* plugin_record = entry.find("plugin");
  const fs::path title_plugin =
      KELVO_TRY(in_stage_step(kelvo_catalog::precompiled::checked_file(
                                  package_root, plugin_record != nullptr ? *plugin_record : JsonValue(), cancel),
                              kStagePackageStep));
  // Stays empty on Android, where no native module is looked up, and is passed to the activation
  // in that state.
  std::optional<fs::path> native_module;
  if (!android) {
    const JsonValue* module_record = catalog.find("native_module");
    native_module =
        KELVO_TRY(in_stage_step(kelvo_catalog::precompiled::checked_file(
                                    package_root, module_record != nullptr ? *module_record : JsonValue(), cancel),
                                kStagePackageStep));
  }

  // Lets the table loader resolve package files through the same check, package root and cancel
  // token as the plugin and the native module.
  const auto resolve_package_file = [&](const JsonValue& record) {
    return kelvo_catalog::precompiled::checked_file(package_root, record, cancel);
  };
  // Resolved with the other refusing checks although the scene lights and the interior sun use the
  // tables only later, so a bad table stops the install before any asset is prepared.
  const kelvo_assets::precomputed_tables::TitleTables tables = KELVO_TRY(in_stage_step(
      kelvo_assets::precomputed_tables::title_tables(request.recipe, JsonValue(entry), resolve_package_file),
      kStagePackageStep));

  // Derived assets, each reused while still valid; nothing here is activated yet.
  const fs::path& romfs_path = romfs->path;
  // Empty means the pack is turned off in the data root's settings. The install goes on without
  // it, and the runtime assets then record no texture pack.
  std::optional<fs::path> ui_pack;
  if (kelvo_core::enhancements::hd_pack_enabled(data_root)) {
    ui_pack = KELVO_TRY(in_stage_step(kelvo_mods::ui_pack::prepare_ui_texture_pack(
                                          package_root, data_root, request.recipe,
                                          kelvo_mods::catalog::UiTexturePack::vanilla_ui_hud(), progress, cancel),
                                      kStageAssetsOnly));
  } else {
    progress("assets", kStageHdPackOff);
  }
  // Taken from the pack just prepared and passed to the top-screen step, so the pack has to come
  // first.
  const std::optional<fs::path> hd_atlas = kelvo_mods::ui_pack::ui_atlas_hd(ui_pack);

  const std::optional<fs::path> topscreen_pack =
      KELVO_TRY(in_stage_step(kelvo_assets::topscreen::prepare_topscreen_assets(
                                  package_root, data_root, *recipe, romfs_path, hd_atlas, progress, cancel, topscreen),
                              kStageAssetStep));
  const std::optional<fs::path> water = KELVO_TRY(in_stage_step(
      kelvo_assets::water::prepare_water_textures(data_root, request.recipe, romfs_path, progress, cancel),
      kStageAssetStep));
  const std::optional<fs::path> scene_lights =
      KELVO_TRY(in_stage_step(kelvo_assets::scene_lights::prepare_scene_lights(data_root, request.recipe, romfs_path,
                                                                               tables.scene_lights, progress, cancel),
                              kStageAssetStep));

  const kelvo_mods::catalog::Catalog mods = kelvo_mods::catalog::Catalog::builtin();
  kelvo_mods::extract::SystemBsdtar extractor;
  // Read through the callback below, so the service view is built only if the mod step asks for
  // it.
  const fs::path process_manifest = request.prepared_title / "process-manifest.json";
  const kelvo_mods::overlay::RomfsModRequest mod_request{
      .catalog = mods,
      .package_root = package_root,
      .data_root = data_root,
      .recipes = request.recipe,
      .romfs_path = romfs_path,
      .romfs_sha256 = romfs->sha256,
      .extractor = extractor,
      .cancel = cancel,
  };
  const std::optional<fs::path> romfs_overlay = KELVO_TRY(in_stage_step(
      kelvo_mods::overlay::prepare_romfs_mods(
          mod_request, [&] { return kelvo_mods::overlay::romfs_service_view(process_manifest); }, progress),
      kStageAssetsOnly));

  const std::optional<fs::path> shader_pack = KELVO_TRY(in_stage_step(
      kelvo_native::shader::prepare_shader_seed(services, package_root, data_root, entry, progress), kStageShaderStep));
  // One folder serves the interior-sun step, the renderer shader cache, the published assets and
  // the pipeline warm-up. They must all be given this same path, or the runtime would not find
  // what was prepared for it.
  const fs::path renderer_cache =
      KELVO_TRY(in_stage_step(kelvo_native::device::installation_cache_directory(data_root), kStageShaderStep));
  // Comes before the interior-sun and renderer shader steps because both are given this folder to
  // work with.
  kelvo_native::device::adopt_existing_cache(renderer_cache, std::nullopt, progress);

  // Building the bridge reads the runtime's record but does not check the file; that waits until
  // the interior-sun step first asks for the runtime.
  InteriorSunBridge bridge(
      KELVO_TRY(in_stage_step(kelvo_catalog::precompiled::runtime_record(package_root, catalog), kStagePackageStep)),
      services, package_root);
  const JsonObject interior_sun = KELVO_TRY(in_stage_step(
      kelvo_assets::interior_sun::prepare_interior_sun(bridge, data_root, romfs_path, romfs->sha256, renderer_cache,
                                                       tables.interior_sun_masks, progress, cancel),
      kStageInteriorSunStep));
  // An empty value is not an error: it appears as null in the answer's
  // "renderer_shader_preparation".
  const std::optional<JsonObject> renderer_shaders =
      KELVO_TRY(in_stage_step(kelvo_native::shader::prepare_renderer_shader_cache(services, package_root, data_root,
                                                                                  entry, renderer_cache, progress),
                              kStageShaderStep));
  // Neither shader preparation step takes the cancel token, so a cancellation made while they ran
  // is noticed here, before the interface layer is begun.
  KELVO_TRY(cancel.check());

  const std::optional<kelvo_assets::mm3d_ui::PreparedUi> interface_layer =
      KELVO_TRY(in_stage_step(kelvo_assets::mm3d_ui::prepare(package_root, data_root, romfs_path, code->sha256,
                                                             romfs->sha256, progress, cancel, layer_settings),
                              kStageAssetStep));

  // Optional in the entry: without a record the pack stays unset, but a record that is present
  // must pass the file check or the install fails.
  std::optional<fs::path> title_program_pack;
  if (const JsonValue* record = entry.find("title_program_pack"))
    title_program_pack = KELVO_TRY(
        in_stage_step(kelvo_catalog::precompiled::checked_file(package_root, *record, cancel), kStagePackageStep));

  publish::RuntimeAssets assets;
  assets.topscreen_textures = topscreen_pack;
  // The link animations and the HD atlas are not returned by the top-screen step; their paths are
  // derived from the place of its texture pack.
  assets.topscreen_link_animations = kelvo_assets::topscreen::beside(topscreen_pack, "zelda_link_ext.zar");
  assets.topscreen_ui_atlas_hd = kelvo_assets::topscreen::beside(topscreen_pack, "ui_atlas_hd.png");
  assets.ui_texture_pack = ui_pack;
  assets.water_textures = water;
  assets.scene_lights = scene_lights;
  assets.romfs_overlay = romfs_overlay;
  // The layer and its message edits are set together or not at all, as they come from one
  // preparation.
  if (interface_layer) {
    assets.title_romfs_layer = interface_layer->layer;
    assets.title_message_edits = interface_layer->messages;
  }
  assets.pica_shader_pack = shader_pack;
  assets.title_program_pack = title_program_pack;
  assets.renderer_cache = renderer_cache;

  // The activation of the six targets, all or nothing.
  const fs::path plugin_target = KELVO_TRY(kelvo_prepare::paths::resolve(request.plugin_target));
  // Taken from the resolved plugin path, so a relative target still gives an absolute folder for
  // the transaction to work in.
  const fs::path activation_root = plugin_target.parent_path();
  // The entries are matched by position, so their order must not change. The first three are the
  // request's paths as given, followed by the title state and two settings files, of which the
  // runtime's has a different name on Android.
  const transaction::ActivationTargets targets = {
      request.plugin_target,
      request.launch_profile_target,
      request.active_title_target,
      request.prepared_title / "kelvo-state.json",
      data_root / "config" / (android ? "Ostrelin.android.json" : "Ostrelin.json"),
      data_root / "config" / "topscreen_ui.json",
  };
  // Holds plain pointers to the content, the request, the services and the cancel token. All four
  // outlive the transaction call below, which is the only user of this object.
  ActivationRunInputs run_inputs;
  run_inputs.native_module = native_module;
  run_inputs.prepared = &content;
  run_inputs.title_plugin = title_plugin;
  // Either text is empty when the entry has no such member; nothing is refused at this point.
  run_inputs.target_triple = stage_text_member(entry, "target");
  run_inputs.translator_identity = stage_text_member(entry, "translator_identity_sha256");
  run_inputs.request = &request;
  run_inputs.data_root = data_root;
  run_inputs.package_root = package_root;
  run_inputs.assets = assets;
  run_inputs.services = &services;
  run_inputs.cancel = &cancel;
  // Checked under the installation lock, which a restore holds from before its journal until it
  // ends: an install holds only the update gate until here, so a restore may have begun and
  // stopped half-way since the install's first check, and activating over it would answer
  // "ready" over saves and settings left between two states.
  const transaction::Admission no_restore_pending = [&] { return restore::refuse_while_restore_pending(data_root); };
  // The admission check and the work are both passed as callbacks, so they run inside the
  // transaction and an error from either is returned with the activation context.
  ActivationRunResult activated = KELVO_TRY(in_stage_step(
      transaction::activation_transaction(activation_root, targets, no_restore_pending,
                                          [&] { return run_activation(run_inputs); }),
      kStageActivateStep));

  // After the commit: nothing below undoes the activation.
  kelvo_core::refresh::record_installed_package(package_root, request.prepared_title);
  // From here on an error returned to the caller does not mean that the old title is back: the new
  // one is already active.
  std::optional<fs::path> launch_runtime;
  if (!android) launch_runtime = KELVO_TRY(kelvo_core::layout::launch_runtime_path(package_root));

  // Ends in one of three forms: null when the install was cancelled by now or there was nothing to
  // report, an object with "failed" and the message, or the report of the warm-up.
  JsonValue device_pipelines;
  // A cancellation that arrives after the commit only skips the warm-up; the answer is still
  // "ready".
  if (!cancel.is_cancelled()) {
    auto prewarm = kelvo_native::device::prepare_installed_device_pipelines(
        "", services, package_root, data_root, entry, shader_pack, renderer_cache, launch_runtime, progress, cancel);
    // A failed warm-up is recorded in the answer instead of being returned, so it cannot make a
    // finished installation look failed.
    if (!prewarm) {
      device_pipelines = JsonValue(
          JsonObject{{"device_pipeline_prewarm", JsonValue("failed")}, {"error", JsonValue(prewarm.error().message)}});
    } else if (*prewarm) {
      device_pipelines = JsonValue(std::move(**prewarm));
    }
  }

  // Converted before the answer is built, because this is the last step that can fail.
  const std::string active_title = KELVO_TRY(kelvo_prepare::paths::path_string(activated.active_title.path));
  JsonObject result;
  result.insert_or_assign("status", JsonValue("ready"));
  result.insert_or_assign("install_model", JsonValue("precompiled_title_rom_import_v1"));
  // A fixed zero, not a count gathered from the steps above.
  result.insert_or_assign("objects_compiled", JsonValue(0));
  result.insert_or_assign("interior_sun", JsonValue(interior_sun));
  result.insert_or_assign("renderer_shader_preparation",
                          renderer_shaders ? JsonValue(std::move(*renderer_shaders)) : JsonValue());
  result.insert_or_assign("device_pipeline_preparation", std::move(device_pipelines));
  result.insert_or_assign("package", JsonValue(std::move(activated.package)));
  result.insert_or_assign("runtime", JsonValue(std::move(activated.runtime)));
  result.insert_or_assign("active_title", JsonValue(active_title));
  return result;
}

}  // namespace kelvo_core::install
