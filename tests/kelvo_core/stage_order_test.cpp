// The order of the activation stage's steps, seen from outside: what it asks of the native
// services, the progress its steps report and the points of its activation, recorded on one
// timeline; which of several broken package files refuses first; and a failure after the
// commit, which leaves the new title active.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_test_helpers.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/paths.hpp"
#include "stage_fixture.hpp"
#include "support/temp_dir.hpp"

namespace stage_order_test {

namespace fs = std::filesystem;
using core_test::Stage;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// What the activation had done when it reached a point of its transaction.
struct Snapshot {
  bool assets = false;            // the asset steps' outputs
  bool module_ready = false;      // the title state names a ready module
  bool active_title = false;      // the active-title file
  bool installed_package = false; // the installed-package record
};

// The stage being run and what the kill-point hook saw of it.
Stage* g_stage = nullptr;
std::vector<std::pair<std::string, Snapshot>> g_snapshots;

Snapshot snapshot_of(const Stage& stage) {
  Snapshot s;
  s.assets = fs::is_directory(stage.data / "mods" / "topscreen") && fs::is_directory(stage.data / "cache" / "water") &&
             !stage.services.sun_calls.empty();
  const auto state = kelvo_base::fsutil::load_json_object(stage.prepared / "kelvo-state.json");
  s.module_ready = state && core_test::member(*state, "module.status") == "ready";
  s.active_title = fs::is_regular_file(stage.request.active_title_target);
  s.installed_package = fs::is_regular_file(stage.prepared / "installed-package.json");
  return s;
}

void record_point(std::string_view point) {
  if (g_stage == nullptr || !point.starts_with("activation.")) return;
  if (point.starts_with("activation.backup.")) return;  // one per target that exists: not a step
  g_stage->services.calls.push_back("point " + std::string(point));
  g_snapshots.emplace_back(std::string(point), snapshot_of(*g_stage));
}

// Runs the stage with progress and kill points written to the services' timeline (a report
// is written once for a run of reports of one stage word).
kelvo_base::Result<JsonObject> run_recorded(Stage& stage) {
  g_stage = &stage;
  g_snapshots.clear();
  kelvo_base::kill_point::set_hook(&record_point);
  auto result = kelvo_core::install::install_precompiled_title_with(
      stage.request, stage.services,
      [&stage](std::string_view word, std::string_view) {
        const std::string entry = "progress " + std::string(word);
        if (stage.services.calls.empty() || stage.services.calls.back() != entry) stage.services.calls.push_back(entry);
      },
      stage.cancel, stage.constants);
  kelvo_base::kill_point::set_hook(nullptr);
  g_stage = nullptr;
  return result;
}

fs::path package_file(const Stage& stage, const JsonObject& record) {
  return stage.request.package_root / kelvo_base::os::path_from_utf8(core_test::member(record, "path"));
}

}  // namespace stage_order_test

using namespace stage_order_test;

// The HD pack preference, the asset steps, the interior-sun prebuild, then the transaction
// with the publication's two product queries inside it; the installed-package record only
// once the journal is gone.
TEST(ActivationStageOrder, AssetsFirstThenThePublicationInsideTheTransaction) {
  Stage stage;
  core_test::write(stage.data / "config" / "kelvo.json", R"({"hd_interface_pack": false})");
  const auto result = run_recorded(stage);
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(stage.services.calls, (std::vector<std::string>{
                                      "progress assets",        // the HD pack is turned off
                                      "progress topscreen",     // the single-screen pack
                                      "progress water",         // the water texture catalog
                                      "progress scene_lights",  // the scene light catalog
                                      "progress interior-sun",  // the interior sun, prebuilt
                                      "prebuild_interior_sun",  //   by the package's runtime
                                      "progress interior-sun",
                                      "point activation.journal-written",  // the transaction
                                      "product_info",                      // the runtime placed,
                                      "product_info+plugin",               // then loads the plugin
                                      "point activation.body-done",
                                      "point activation.journal-removed",  // committed
                                  }));

  ASSERT_EQ(g_snapshots.size(), 3u);
  // Every asset is ready before anything is activated; the module is packaged, and the active
  // title written, inside the transaction; the record only follows the commit.
  EXPECT_TRUE(g_snapshots[0].second.assets);
  EXPECT_FALSE(g_snapshots[0].second.module_ready);
  EXPECT_FALSE(g_snapshots[0].second.active_title);
  for (const std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(g_snapshots[i].first);
    EXPECT_TRUE(g_snapshots[i].second.module_ready);
    EXPECT_TRUE(g_snapshots[i].second.active_title);
    EXPECT_FALSE(g_snapshots[i].second.installed_package);
  }
  EXPECT_TRUE(fs::is_regular_file(stage.prepared / "installed-package.json"));
}

// Package files broken together refuse in the order of the steps that check them: the title
// selection proves the native module, then the title plugin, before any asset; the title
// program pack is checked only after the assets, and still before anything is activated.
TEST(ActivationStageOrder, BrokenPackageFilesRefuseInStepOrder) {
  Stage stage;
  JsonObject& entry = stage.package.title("rev-eur");
  const JsonObject plugin_record = *entry.find("plugin")->as_object();
  const JsonObject module_record = *stage.package.catalog.find("native_module")->as_object();
  // A program pack the catalog names but the package does not hold.
  JsonObject pack_record = plugin_record;
  pack_record.insert_or_assign("path", "titles/rev-eur/program-pack.bin");
  entry.insert_or_assign("title_program_pack", pack_record);
  stage.package.write_catalog();

  const fs::path plugin = package_file(stage, plugin_record);
  const fs::path module = package_file(stage, module_record);
  const std::string plugin_bytes = kelvo_test::read_file(plugin);
  const std::string module_bytes = kelvo_test::read_file(module);
  kelvo_test::write_file(plugin, plugin_bytes + "!");
  kelvo_test::write_file(module, module_bytes + "!");
  const auto targets_before = stage.target_contents();

  struct Step {
    const char* name;
    fs::path named;      // the file the refusal names
    bool after_assets;   // whether the asset steps had run
  };
  const std::vector<Step> steps = {
      {"the native module", module, false},
      {"the title plugin", plugin, false},
      {"the title program pack", package_file(stage, pack_record), true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    stage.services.calls.clear();
    const auto result = run_recorded(stage);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(kelvo_base::os::path_to_utf8(step.named.filename())), std::string::npos)
        << result.error().message;
    EXPECT_EQ(result.error().operation, kelvo_base::ErrorOperation::PackageVerify);
    EXPECT_EQ(!stage.services.sun_calls.empty(), step.after_assets);
    EXPECT_EQ(fs::exists(stage.data / "cache" / "water"), step.after_assets);
    EXPECT_TRUE(g_snapshots.empty());  // no transaction was begun
    EXPECT_EQ(stage.target_contents(), targets_before);
    // Mend this file for the next round.
    if (step.named == plugin) kelvo_test::write_file(plugin, plugin_bytes);
    if (step.named == module) kelvo_test::write_file(module, module_bytes);
  }
}

// After the commit only the result is still to be built: an active-title path that has no
// text form fails the install there, and the new title stays active, the journal gone.
TEST(ActivationStageOrder, AFailureAfterTheCommitLeavesTheTitleActive) {
  Stage stage;
#ifdef _WIN32
  const fs::path name(std::wstring(L"active-\xD800.json"));  // an unpaired surrogate
#else
  const fs::path name(std::string("active-\xff.json"));  // not UTF-8
#endif
  stage.request.active_title_target = stage.data / name;
  if (!kelvo_base::fsutil::atomic_write_bytes(stage.request.active_title_target, "probe") ||
      !fs::remove(stage.request.active_title_target))
    GTEST_SKIP() << "this file system keeps no file name without a text form";

  const auto result = run_recorded(stage);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            kelvo_prepare::paths::path_string(stage.request.active_title_target).error().message);
  ASSERT_FALSE(g_snapshots.empty());
  EXPECT_EQ(g_snapshots.back().first, "activation.journal-removed");
  EXPECT_TRUE(fs::is_regular_file(stage.request.active_title_target));
  EXPECT_EQ(core_test::member(*kelvo_base::fsutil::load_json_object(stage.request.active_title_target), "format"),
            "ostrelin_active_title_v1");
  EXPECT_EQ(core_test::member(*kelvo_base::fsutil::load_json_object(stage.prepared / "kelvo-state.json"), "module.status"),
            "ready");
  const fs::path journal =
      core_test::resolved(stage.request.plugin_target).parent_path() / "data" / ".kelvo-activation" / "journal.json";
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(fs::is_regular_file(stage.prepared / "installed-package.json"));
}
