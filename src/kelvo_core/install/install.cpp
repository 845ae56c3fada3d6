#include "kelvo_core/install/install.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/random.hpp"
#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_assets/topscreen.hpp"
#include "kelvo_catalog/adapters.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_catalog/inputs.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/install/own_folders.hpp"
#include "kelvo_core/install/preflight.hpp"
#include "kelvo_core/install/step_context.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/own_rights.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_mods/romfs_mods.hpp"
#include "kelvo_mods/util.hpp"
#include "kelvo_native/language.hpp"
#include "kelvo_native/product.hpp"
#include "kelvo_core/installation/runtime_runs.hpp"
#include "kelvo_native/services.hpp"
#include "kelvo_native/shader.hpp"
#include "kelvo_native/system.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_prepare/process_manifest.hpp"
#include "kelvo_rom/paths.hpp"
#include "kelvo_rom/publish.hpp"

namespace kelvo_core::install {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::fail;

constexpr std::string_view kPipelineAndroidTriple = "aarch64-linux-android";

// The pipeline's own stage words and what each tells the user.
struct PipelineStage {
  std::string_view word;
  std::string_view message;
};
constexpr PipelineStage kPreflight{"preflight", "Checking the playable runtime and precompiled title catalog..."};
constexpr PipelineStage kExtract{"extract", "Extracting native title data from the decrypted ROM..."};
constexpr PipelineStage kVerify{"verify", "Identifying and verifying the supported game revision..."};
constexpr PipelineStage kAdapt{"adapt", "Adapting this ROM for the existing title module (no compilation)..."};
constexpr PipelineStage kPrepare{"prepare", "Preparing the private local title index..."};
constexpr PipelineStage kActivate{"activate", "Installing the verified precompiled title..."};
constexpr PipelineStage kReady{"ready", "The title is ready to play."};

// Reports stages and remembers the last one, which a failure of the body is filed under.
class PipelineReporter {
 public:
  explicit PipelineReporter(const InstallProgress& progress) : progress_(progress) {}

  void enter(const PipelineStage& stage) {
    current_ = stage.word;
    say(stage.message);
  }
  // A further message of the current stage.
  void say(std::string_view message) const {
    if (progress_) progress_(current_, message);
  }
  std::string_view current() const { return current_; }

 private:
  const InstallProgress& progress_;
  std::string_view current_ = kPreflight.word;
};

// 128 fresh random bits as 32 lowercase hex digits.
std::string staging_name() {
  std::uint8_t bits[16];
  kelvo_base::random::fill(bits, sizeof bits);
  return std::string(kStagingPrefix) + kelvo_base::hashing::hex(std::span<const std::uint8_t>(bits, sizeof bits));
}

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_staging_name(std::string_view name) {
  return name.size() == kStagingPrefix.size() + 32 && name.starts_with(kStagingPrefix) &&
         is_lower_hex(name.substr(kStagingPrefix.size()));
}

// What the body hands to the result object.
struct BodyOutcome {
  JsonValue recipe_id;
  JsonObject prepared;
  JsonObject build;
  JsonValue adaptation;
};

struct PipelineContext {
  InstallRequest& request;
  publish::HudLayout hud_layout;
  const kelvo_native::services::NativeServices& services;
  const InstallProgress& progress;
  const kelvo_base::CancelToken& cancel;
  const ActivationStage& activate;
  const fs::path& package;
  const fs::path& data;
  const fs::path& titles;
  fs::path staging;
  // Held from before the staging folder is made until after it is gone.
  std::optional<kelvo_base::leftovers::OwnerMark> staging_mark;
  const fs::path& activation_root;
};

// After the refusals of a running game and a damaged package: a file, FIFO or dead link planted
// at one of the tool's own folder names, which would refuse this install and every later one
// where the work makes that folder, goes before the sweep looks into them, since a link there
// would lead it elsewhere.
kelvo_base::Status make_data_folders(const PipelineContext& c, bool android) {
  KELVO_TRY(clear_own_folder_names(OwnFolderRoots{c.data, c.activation_root, c.package, !android}));
  remove_stopped_work(c.data);
  return {};
}

// Marks the staging folder as this install's before the extraction makes it; a name whose mark
// a sweep claimed at that moment is given up for a new one.
kelvo_base::Status mark_staging(PipelineContext& c) {
  if (auto made = os::create_directories(c.titles); !made)
    return fail(KelvoError::io("Cannot create " + os::path_to_utf8(c.titles), std::move(made).error()));
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) c.staging = c.titles / os::path_from_utf8(staging_name());
    auto mark = kelvo_base::leftovers::OwnerMark::take(c.staging);
    if (!mark) return fail(KelvoError::io("Cannot create " + os::path_to_utf8(c.staging), std::move(mark).error()));
    c.staging_mark = std::move(*mark);
    if (c.staging_mark && !os::attributes_nofollow(c.staging)) return {};
    c.staging_mark.reset();
  }
  return fail(KelvoError::internal("no staging folder could be marked in " + os::path_to_utf8(c.titles)));
}

// The package's runtime program is the first thing the preflight runs and measures. What stands
// at its name must be a regular file: a FIFO would hold the check until a writer came, and a
// link to a device (/dev/zero) would be read for ever. It is the package's own file, so the
// package is damaged; a missing runtime is left to the product query, which reports it.
kelvo_base::Status check_runtime_program(const fs::path& runtime) {
  auto found = os::status_follow(runtime);
  if (!found || found->type == os::FileType::Regular) return {};
  return fail(KelvoError::make(ErrorKind::ArtifactIntegrity,
                               "The package's game runtime " + os::path_to_utf8(runtime) +
                                   " is not a regular file: the package is damaged. Unpack a clean copy of the "
                                   "package, then install again")
                  .with_path(runtime)
                  .with_operation(ErrorOperation::PackageVerify)
                  .with_subject(kelvo_base::Subject::Package)
                  .with_reason(ErrorReason::MissingRuntime));
}

// The activation root of the package on this host, where the title plugin and launch profile
// go and the lock files live.
kelvo_base::Result<fs::path> host_activation_root(const fs::path& package) {
  auto found = KELVO_TRY(layout::for_package(package, os::EnvLookup::process(), layout::current_host()));
  return found.activation_root;
}

// The recipe that kept adapted inputs were adapted for, as their receipt names it; the inputs
// must still be what that adaptation gave.
kelvo_base::Result<JsonObject> adapted_recipe(const JsonObject& receipt, const kelvo_catalog::inputs::TitleInputs& inputs,
                                              const fs::path& recipes_file, const kelvo_base::CancelToken& cancel) {
  JsonObject recipe = KELVO_TRY(kelvo_catalog::recipes::load_recipe(recipes_file, *receipt.find("recipe")->as_string()));
  KELVO_TRY(kelvo_catalog::adapters::check_adapted(inputs, recipe, cancel));
  return recipe;
}

// A folder moved to a staging name of the titles folder that this run has marked as its own, so
// that a stop before it is settled leaves it where the next sweep removes it. The mark is held
// as long as this lives.
struct Aside {
  kelvo_base::leftovers::OwnerMark mark;
  fs::path path;
};

kelvo_base::Result<Aside> move_aside(const PipelineContext& c, const fs::path& folder) {
  std::optional<kelvo_base::leftovers::OwnerMark> mark;
  fs::path aside;
  for (int attempt = 0; attempt < 8 && !mark; ++attempt) {
    aside = c.titles / os::path_from_utf8(staging_name());
    auto taken = kelvo_base::leftovers::OwnerMark::take(aside);
    if (!taken) return fail(KelvoError::io("Cannot create " + os::path_to_utf8(aside), std::move(taken).error()));
    if (*taken && !os::attributes_nofollow(aside)) mark = std::move(*taken);
  }
  if (!mark) return fail(KelvoError::internal("no staging folder could be marked in " + os::path_to_utf8(c.titles)));
  if (auto moved = os::rename_noreplace(folder, aside); !moved)
    return fail(KelvoError::io("Cannot move " + os::path_to_utf8(folder) + " to " + os::path_to_utf8(aside),
                               std::move(moved).error()));
  return Aside{std::move(*mark), std::move(aside)};
}

// Publishes the inputs just extracted under their content identity. A copy an earlier install
// kept there that fails its check (a changed byte, a cut file, a link in place of a file)
// would refuse every install of the right image: since the user has given the image again, that
// copy is moved aside to a marked staging name, the fresh one published in its place, and the
// damaged one removed. A stop in between leaves the damaged copy where it was, or no copy and
// marked folders that the next sweep removes; nothing but the damaged copy is ever lost.
//
// The kept copy's name is the tool's own too: what stands there that is no folder of its own (a
// file, a FIFO, a link to a folder elsewhere, a dangling link, a link to itself) holds no kept
// copy and would refuse every install as well, so it is removed as itself (what a link led to
// is left as it is) and the fresh copy published at the name.
kelvo_base::Result<kelvo_rom::ExtractedTitleInputs> publish_inputs(const PipelineContext& c,
                                                                   const kelvo_rom::ExtractedTitleInputs& extracted) {
  const fs::path sources = c.data / "sources";
  KELVO_TRY(clear_game_data_folder_names(c.data));
  const fs::path kept =
      kelvo_rom::paths::resolve(sources) / os::path_from_utf8(kelvo_rom::publish::input_identity(extracted));
  if (auto own = os::attributes_nofollow(kept); own && (own->is_link || !own->is_directory)) {
    if (auto removed = os::remove_tree(kept); !removed && removed.error().klass != os::IoClass::NotFound)
      return fail(KelvoError::io("Cannot remove " + os::path_to_utf8(kept), std::move(removed).error()));
  }
  auto published = kelvo_rom::publish::publish_extracted_inputs(extracted, sources, c.cancel);
  if (published || published.error().kind != ErrorKind::ArtifactIntegrity) return published;
  auto aside = move_aside(c, kept);
  if (!aside) return fail(std::move(aside).error());
  kelvo_base::kill_point::reach("install.kept-aside");
  auto replaced = kelvo_rom::publish::publish_extracted_inputs(extracted, sources, c.cancel);
  if (!replaced) {
    // Nothing took its place: the damaged copy goes back, as the refusal found it.
    (void)os::rename_noreplace(aside->path, kept);
    return replaced;
  }
  kelvo_base::kill_point::reach("install.kept-replaced");
  // What cannot be removed now loses its mark with this install and goes with the next sweep.
  (void)os::remove_tree(aside->path);
  return replaced;
}

// Prepares the title from inputs this install has just verified. A prepared title an earlier
// install left under the same content key that no longer matches them (a changed byte in its
// index, a file of it gone) would refuse every install of the right image; it holds nothing but
// what is derived from those inputs, so it is moved aside to a marked staging name, the title
// prepared anew in its place, and the old one removed. A stop in between leaves the old title
// where it was, or none and a marked folder that the next sweep removes.
kelvo_base::Result<kelvo_prepare::content::PrepareResult> prepare_title(
    const PipelineContext& c, const JsonObject& recipe, const kelvo_prepare::content::VerifiedInputs& verified,
    const kelvo_prepare::content::ManifestBuilder& builder) {
  auto prepared = kelvo_prepare::content::prepare_content(recipe, verified, c.titles, std::nullopt, builder, c.cancel);
  if (prepared || !prepared.error().message.starts_with("existing Kelvo output ")) return prepared;
  const JsonValue* id = recipe.find("id");
  const std::string recipe_id = id && id->as_string() ? *id->as_string() : std::string();
  const fs::path title = KELVO_TRY(kelvo_prepare::content::title_directory(
      c.titles, recipe_id, kelvo_prepare::content::content_key(recipe_id, verified)));
  auto aside = move_aside(c, title);
  if (!aside) return fail(std::move(aside).error());
  kelvo_base::kill_point::reach("install.prepared-aside");
  auto replaced = kelvo_prepare::content::prepare_content(recipe, verified, c.titles, std::nullopt, builder, c.cancel);
  if (!replaced) {
    // Nothing took its place: the old title goes back, as the refusal found it.
    (void)os::rename_noreplace(aside->path, title);
    return replaced;
  }
  // What cannot be removed now loses its mark with this install and goes with the next sweep.
  (void)os::remove_tree(aside->path);
  return replaced;
}

kelvo_base::Result<BodyOutcome> run_body(PipelineContext& c, PipelineReporter& reporter) {
  const AndroidTarget* android = c.request.target.android_target();
  const fs::path& P = c.package;
  const fs::path& D = c.data;

  // ---- preflight
  reporter.enter(kPreflight);
  KELVO_TRY(check_runtime_program(android ? KELVO_TRY(target_runtime(P, android))
                                          : layout::installed_runtime_path(P, layout::host_release())));
  if (!android) KELVO_TRY(layout::ensure_runtime_closed(P, layout::host_release(), c.activation_root));
  KELVO_TRY(make_data_folders(c, android != nullptr));
  const fs::path runtime = KELVO_TRY(target_runtime(P, android));
  // Only whether the runtime answers as the playable runtime matters here.
  KELVO_TRY(kelvo_native::product::query_product_at(c.services, runtime, std::nullopt, log::preflight_error_path(D)));

  const fs::path recipes_file = kelvo_catalog::recipes::default_recipes(P, P);
  const auto options = KELVO_TRY(kelvo_catalog::recipes::load_recipe_options(recipes_file));
  std::vector<std::string> ids;
  ids.reserve(options.size());
  for (const auto& option : options) ids.push_back(option.id);
  KELVO_TRY(kelvo_prepare::content::check_title_path_length(c.titles, ids, true));

  const JsonObject catalog = KELVO_TRY(kelvo_catalog::precompiled::load_catalog(P));
  const kelvo_catalog::platform::ReleasePlatform platform =
      android ? KELVO_TRY(kelvo_catalog::platform::for_target(kPipelineAndroidTriple)) : kelvo_catalog::platform::host_row();

  const fs::path installation = android ? android->profile_root : KELVO_TRY(host_activation_root(P));
  KELVO_TRY(preflight::check_writable(installation, "installation folder"));
  KELVO_TRY(preflight::check_writable(D, "data folder"));

  preflight::StorageNeed need;
  need.input = preflight::input_bytes(c.request.source).value_or(0);
  need.graphics = preflight::shader_corpus_bytes(catalog, P);
  KELVO_TRY(preflight::check_storage(D, need, kelvo_native::system::available_space(D)));
  if (auto warning = preflight::vulkan_loader_warning()) reporter.say(*warning);
  // The stored language choice and the RomFS mod settings are the user's settings, which the
  // activation refuses to write over or use when they cannot be read: found here, before the
  // extraction and the preparation, the user learns it before the long work rather than after it.
  KELVO_TRY(kelvo_native::language::stored_readable(D));
  KELVO_TRY(kelvo_mods::romfs_mods::settings_readable(D));

  // Kept game data that an earlier install adapted holds the adapted inputs and the
  // adaptation's receipt: it is installed as it stands, for the recipe the receipt names.
  std::optional<JsonObject> kept_adaptation;
  if (const auto* folder = std::get_if<InstallSource::Directory>(&c.request.source.kind()); folder && folder->kept)
    kept_adaptation = kelvo_catalog::adapters::folder_receipt(kelvo_prepare::paths::expanduser(folder->path));

  // ---- extract
  reporter.enter(kExtract);
  KELVO_TRY(mark_staging(c));
  kelvo_rom::ExtractedTitleInputs extracted = KELVO_TRY(
      extract(std::move(c.request.source), c.staging, c.cancel,
              kept_adaptation ? kelvo_rom::stage::RomfsForm::Adapted : kelvo_rom::stage::RomfsForm::Ivfc));

  // ---- verify
  reporter.enter(kVerify);
  auto matched = kept_adaptation ? adapted_recipe(*kept_adaptation, title_inputs(extracted), recipes_file, c.cancel)
                                 : kelvo_catalog::recipes::match_extracted_recipe(title_inputs(extracted), recipes_file,
                                                                                  c.cancel);
  if (!matched) return fail(with_step_context(std::move(matched).error(), ErrorOperation::Verify));
  const JsonObject recipe = std::move(*matched);
  // Only a test that the package has a title for this revision on this target: the
  // activation selects it again.
  if (auto selected = kelvo_catalog::precompiled::select_title(P, recipe, &catalog, platform, c.cancel); !selected)
    return fail(with_step_context(std::move(selected).error(), ErrorOperation::PackageVerify));
  JsonValue adaptation;

  if (const JsonValue* adapter = recipe.find("input_adapter"); adapter && !adapter->is_null() && !kept_adaptation) {
    reporter.enter(kAdapt);
    auto adapted = KELVO_TRY(kelvo_catalog::adapters::adapt_extracted_inputs(title_inputs(extracted), recipe, P,
                                                                            c.staging / "normalized", c.cancel));
    if (adapted) {
      adaptation = adapted->to_value();
      extracted = KELVO_TRY(extracted_inputs(std::move(adapted->inputs), extracted.partition_index, extracted.container));
    }
  }

  // Still in "verify" (or "adapt"): the game languages, publication and verification.
  const auto query = kelvo_native::services::LanguageQuery{std::nullopt, extracted.romfs.path, std::nullopt}
                         .with_code_sha256(kelvo_base::hashing::hex(extracted.code.sha256));
  const JsonObject languages = KELVO_TRY(kelvo_native::language::discover_query(c.services, runtime, query));

  const kelvo_rom::ExtractedTitleInputs published = KELVO_TRY(publish_inputs(c, extracted));
  kelvo_base::kill_point::reach("install.published");

  // Extraction already hashed every input; the cache hands those digests to verification.
  kelvo_prepare::hash_cache::HashCache cache(c.titles / ".hash-cache.json", true);
  for (const kelvo_rom::ExtractedFile* file : {&published.code, &published.exheader, &published.romfs})
    KELVO_TRY(cache.remember(file->path, kelvo_base::hashing::hex(file->sha256)));
  const kelvo_catalog::family::InputPaths paths{published.code.path, published.exheader.path, published.romfs.path};
  const kelvo_prepare::content::VerifiedInputs verified = KELVO_TRY(kelvo_prepare::content::verify_sources(
      recipe, paths, cache, kelvo_prepare::content::execution_family_verifier(c.cancel), std::nullopt, c.cancel));

  // ---- prepare
  reporter.enter(kPrepare);
  const kelvo_prepare::content::ManifestBuilder builder =
      [&cache](const fs::path& exheader, const fs::path& code, const fs::path& romfs,
               const kelvo_base::CancelToken& cancel) -> kelvo_base::Result<JsonValue> {
    return JsonValue(KELVO_TRY(kelvo_prepare::process_manifest::build_manifest(exheader, code, romfs, cache, cancel)));
  };
  kelvo_prepare::content::PrepareResult prepared = KELVO_TRY(prepare_title(c, recipe, verified, builder));
  prepared.directory = KELVO_TRY(kelvo_prepare::paths::resolve(prepared.directory));

  // ---- activate
  reporter.enter(kActivate);
  PrecompiledInstallRequest activation;
  activation.prepared_title = prepared.directory;
  activation.package_root = P;
  activation.recipe = JsonValue(recipe);
  activation.data_root = D;
  if (android) {
    activation.plugin_target = android->title_file();
    activation.launch_profile_target = android->launch_profile();
    activation.android = publish::AndroidPair{runtime, android->title_file()};
  } else {
    activation.plugin_target = KELVO_TRY(default_runtime_plugin_path(P));
    activation.launch_profile_target = KELVO_TRY(default_runtime_launch_profile_path(P));
  }
  activation.active_title_target = D / "active-title.json";
  activation.hud_layout = c.hud_layout;
  // The stored language choice and the RomFS mod settings are the user's: one that cannot be
  // used is refused before anything is activated, as status and repair refuse it, not after the
  // title is in place.
  KELVO_TRY(kelvo_native::language::stored_readable(D));
  KELVO_TRY(kelvo_mods::romfs_mods::settings_readable(D));
  // The install holds no lock a restore waits for until its activation, and the activation's
  // asset steps write into the data root (mods): a restore begun since the first check and
  // stopped half-way is refused before them, as the activation refuses it again under its lock.
  KELVO_TRY(restore::refuse_while_restore_pending(D));
  JsonObject build = KELVO_TRY(c.activate(activation, c.services, c.progress, c.cancel));

  // The title is active from here on; a failure only leaves the language choice unsaved. The
  // choice goes into the configuration after the activation has let its lock go: a restore
  // stopped since then may have moved the configuration aside. The refusal says so, since the
  // user would otherwise take the install for undone.
  if (auto pending = restore::refuse_while_restore_pending(D); !pending) {
    KelvoError error = std::move(pending).error();
    error.message = "The title is installed and active, but its game language was not saved: " + error.message;
    return fail(std::move(error));
  }
  if (auto selected = kelvo_native::language::install_preferring(D, JsonValue(languages), c.request.game_language);
      !selected) {
    KelvoError error = std::move(selected).error();
    if (!error.operation) error.operation = ErrorOperation::SettingsSave;
    if (!error.reason) error.reason = ErrorReason::AfterActivationCommitted;
    return fail(std::move(error));
  }

  BodyOutcome out;
  if (const JsonValue* id = recipe.find("id")) out.recipe_id = *id;
  out.prepared = KELVO_TRY(prepared.as_json());
  out.build = std::move(build);
  out.adaptation = std::move(adaptation);
  return out;
}

}  // namespace

void remove_abandoned_staging(const fs::path& titles) { kelvo_base::leftovers::remove_abandoned(titles, is_staging_name); }

void remove_stopped_work(const fs::path& data_root) {
  const fs::path titles = data_root / "titles";
  remove_abandoned_staging(titles);
  for (const fs::path& recipe : kelvo_base::leftovers::subfolders(titles))
    kelvo_prepare::content::remove_abandoned_staging(recipe);
  kelvo_mods::util::remove_stopped_work(data_root);
  kelvo_assets::topscreen::remove_stopped_writes(data_root);
  kelvo_assets::mm3d_ui::remove_stopped_work(data_root);
  kelvo_native::shader::remove_stopped_stages(data_root);
  kelvo_base::leftovers::remove_abandoned_named(data_root / "interior-sun", ".preparing-", "");
}

kelvo_base::Result<JsonValue> install_private_title_with(InstallRequest request, publish::HudLayout hud_layout,
                                                         const kelvo_native::services::NativeServices& services,
                                                         const InstallProgress& progress,
                                                         const kelvo_base::CancelToken& cancel) {
  const ActivationStage activate = [](const PrecompiledInstallRequest& activation,
                                      const kelvo_native::services::NativeServices& native,
                                      const InstallProgress& report, const kelvo_base::CancelToken& token) {
    return install_precompiled_title(activation, native, report, token);
  };
  return install_private_title_with(std::move(request), hud_layout, services, progress, cancel, activate);
}

kelvo_base::Result<JsonValue> install_private_title_with(InstallRequest request, publish::HudLayout hud_layout,
                                                         const kelvo_native::services::NativeServices& services,
                                                         const InstallProgress& progress,
                                                         const kelvo_base::CancelToken& cancel,
                                                         const ActivationStage& activate) {
  const auto started = std::chrono::steady_clock::now();

  // Set-up: nothing reported yet, and an error here carries no stage of the pipeline.
  const AndroidTarget* android = request.target.android_target();
  InstallationPaths roots = KELVO_TRY(installation_paths(request.package_root, request.data_root, request.target));
  const fs::path activation_root =
      android ? KELVO_TRY(kelvo_prepare::paths::resolve(android->profile_root)) : KELVO_TRY(host_activation_root(roots.package_root));
  // The tool's own entries that lost their owner's rights (the lock files among them) get them
  // back before anything takes or reads them; only rights are added, no content changes.
  KELVO_TRY(own_rights::give_back(own_rights::Roots{roots.data_root, activation_root, roots.package_root, !android}));
  // Held until this function returns, so that no update starts while the install runs.
  const update_gate::Gate gate = KELVO_TRY(update_gate::enter(activation_root, ErrorOperation::Install));
  // Before anything is made: the activation would write a fresh savedata and configuration
  // where a stopped restore moved the user's aside.
  KELVO_TRY(restore::refuse_while_restore_pending(roots.data_root));
  // A folder the user handed over through a link whose drive is not connected: refused, naming
  // the drive, before anything is made or removed; the link stays.
  const OwnFolderRoots own_roots{roots.data_root, activation_root, roots.package_root, !android};
  KELVO_TRY(refuse_while_drive_away(own_roots, roots.data_root_name));
  // What stands at the data root's own name and holds no folder (a file, a FIFO, a device or a
  // link to one of them) holds none of the user's data: removed as itself once no game runs, and
  // the data root is the name itself from then on.
  if (data_root_name_taken(roots.data_root_name)) {
    if (!android) KELVO_TRY(layout::ensure_runtime_closed(roots.package_root, layout::host_release(), activation_root));
    KELVO_TRY(clear_data_root_name(roots.data_root_name));
    roots.data_root = KELVO_TRY(kelvo_prepare::paths::resolve(roots.data_root_name));
  }
  if (auto made = os::create_directories(roots.data_root); !made)
    return fail(KelvoError::io("Cannot create " + os::path_to_utf8(roots.data_root), std::move(made).error()));
  const fs::path titles = roots.data_root / "titles";

  PipelineReporter reporter(progress);
  // Every run of the runtime below is announced: another run of the tool that finds it holding
  // the runtime's file tells it from the game.
  const runtime_runs::Announced announced(services, activation_root);
  PipelineContext context{request, hud_layout, announced, progress, cancel, activate,
                          roots.package_root, roots.data_root, titles, titles / os::path_from_utf8(staging_name()),
                          std::nullopt, activation_root};
  auto outcome = run_body(context, reporter);

  // The staging folder goes on every outcome, then its mark; failing to remove it changes
  // neither (a later install or repair removes what is left).
  if (os::attributes_nofollow(context.staging)) (void)os::remove_tree(context.staging);
  context.staging_mark.reset();

  if (!outcome) {
    KelvoError error = std::move(outcome).error();
    if (!error.stage) error.stage = reporter.current();
    return fail(std::move(error));
  }
  reporter.enter(kReady);
  JsonObject result;
  result.append_new("status", "ready");
  result.append_new("recipe", std::move(outcome->recipe_id));
  result.append_new("prepared", std::move(outcome->prepared));
  result.append_new("build", std::move(outcome->build));
  result.append_new("adaptation", std::move(outcome->adaptation));
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  result.append_new("install_wall_seconds", wall.count());
  return JsonValue(std::move(result));
}

}  // namespace kelvo_core::install
