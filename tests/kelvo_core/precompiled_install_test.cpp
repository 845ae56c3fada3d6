// The activation stage over a fixture package and a title prepared by the real preparation:
// the whole road on a desktop and an Android target, the refusals that must come before any
// asset, the data-compatibility check only for changed inputs, the HD pack preference, the
// prewarm after the commit, the interior-sun bridge, and the targets left alone by a failing
// step.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "android_library_dir.hpp"
#include "core_test_helpers.hpp"
#include "fixtures/catalog_fixture.hpp"
#include "fixtures/exheader.hpp"
#include "fixtures/qbf_font.hpp"
#include "fixtures/romfs_level3.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_assets/topscreen.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_core/install/precompiled.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/install/step_context.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/paths.hpp"
#include "stage_fixture.hpp"
#include "support/child_process.hpp"
#include "support/kill_points.hpp"
#include "support/remove_all.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace inst = kelvo_core::install;
using core_test::Stage;
using core_test::StageOptions;
using core_test::StageServices;
using core_test::StageTitle;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

constexpr const char* kHdOff = "The HD interface pack is turned off: the game uses its native interface textures.";

JsonObject load(const fs::path& p) {
  auto o = kelvo_base::fsutil::load_json_object(p);
  EXPECT_TRUE(o) << (o ? "" : o.error().message);
  return o ? std::move(*o) : JsonObject{};
}

std::vector<std::string> keys(const JsonObject& o) {
  std::vector<std::string> out;
  for (const auto& [key, value] : o) out.push_back(key);
  return out;
}

std::string error_text(const kelvo_base::Result<JsonObject>& r) {
  return r ? std::string("succeeded") : r.error().message;
}

// Asset folders of the data root that any asset step would create.
std::vector<std::string> asset_folders(const fs::path& data) {
  std::vector<std::string> out;
  for (const char* name : {"cache", "mods", "interior-sun", "shader-seeds", "prepared"})
    if (fs::exists(data / name)) out.emplace_back(name);
  return out;
}

const std::vector<std::string> kResultMembers = {"status",
                                                 "install_model",
                                                 "objects_compiled",
                                                 "interior_sun",
                                                 "renderer_shader_preparation",
                                                 "device_pipeline_preparation",
                                                 "package",
                                                 "runtime",
                                                 "active_title"};

}  // namespace

TEST(PrecompiledInstall, ActivatesOnTheDesktopTargetAndReusesItsAssetsNextTime) {
  Stage stage;
  const auto runtime = *kelvo_catalog::precompiled::runtime_record(stage.request.package_root, stage.package.catalog);
  const auto first = stage.run();
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(keys(*first), kResultMembers);
  EXPECT_EQ(core_test::member(*first, "status"), "ready");
  EXPECT_EQ(core_test::member(*first, "install_model"), "precompiled_title_rom_import_v1");
  EXPECT_EQ(*first->find("objects_compiled"), JsonValue(0));
  EXPECT_EQ(core_test::member(*first, "interior_sun.receipt_reused"), "false");
  EXPECT_EQ(core_test::member(*first, "renderer_shader_preparation"), "null");
  EXPECT_EQ(core_test::member(*first, "device_pipeline_preparation"), "null");
  EXPECT_EQ(core_test::member(*first, "active_title"), kelvo_base::os::path_to_utf8(stage.request.active_title_target));
  EXPECT_EQ(core_test::member(*first, "package.status"), "packaged");

  // A desktop plugin is published in a folder of its digest, so its default target stays as it
  // was (absent here); the other five targets are written.
  const auto targets = stage.targets();
  EXPECT_FALSE(fs::exists(targets[0]));
  for (std::size_t i = 1; i < targets.size(); ++i) EXPECT_TRUE(fs::is_regular_file(targets[i])) << targets[i];
  EXPECT_TRUE(fs::is_regular_file(kelvo_base::os::path_from_utf8(core_test::member(*first, "runtime.plugin"))));
  EXPECT_FALSE(
      fs::exists(core_test::resolved(targets[0]).parent_path() / "data" / ".kelvo-activation" / "journal.json"));
  EXPECT_EQ(core_test::member(load(stage.request.active_title_target), "format"), "ostrelin_active_title_v1");
  EXPECT_EQ(core_test::member(load(stage.prepared / "kelvo-state.json"), "module.status"), "ready");
  EXPECT_TRUE(fs::is_regular_file(stage.prepared / "installed-package.json"));
  EXPECT_FALSE(stage.reported("assets", kHdOff));

  // The prebuild ran the catalog's runtime, checked, from the package root, pinned to its digest.
  ASSERT_EQ(stage.services.sun_calls.size(), 1u);
  const auto& sun = stage.services.sun_calls.front();
  EXPECT_EQ(sun.program,
            stage.request.package_root / kelvo_base::os::path_from_utf8(core_test::member(runtime, "path")));
  EXPECT_EQ(sun.cwd, stage.request.package_root);
  EXPECT_EQ(sun.program_sha256, core_test::member(runtime, "sha256"));
  // The served title has no interface layer of the other edition: nothing is prepared for it.
  EXPECT_FALSE(fs::exists(stage.data / "prepared" / "mm3d-ui"));

  // Everything prepared before is still valid: the caches are reused and the prebuild not run.
  const auto second = stage.run();
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_EQ(core_test::member(*second, "interior_sun.receipt_reused"), "true");
  EXPECT_EQ(stage.services.sun_calls.size(), 1u);
}

TEST(PrecompiledInstall, ActivatesOnAnAndroidTargetWithTheTitleLibraryAsItsModule) {
  Stage stage({.android = true, .recipe = std::nullopt, .package_recipe = std::nullopt});
  const auto result = stage.run();
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(keys(*result), kResultMembers);
  EXPECT_EQ(*result->find("objects_compiled"), JsonValue(0));
  EXPECT_EQ(core_test::member(*result, "install_model"), "precompiled_title_rom_import_v1");
  EXPECT_EQ(core_test::member(*result, "package.status"), "library");
  EXPECT_EQ(core_test::member(*result, "device_pipeline_preparation"), "null");
  for (const auto& target : stage.targets()) EXPECT_TRUE(fs::is_regular_file(target)) << target;
  EXPECT_FALSE(fs::exists(stage.data / "config" / "Ostrelin.json"));
  EXPECT_EQ(core_test::member(load(stage.prepared / "kelvo-state.json"), "module.status"), "ready");
  EXPECT_EQ(core_test::member(load(stage.prepared / "kelvo-state.json"), "module.container"), "null");
}

TEST(PrecompiledInstall, RefusesATitlePreparedForAnotherRevisionBeforeAnyAsset) {
  StageTitle title;
  JsonObject other = title.recipe("rev-usa");
  other.insert_or_assign("region", "USA");
  Stage stage({.android = false, .recipe = title.recipe("rev-eur"), .package_recipe = other});
  stage.request.recipe = JsonValue(other);
  const auto before = stage.target_contents();

  const auto result = stage.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Prepared title differs from the precompiled revision");
  EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(asset_folders(stage.data), std::vector<std::string>{});
  EXPECT_TRUE(stage.services.sun_calls.empty());
  EXPECT_EQ(stage.target_contents(), before);
}

// The recipe's own "precomputed_tables" counts, not only the catalog entry's: a malformed entry
// in the recipe refuses the title before any asset.
TEST(PrecompiledInstall, AMalformedTableEntryInTheRecipeRefusesTheTitleBeforeAnyAsset) {
  StageTitle title;
  JsonObject recipe = title.recipe("rev-eur");
  Stage stage({.android = false, .recipe = recipe});
  recipe.insert_or_assign("precomputed_tables", JsonObject{{"format", "ostrelin_precomputed_tables_v1"}});
  stage.request.recipe = JsonValue(recipe);
  const auto before = stage.target_contents();

  const auto result = stage.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Incompatible precomputed tables");
  EXPECT_EQ(result.error().kind, ErrorKind::ArtifactIntegrity);
  EXPECT_EQ(asset_folders(stage.data), std::vector<std::string>{});
  EXPECT_TRUE(stage.services.sun_calls.empty());
  EXPECT_EQ(stage.target_contents(), before);
}

// A recipe whose content family accepts the inputs, with an execution contract the inputs do
// not meet: the install refuses exactly when it runs the data-compatibility check.
TEST(PrecompiledInstall, ChecksDataCompatibilityOnlyForInputsOtherThanTheDeclaredOnes) {
  struct Case {
    const char* name;
    bool declare_other_romfs_digest;  // same size, another digest
    bool refused;
  };
  for (const Case c : {Case{"declared inputs", false, false}, Case{"a repacked RomFS of the same size", true, true}}) {
    SCOPED_TRACE(c.name);
    StageTitle title;
    JsonObject recipe = title.recipe("rev-eur");
    JsonObject execution = title.family();
    execution.find("romfs")->as_object()->insert_or_assign("sha256", std::string(64, 'e'));
    recipe.insert_or_assign(
        "data_compatibility",
        JsonObject{{"format", "ostrelin_content_family_v1"}, {"source", title.family()}, {"execution", execution}});
    if (c.declare_other_romfs_digest)
      recipe.find("inputs")->as_object()->find("romfs")->as_object()->insert_or_assign("sha256", std::string(64, 'f'));
    Stage stage({.android = false, .recipe = recipe, .package_recipe = std::nullopt});
    const auto result = stage.run();
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message.starts_with("Incompatible ")) << result.error().message;
      EXPECT_TRUE(stage.services.sun_calls.empty());
      EXPECT_EQ(asset_folders(stage.data), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(result) << error_text(result);
      EXPECT_EQ(stage.services.sun_calls.size(), 1u);
    }
  }
}

TEST(PrecompiledInstall, WithTheHdPackTurnedOffReportsItAndGivesTheTopScreenNoAtlas) {
  Stage stage;
  core_test::write(stage.data / "config" / "kelvo.json", R"({"hd_interface_pack": false})");
  const auto result = stage.run();
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_TRUE(stage.reported("assets", kHdOff));
  // The single-screen pack was made without an HD atlas.
  std::optional<fs::path> receipt;
  // The pack's folder; its writer lock lies beside it.
  for (const auto& entry : fs::directory_iterator(stage.data / "mods" / "topscreen"))
    if (entry.is_directory()) receipt = entry.path() / "import.json";
  ASSERT_TRUE(receipt);
  EXPECT_EQ(core_test::member(load(*receipt), "source.ui_atlas_hd_sha256"), "null");
  EXPECT_FALSE(fs::exists(receipt->parent_path() / "ui_atlas_hd.png"));
}

namespace {

// The token the kill-point hook sets once the activation is committed.
const CancelToken* g_cancel_after_commit = nullptr;

void cancel_after_commit(std::string_view point) {
  if (point == "activation.journal-removed" && g_cancel_after_commit != nullptr) g_cancel_after_commit->cancel();
}

}  // namespace

// The title asks for a GPU prewarm that cannot run (the package ships no portable shaders):
// its failure is reported in a successful result, and after a cancel request the prewarm is
// not tried at all.
TEST(PrecompiledInstall, ThePrewarmAfterTheCommitNeverFailsTheInstall) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled after the commit" : "prewarm failing");
    Stage stage;
    stage.package.title("rev-eur").insert_or_assign("device_pipeline_preparation",
                                                    JsonObject{{"format", "ostrelin_device_pipeline_preparation_v1"}});
    stage.package.write_catalog();
    if (cancelled) {
      g_cancel_after_commit = &stage.cancel;
      kelvo_base::kill_point::set_hook(&cancel_after_commit);
    }
    const auto result = stage.run();
    kelvo_base::kill_point::set_hook(nullptr);
    g_cancel_after_commit = nullptr;
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(core_test::member(*result, "device_pipeline_preparation"),
              cancelled ? "null"
                        : R"({"device_pipeline_prewarm":"failed","error":"Device pipeline preparation requires )"
                          R"(prepared portable shaders"})");
    EXPECT_TRUE(fs::is_regular_file(stage.request.active_title_target));
  }
}

// A step that fails once assets were prepared, or the activation itself failing after it
// wrote the title state, the configuration files and the plugin, leaves every activation
// target as it was; the errors keep their kind and get the step's context where they lack it.
// With settings whose supported code is the staged title's, the activation goes through the
// other edition's layer preparation, which needs that edition's own files: its refusal ends the
// stage, and nothing is activated or prepared for the layer.
TEST(PrecompiledInstall, TheOtherEditionsLayerRefusalEndsTheStage) {
  Stage stage;
  const auto before = stage.target_contents();
  stage.interface_layer.code_identities = {fx::sha256_hex_of(stage.title.code)};
  bool restored = false;
  stage.interface_layer.restoration = [&](const fs::path& recipe, const fs::path& romfs) {
    restored = true;
    return kelvo_assets::mm3d_ui::restoration_layout(recipe, romfs);
  };
  const auto result = stage.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Missing MM UI resource: layout/Joker.Main.Play.gar");
  EXPECT_EQ(static_cast<int>(result.error().kind), static_cast<int>(ErrorKind::InvalidInput));
  EXPECT_FALSE(restored);
  EXPECT_EQ(stage.target_contents(), before);
  EXPECT_FALSE(fs::exists(stage.data / "prepared" / "mm3d-ui"));
}

TEST(PrecompiledInstall, AFailingStepLeavesTheSixTargetsUnchanged) {
  struct Case {
    const char* name;
    std::int64_t sun_exit_code;
    bool plugin_loads;
    std::string message;
    ErrorKind kind;
    std::optional<std::string_view> stage;
    std::optional<ErrorOperation> operation;
    std::optional<ErrorReason> reason;
  };
  const std::vector<Case> cases = {
      {"the interior-sun prebuild fails", 3, true, "Interior-sun preparation failed: no GPU today",
       ErrorKind::PreparationFailed, "shaders", ErrorOperation::InteriorSun, ErrorReason::StepFailed},
      {"the runtime does not load the title plugin", 0, false,
       "The selected private title failed its native ABI preflight", ErrorKind::NativePreflight, std::nullopt,
       ErrorOperation::RuntimeQuery, std::nullopt},  // the query's own operation is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    // The title state keeps its prepared bytes; the others hold bytes of an earlier
    // activation, and there is no active-title file yet.
    const auto targets = stage.targets();
    for (const std::size_t i : {0, 1, 4, 5}) core_test::write(targets[i], R"({"before": )" + std::to_string(i) + "}\n");
    const auto before = stage.target_contents();

    stage.services.sun_exit_code = c.sun_exit_code;
    stage.services.sun_stderr = "no GPU today";
    stage.services.plugin_loads = c.plugin_loads;
    const auto result = stage.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(static_cast<int>(result.error().kind), static_cast<int>(c.kind));
    EXPECT_EQ(result.error().stage, c.stage);
    EXPECT_EQ(result.error().operation, c.operation);
    EXPECT_EQ(result.error().reason, c.reason);
    EXPECT_TRUE(fs::exists(stage.data / "cache" / "water"));  // the earlier asset steps ran
    EXPECT_EQ(stage.target_contents(), before);
  }
}

TEST(InteriorSunBridge, GivesTheRuntimeStatusAsANegativeThirtyTwoBitValue) {
  struct Case {
    std::int64_t exit_code;
    std::int32_t status;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {1, -1},
      {-1, -1},
      {255, -1},
      {-1073741819, -1073741819},
      {3221225477LL, -1},  // the same crash as an unsigned 32-bit code
      {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()},
      {-2147483649LL, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<std::int64_t>::max(), -1},
  };
  kelvo_test::TempDir dir;
  const auto package = fx::make_fixture_package(dir / "pkg", {fx::exact_recipe("rev-a", fx::make_synthetic_title(3))},
                                                {.target = std::string(kelvo_catalog::platform::host_row().target)});
  const auto record = *kelvo_catalog::precompiled::runtime_record(package.root, package.catalog);
  StageServices services;
  inst::InteriorSunBridge bridge(record, services, package.root);
  kelvo_assets::interior_sun::PrebuildCommand command{dir / "romfs.bin", dir / "cache", dir / "result.json",
                                                      dir / "masks.bin"};
  for (const Case& c : cases) {
    services.sun_exit_code = c.exit_code;
    services.sun_stderr = "said " + std::to_string(c.exit_code);
    const auto out = bridge.prebuild(command, CancelToken());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, c.status) << c.exit_code;
    EXPECT_EQ(out->stderr_text, "said " + std::to_string(c.exit_code));
  }
  const auto& request = services.sun_calls.back();
  EXPECT_EQ(request.romfs, command.romfs);
  EXPECT_EQ(request.renderer_cache_directory, command.renderer_cache_directory);
  EXPECT_EQ(request.manifest, command.manifest);
  EXPECT_EQ(request.mask_table, command.mask_table);
  EXPECT_EQ(request.cwd, package.root);
}

TEST(InteriorSunBridge, ChecksTheRuntimeOnceAndOnlyKeepsASuccessfulCheck) {
  kelvo_test::TempDir dir;
  const auto package = fx::make_fixture_package(dir / "pkg", {fx::exact_recipe("rev-a", fx::make_synthetic_title(3))},
                                                {.target = std::string(kelvo_catalog::platform::host_row().target)});
  const auto record = *kelvo_catalog::precompiled::runtime_record(package.root, package.catalog);
  const fs::path runtime = package.root / kelvo_base::os::path_from_utf8(core_test::member(record, "path"));
  const std::string good = kelvo_test::read_file(runtime);
  StageServices services;
  inst::InteriorSunBridge bridge(record, services, package.root);

  // A runtime that does not match the catalog gives no digest, and is looked at again later.
  const kelvo_assets::interior_sun::PrebuildCommand command{dir / "romfs.bin", dir / "cache", dir / "result.json",
                                                            std::nullopt};
  kelvo_test::write_file(runtime, good + "tampered");
  EXPECT_FALSE(bridge.runtime_sha256());
  EXPECT_FALSE(bridge.prebuild(command, CancelToken()));
  EXPECT_TRUE(services.sun_calls.empty());

  kelvo_test::write_file(runtime, good);
  const auto digest = bridge.runtime_sha256();
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(*digest, core_test::member(record, "sha256"));

  // Checked once: the stored path serves the later calls without reading the file again.
  fs::remove(runtime);
  EXPECT_TRUE(bridge.runtime_sha256());
  ASSERT_TRUE(bridge.prebuild(command, CancelToken()));
  ASSERT_EQ(services.sun_calls.size(), 1u);
  EXPECT_EQ(services.sun_calls.front().program, runtime);
}

TEST(StepContext, AddsOnlyWhatTheErrorLacksAndKeepsItsKind) {
  const inst::StepContext step{.stage = "assets", .operation = ErrorOperation::RequiredAssets, .step_failed = true};
  const inst::StepContext stage_only{.stage = "assets", .operation = std::nullopt, .step_failed = false};
  struct Case {
    const char* name;
    KelvoError error;
    inst::StepContext context;
    std::optional<std::string_view> stage;
    std::optional<ErrorOperation> operation;
    std::optional<ErrorReason> reason;
  };
  const std::vector<Case> cases = {
      {"a bare preparation failure", KelvoError::make(ErrorKind::PreparationFailed, "m"), step, "assets",
       ErrorOperation::RequiredAssets, ErrorReason::StepFailed},
      {"context of its own",
       KelvoError::make(ErrorKind::PreparationFailed, "m")
           .with_stage("shaders")
           .with_operation(ErrorOperation::InteriorSun)
           .with_reason(ErrorReason::TimedOut),
       step, "shaders", ErrorOperation::InteriorSun, ErrorReason::TimedOut},
      {"another kind gets no reason", KelvoError::invalid("m"), step, "assets", ErrorOperation::RequiredAssets,
       std::nullopt},
      {"a step without a reason", KelvoError::make(ErrorKind::PreparationFailed, "m"), stage_only, "assets",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KelvoError out = inst::with_step_context(c.error, c.context);
    EXPECT_EQ(out.kind, c.error.kind);
    EXPECT_EQ(out.message, "m");
    EXPECT_EQ(out.stage, c.stage);
    EXPECT_EQ(out.operation, c.operation);
    EXPECT_EQ(out.reason, c.reason);
  }
}

// The whole stage in a child stopped at every point of its activation and after: once the
// installation is recovered (or the next activation has restored what was left), the six
// targets are exactly those of a fresh installation before the stage, or exactly those of the
// completed stage, and the latter from the moment the journal is gone.
TEST(PrecompiledInstallCrash, EveryStopLeavesTheTargetsBeforeOrAfter) {
  namespace kp = kelvo_test::kill_points;
  namespace txn = kelvo_core::transaction;
  Stage stage;
  const fs::path program = kelvo_test::fake_program("crash_scenario");
  const auto utf8 = [](const fs::path& p) { return kelvo_base::os::path_to_utf8(p); };
  const std::vector<std::string> args = {"stage",
                                         utf8(stage.request.package_root),
                                         utf8(stage.prepared),
                                         utf8(stage.data),
                                         utf8(stage.request.plugin_target),
                                         utf8(stage.request.launch_profile_target),
                                         utf8(stage.request.active_title_target),
                                         "rev-eur",
                                         stage.constants.ui_atlas_sha256,
                                         stage.constants.link_animations_sha256,
                                         stage.constants.hd_font_sha256};
  const fs::path activation_root = core_test::resolved(stage.request.plugin_target).parent_path();
  const auto targets = stage.targets();
  txn::ActivationTargets target_list;
  std::copy(targets.begin(), targets.end(), target_list.begin());

  const auto before = stage.target_contents();
  const auto reset = [&] {
    std::error_code ec;
    kelvo_test::remove_all(activation_root / "data" / ".kelvo-activation", ec);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (before[i]) {
        core_test::write(targets[i], *before[i]);
      } else {
        fs::remove(targets[i], ec);
      }
    }
  };
  const kp::ChildRun completed = kp::run_child(program, args, std::nullopt);
  ASSERT_EQ(completed.exit_code, 0);
  ASSERT_EQ(completed.lines, std::vector<std::string>{"result ok"});
  const auto after = stage.target_contents();
  ASSERT_NE(after, before);

  const auto index_of = [](const std::vector<std::string>& points, const std::string& name) {
    return static_cast<std::size_t>(std::find(points.begin(), points.end(), name) - points.begin());
  };
  const std::size_t every = kelvo_test::running_under_wine() ? 4 : 1;
  const kp::Matrix matrix = kp::run_matrix(
      program, args, reset,
      [&](std::size_t i, const std::vector<std::string>& points) {
        if (i % 2 == 0) {
          const fs::path roots[] = {activation_root, stage.data};
          const auto recovered = txn::recover_interrupted(activation_root, roots);
          EXPECT_TRUE(recovered) << recovered.error().message;
        } else {
          const auto next =
              txn::activation_transaction(activation_root, target_list, []() -> kelvo_base::Result<int> { return 1; });
          EXPECT_TRUE(next) << next.error().message;
        }
        const auto now = stage.target_contents();
        if (i >= index_of(points, "activation.journal-removed")) {
          EXPECT_EQ(now, after) << "stopped at " << points[i];
        } else if (i < index_of(points, "activation.journal-written")) {
          EXPECT_EQ(now, before) << "stopped at " << points[i];
        } else {
          EXPECT_TRUE(now == before || now == after) << "stopped at " << points[i];
        }
        EXPECT_FALSE(fs::exists(activation_root / "data" / ".kelvo-activation" / "journal.json"));
      },
      "activation.backup.3", every);
  for (const char* point : {"activation.journal-written", "activation.body-done", "activation.journal-removed"})
    EXPECT_LT(index_of(matrix.points, point), matrix.points.size()) << point;
  EXPECT_GE(matrix.stopped, (matrix.points.size() - index_of(matrix.points, "activation.backup.3")) / every);
  std::cout << "[ kill points ] activation stage: " << matrix.points.size() << " points, stopped at " << matrix.stopped
            << ", " << matrix.runs << " child runs\n";
}
