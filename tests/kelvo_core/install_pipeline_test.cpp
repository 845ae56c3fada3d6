// The install pipeline from a synthetic card image or extracted folder up to the activation
// stage, which these tests stand in for: stage reports and their order, the folders each
// outcome leaves, the codes a failure carries, and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures/catalog_fixture.hpp"
#include "fixtures/second_region.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/preflight.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_native/services.hpp"
#include "kelvo_native/system.hpp"
#include "support/links.hpp"
#include "support/runtime_answers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace install = kelvo_core::install;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_native::services::NativeOutput;
using Path = kelvo_native::services::Path;

NativeOutput answered(std::string out, std::int64_t code = 0) {
  NativeOutput o;
  o.stdout_text = std::move(out);
  o.returncode = code;
  return o;
}

// The runtime's two queries answered in process; everything else is not the pipeline's.
class PipelineServices final : public kelvo_native::services::NativeServices {
 public:
  NativeOutput product = answered(kelvo_test::kRuntimeProductInfo);
  NativeOutput languages = answered(kelvo_test::kRuntimeGameLanguages);
  mutable std::vector<kelvo_native::services::LanguageQuery> language_queries;

  Result<NativeOutput> product_info(const Path&, const std::optional<Path>&) const override { return product; }
  Result<NativeOutput> game_language_info(const Path&, const kelvo_native::services::LanguageQuery& query) const override {
    language_queries.push_back(query);
    return languages;
  }
  Result<NativeOutput> prebuild_interior_sun(const kelvo_native::services::InteriorSunRequest&,
                                             const kelvo_base::CancelToken&) const override {
    return refused();
  }
  Result<NativeOutput> prepare_renderer_passes(const kelvo_native::services::RendererPassRequest&) const override {
    return refused();
  }
  Result<NativeOutput> import_transferable_shaders(const kelvo_native::services::TransferableImport&) const override {
    return refused();
  }
  Result<NativeOutput> compile_portable_shaders(const kelvo_native::services::PortableCompile&) const override {
    return refused();
  }
  Result<std::int64_t> prepare_device_pipelines(const kelvo_native::services::DeviceJob&, const kelvo_base::CancelToken&,
                                                const kelvo_native::services::ProgressFn&) const override {
    return kelvo_base::fail(KelvoError::internal("not asked of the pipeline"));
  }

 private:
  static Result<NativeOutput> refused() { return kelvo_base::fail(KelvoError::internal("not asked of the pipeline")); }
};

struct Report {
  std::string stage;
  std::string message;
};

struct PipelineFixture {
  kelvo_test::TempDir dir;
  fs::path dumps = dir / "dumps";
  fs::path data = dir / "data";
  kelvo_fixtures::SyntheticTitle title;
  kelvo_fixtures::FixturePackage package;
  PipelineServices services;
  kelvo_base::CancelToken cancel;
  std::vector<Report> reports;
  // What the stand-in activation was asked; its answer.
  std::optional<install::PrecompiledInstallRequest> activation;
  std::function<Result<JsonObject>(const install::InstallProgress&)> activate = [](const install::InstallProgress& progress) {
    // The activation reports stage words of its own in between.
    progress("assets", "Preparing the scene lights...");
    JsonObject build;
    build.append_new("status", "ready");
    build.append_new("install_model", "precompiled_title_rom_import_v1");
    return build;
  };
  std::function<void(const Report&)> on_report;

  using RecipesFor = std::function<std::vector<JsonObject>(const fs::path& package_root,
                                                           const kelvo_fixtures::SyntheticTitle& title)>;

  // `second_region`: the dump is the title's USA revision, which the recipe "rev-eur" accepts
  // through its input adapter.
  explicit PipelineFixture(const RecipesFor& recipes_for = {},
                   std::string target = std::string(kelvo_catalog::platform::host_row().target),
                   bool second_region = false) {
    // A card image of the served game, and the folder its extraction would give.
    title = second_region ? kelvo_fixtures::write_second_region_image(dumps / "game.3ds")
                          : kelvo_fixtures::write_installable_image(dumps / "game.3ds");
    title.write_to(dumps / "extracted");
    std::vector<JsonObject> recipes;
    if (recipes_for) recipes = recipes_for(dir / "package", title);
    else if (second_region) recipes.push_back(kelvo_fixtures::second_region_recipe(dir / "package", "rev-eur", title));
    else recipes.push_back(kelvo_fixtures::exact_recipe("rev-eur", title));
    kelvo_fixtures::PackageOptions options;
    options.target = std::move(target);
    package = kelvo_fixtures::make_fixture_package(dir / "package", std::move(recipes), options);
    // The runtime the pipeline asks only has to be there: its answers come from `services`.
    const fs::path runtime = kelvo_core::layout::installed_runtime_path(package.root, kelvo_core::layout::host_release());
    if (!fs::exists(runtime)) {
      fs::create_directories(runtime.parent_path());
      kelvo_test::write_file(runtime, "runtime");
    }
  }

  Result<JsonValue> install(install::InstallSource source, std::optional<std::string> language = std::nullopt) {
    install::InstallRequest request{std::move(source), package.root, data, install::InstallTarget::desktop(),
                                    std::move(language)};
    const install::InstallProgress progress = [this](std::string_view stage, std::string_view message) {
      reports.push_back(Report{std::string(stage), std::string(message)});
      if (on_report) on_report(reports.back());
    };
    const install::ActivationStage stand_in = [this](const install::PrecompiledInstallRequest& r,
                                                     const kelvo_native::services::NativeServices&,
                                                     const install::InstallProgress& p,
                                                     const kelvo_base::CancelToken&) -> Result<JsonObject> {
      activation = r;
      return activate(p);
    };
    return install::install_private_title_with(std::move(request), kelvo_core::publish::HudLayout::Standard, services,
                                               progress, cancel, stand_in);
  }

  install::InstallSource rom() const { return install::InstallSource::rom(dumps / "game.3ds"); }
  install::InstallSource folder() const { return install::InstallSource::directory(dumps / "extracted"); }

  // The stage words in report order, a repeated word (the Vulkan warning) written once.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const Report& r : reports)
      if (out.empty() || out.back() != r.stage) out.push_back(r.stage);
    return out;
  }
  // Staging folders left under the titles folder.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / "titles", ec))
      if (entry.path().filename().string().starts_with(".rom-import-")) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool sources_published() const {
    std::error_code ec;
    return fs::is_directory(data / "sources", ec) && !fs::is_empty(data / "sources", ec);
  }
};

std::string stage_of(const KelvoError& e) { return e.stage ? std::string(*e.stage) : std::string("<none>"); }

TEST(InstallPipeline, InstallsFromCardImageAndFolderThroughEveryStage) {
  for (const bool from_rom : {true, false}) {
    SCOPED_TRACE(from_rom ? "card image" : "extracted folder");
    PipelineFixture f;
    auto result = f.install(from_rom ? f.rom() : f.folder(), "de");
    ASSERT_TRUE(result.has_value()) << result.error().message;

    EXPECT_EQ(f.stages(), (std::vector<std::string>{"preflight", "extract", "verify", "prepare", "activate", "assets",
                                                    "ready"}));
    std::vector<std::string> messages;
    for (const Report& r : f.reports) messages.push_back(r.message);
    EXPECT_EQ(messages.front(), "Checking the playable runtime and precompiled title catalog...");
    EXPECT_EQ(messages.back(), "The title is ready to play.");
    // A second preflight report can only be the Vulkan warning.
    if (f.reports[1].stage == "preflight") {
      EXPECT_EQ(f.reports[1].message, kelvo_core::preflight::vulkan_loader_missing_text());
    }

    const JsonObject& r = *result->as_object();
    std::vector<std::string> keys;
    for (const auto& member : r) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "recipe", "prepared", "build", "adaptation", "install_wall_seconds"}));
    EXPECT_EQ(*r.find("status")->as_string(), "ready");
    EXPECT_EQ(*r.find("recipe")->as_string(), "rev-eur");
    EXPECT_TRUE(r.find("adaptation")->is_null());
    EXPECT_EQ(*r.find("build")->as_object()->find("install_model")->as_string(), "precompiled_title_rom_import_v1");
    EXPECT_GT(r.find("install_wall_seconds")->as_f64(), 0.0);
    const JsonObject& prepared = *r.find("prepared")->as_object();
    EXPECT_EQ(*prepared.find("status")->as_string(), "prepared");

    // What the activation was handed.
    ASSERT_TRUE(f.activation.has_value());
    const auto& a = *f.activation;
    EXPECT_EQ(kelvo_base::os::path_to_utf8(a.prepared_title), *prepared.find("directory")->as_string());
    EXPECT_TRUE(a.prepared_title.is_absolute());
    EXPECT_TRUE(fs::is_regular_file(a.prepared_title / "content.tap"));
    EXPECT_EQ(a.package_root, fs::weakly_canonical(f.package.root));
    EXPECT_EQ(a.data_root, fs::weakly_canonical(f.data));
    EXPECT_EQ(a.active_title_target, a.data_root / "active-title.json");
    EXPECT_EQ(a.plugin_target, *install::default_runtime_plugin_path(a.package_root));
    EXPECT_EQ(a.launch_profile_target, *install::default_runtime_launch_profile_path(a.package_root));
    EXPECT_FALSE(a.is_android());
    EXPECT_EQ(a.hud_layout, kelvo_core::publish::HudLayout::Standard);
    EXPECT_EQ(*a.recipe.as_object()->find("id")->as_string(), "rev-eur");

    // The runtime was asked about the extracted RomFS with the code's digest.
    ASSERT_EQ(f.services.language_queries.size(), 1u);
    EXPECT_EQ(f.services.language_queries[0].code_sha256, kelvo_fixtures::sha256_hex_of(f.title.code));
    EXPECT_FALSE(f.services.language_queries[0].romfs_window.has_value());

    // Staging gone; inputs published, cache and language choice kept.
    EXPECT_TRUE(f.staging_left().empty());
    EXPECT_TRUE(f.sources_published());
    EXPECT_TRUE(fs::is_regular_file(f.data / "titles" / ".hash-cache.json"));
    auto language = kelvo_base::legacy_json::load_object(kelvo_test::read_file(f.data / "config" / "game_language.json"));
    ASSERT_TRUE(language.has_value());
    EXPECT_EQ(*language->find("selected")->as_string(), "de");

    // A second install of the same dump reuses what the first prepared.
    f.reports.clear();
    auto again = f.install(from_rom ? f.rom() : f.folder());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again->as_object()->find("prepared")->as_object()->find("status")->as_string(), "reused");
    EXPECT_TRUE(f.staging_left().empty());
  }
}

TEST(InstallPipeline, EveryCallStagesIntoAFolderOfItsOwn) {
  PipelineFixture f;
  std::vector<std::string> seen;
  f.on_report = [&](const Report& r) {
    if (r.stage == "verify") seen.push_back(f.staging_left().at(0));
  };
  ASSERT_TRUE(f.install(f.folder()).has_value());
  ASSERT_TRUE(f.install(f.rom()).has_value());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  for (const std::string& name : seen) {
    ASSERT_EQ(name.size(), std::string(".rom-import-").size() + 32) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 12), std::string::npos) << name;
  }
}

// One failing install per case: the stage and codes it carries, and what it leaves behind.
TEST(InstallPipeline, FailuresCarryTheirStageAndLeaveNoStagingFolder) {
  struct Case {
    std::string name;
    std::function<void(PipelineFixture&)> arrange;
    bool rom = false;
    std::string stage;
    std::optional<ErrorOperation> operation;
    std::optional<ErrorKind> kind;
    bool published = false;  // inputs in "sources" afterwards
    std::string message_start;
  };
  const kelvo_fixtures::SyntheticTitle other = kelvo_fixtures::make_synthetic_title(77);
  const std::vector<Case> cases = {
      {"runtime refuses", [](PipelineFixture& f) { f.services.product = answered("{}"); }, false, "preflight", std::nullopt,
       ErrorKind::NativePreflight, false, "This is not the playable Ostrelin ABI-v2 runtime"},
      {"runtime fails to run", [](PipelineFixture& f) { f.services.product = answered("", 3); }, false, "preflight",
       std::nullopt, ErrorKind::NativePreflight, false, ""},
      {"not a game image",
       [](PipelineFixture& f) { kelvo_test::write_file(f.dumps / "game.3ds", std::string(4096, 'x')); }, true, "extract",
       std::nullopt, std::nullopt, false, ""},
      {"folder without romfs.bin", [](PipelineFixture& f) { fs::remove(f.dumps / "extracted" / "romfs.bin"); }, false,
       "extract", std::nullopt, std::nullopt, false, ""},
      {"no recipe matches",
       [&other](PipelineFixture& f) {
         f.package.recipes.insert_or_assign("recipes", kelvo_base::JsonArray{JsonValue(kelvo_fixtures::exact_recipe("rev-eur", other))});
         f.package.write_recipes();
       },
       false, "verify", ErrorOperation::Verify, std::nullopt, false, ""},
      {"language query fails", [](PipelineFixture& f) { f.services.languages = answered("", 1); }, false, "verify",
       std::nullopt, std::nullopt, false, "Cannot inspect ROM languages: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineFixture f;
    c.arrange(f);
    auto result = f.install(c.rom ? f.rom() : f.folder());
    ASSERT_FALSE(result.has_value());
    const KelvoError& e = result.error();
    EXPECT_EQ(stage_of(e), c.stage) << e.message;
    if (c.operation) {
      EXPECT_EQ(e.operation, c.operation) << e.message;
    }
    if (c.kind) {
      EXPECT_EQ(e.kind, *c.kind) << e.message;
    }
    EXPECT_TRUE(e.message.starts_with(c.message_start)) << e.message;
    EXPECT_EQ(f.stages().back(), c.stage);
    EXPECT_TRUE(f.staging_left().empty());
    EXPECT_EQ(f.sources_published(), c.published);
    EXPECT_FALSE(f.activation.has_value());
  }
}

TEST(InstallPipeline, RuntimeRefusalLeavesThePreflightErrorFile) {
  PipelineFixture f;
  f.services.product = answered("not a document", 0);
  ASSERT_FALSE(f.install(f.folder()).has_value());
  EXPECT_TRUE(fs::is_regular_file(kelvo_core::log::preflight_error_path(f.data)));
  // Nothing was extracted: the titles folder was never made.
  EXPECT_FALSE(fs::exists(f.data / "titles"));
}

TEST(InstallPipeline, PackageForAnotherTargetFailsTitleSelection) {
  const std::string other_target =
      kelvo_catalog::platform::host_row().target == "x86_64-w64-windows-gnu" ? "x86_64-unknown-linux-gnu"
                                                                              : "x86_64-w64-windows-gnu";
  PipelineFixture f({}, other_target);
  auto result = f.install(f.folder());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(stage_of(result.error()), "verify") << result.error().message;
  EXPECT_EQ(result.error().operation, ErrorOperation::PackageVerify) << result.error().message;
  EXPECT_TRUE(f.staging_left().empty());
}

TEST(InstallPipeline, AnAdaptationThatFailsEndsInTheAdaptStageBeforeAnythingIsPublished) {
  // The adapter accepts this dump, but its RomFS has none of the regional resources the
  // adaptation renames. The adapter's program is written into the package root beside the recipe.
  PipelineFixture f([](const fs::path& root, const kelvo_fixtures::SyntheticTitle& title) {
    return std::vector<JsonObject>{kelvo_fixtures::adapter_recipe(root, "rev-adapted", title).recipe};
  });
  auto result = f.install(f.folder());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(stage_of(result.error()), "adapt") << result.error().message;
  EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(result.error().message, "missing USA resource directories");
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"preflight", "extract", "verify", "adapt"}));
  EXPECT_EQ(f.reports.back().message, "Adapting this ROM for the existing title module (no compilation)...");
  EXPECT_TRUE(f.staging_left().empty());
  EXPECT_FALSE(f.sources_published());
}

TEST(InstallPipeline, ASecondRegionDumpIsAdaptedAndItsAdaptedInputsArePublishedAndPrepared) {
  PipelineFixture f({}, std::string(kelvo_catalog::platform::host_row().target), true);
  auto result = f.install(f.rom());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"preflight", "extract", "verify", "adapt", "prepare", "activate",
                                                  "assets", "ready"}));
  const JsonValue* adaptation = result->as_object()->find("adaptation");
  ASSERT_TRUE(adaptation && adaptation->as_object());
  EXPECT_EQ(*adaptation->as_object()->find("recipe")->as_string(), "rev-eur");
  ASSERT_TRUE(f.activation.has_value());
  EXPECT_TRUE(fs::is_directory(f.activation->prepared_title));
  // What was published is the adapted service view, not the user's IVFC image.
  std::vector<std::string> published_romfs;
  for (const auto& entry : fs::recursive_directory_iterator(f.data / "sources"))
    if (entry.path().filename() == "romfs.bin") published_romfs.push_back(kelvo_test::read_file(entry.path()).substr(0, 4));
  EXPECT_EQ(published_romfs, (std::vector<std::string>{std::string("\x28\0\0\0", 4)}));
  EXPECT_TRUE(f.staging_left().empty());

  // After the adaptation, a failure of the language query belongs to the "adapt" stage.
  PipelineFixture failing({}, std::string(kelvo_catalog::platform::host_row().target), true);
  failing.services.languages = answered("", 1);
  auto refused = failing.install(failing.folder());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(stage_of(refused.error()), "adapt") << refused.error().message;
  EXPECT_FALSE(failing.sources_published());
  EXPECT_TRUE(failing.staging_left().empty());
}

// Runs the test's step once, the first time an extraction has copied a file.
std::function<void()> g_while_extracting;
void run_while_extracting(std::string_view point) {
  if (point != "extract.copied" || !g_while_extracting) return;
  const std::function<void()> run = std::move(g_while_extracting);
  g_while_extracting = nullptr;
  run();
}

TEST(InstallPipeline, AStagingFolderIsRemovedOnlyOnceItsInstallNoLongerRuns) {
  PipelineFixture f;
  const fs::path titles = f.data / "titles";
  const auto staging = [](char digit) { return ".rom-import-" + std::string(32, digit); };
  std::vector<std::string> first_staging;
  std::vector<std::string> beside_second;
  std::optional<Result<JsonValue>> second;
  g_while_extracting = [&] {
    // The first install's staging folder and its mark.
    first_staging = f.staging_left();
    // What stopped installs left: a staging folder with its mark, one from before the marks,
    // and a mark alone; and a name that is no install's.
    fs::create_directories(titles / staging('a'));
    fs::create_directories(titles / staging('b'));
    kelvo_test::write_file(titles / staging('a') / "romfs.bin", "half");
    kelvo_test::write_file(titles / (staging('a') + ".lock"), "");
    kelvo_test::write_file(titles / staging('b') / "code.bin", "code");
    kelvo_test::write_file(titles / (staging('c') + ".lock"), "");
    kelvo_test::write_file(titles / ".rom-import-notes", "mine");
    second = f.install(f.folder());
    beside_second = f.staging_left();
  };
  kelvo_base::kill_point::set_hook(&run_while_extracting);
  auto first = f.install(f.rom());
  kelvo_base::kill_point::set_hook(nullptr);
  g_while_extracting = nullptr;

  ASSERT_EQ(first_staging.size(), 2u);
  EXPECT_EQ(first_staging[0] + ".lock", first_staging[1]);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value()) << (*second).error().message;
  // The second install removed what stopped installs left and kept the running one's folder.
  EXPECT_EQ(beside_second, (std::vector<std::string>{first_staging[0], first_staging[1], ".rom-import-notes"}));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first->as_object()->find("status")->as_string(), "ready");
  EXPECT_EQ(f.staging_left(), (std::vector<std::string>{".rom-import-notes"}));
}

TEST(InstallPipeline, NoRoomFailsInPreflightBeforeAnythingIsExtracted) {
  PipelineFixture f;
  // A shader pack the catalog names: a sparse file.
  const fs::path pack = f.package.root / "shaders" / "pack.bin";
  fs::create_directories(pack.parent_path());
  kelvo_test::write_file(pack, "x");
  // Larger than the drive's free space, so the estimate alone fails the check.
  const auto free = kelvo_native::system::available_space(f.dir.path());
  if (!free) GTEST_SKIP() << "the free space of the test folder's drive is unknown here";
  std::error_code ec;
  fs::resize_file(pack, *free + (std::uint64_t{1} << 30), ec);
  // Under the Windows C runtime, resize_file refuses a size this large ("File too large").
  if (ec) GTEST_SKIP() << "cannot make a sparse file of that size here: " << ec.message();
  JsonObject shader;
  JsonObject pack_record;
  pack_record.append_new("path", "shaders/pack.bin");
  shader.append_new("pack", std::move(pack_record));
  for (auto& entry : *f.package.catalog.find("titles")->as_array())
    entry.as_object()->insert_or_assign("shader_preparation", JsonValue(shader));
  f.package.write_catalog();
  auto result = f.install(f.folder());
  fs::remove(pack, ec);
  ASSERT_FALSE(result.has_value());
  const KelvoError& e = result.error();
  EXPECT_EQ(stage_of(e), "preflight") << e.message;
  EXPECT_EQ(e.operation, ErrorOperation::Preflight);
  EXPECT_EQ(e.reason, ErrorReason::InsufficientSpace) << e.message;
  EXPECT_EQ(e.kind, ErrorKind::StorageFull);
  EXPECT_FALSE(fs::exists(f.data / "titles"));
  EXPECT_FALSE(fs::exists(f.data / "sources"));
}

TEST(InstallPipeline, CancellingWhilePreparingKeepsPublishedInputsAndCache) {
  PipelineFixture f;
  f.on_report = [&f](const Report& r) {
    if (r.stage == "prepare") f.cancel.cancel();
  };
  auto result = f.install(f.rom());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled) << result.error().message;
  EXPECT_EQ(result.error().message, "The operation was cancelled");
  EXPECT_EQ(stage_of(result.error()), "prepare");
  EXPECT_TRUE(f.staging_left().empty());
  EXPECT_TRUE(f.sources_published());
  EXPECT_TRUE(fs::is_regular_file(f.data / "titles" / ".hash-cache.json"));
  EXPECT_FALSE(f.activation.has_value());
}

TEST(InstallPipeline, ActivationErrorsKeepTheirOwnStage) {
  PipelineFixture f;
  f.activate = [](const install::InstallProgress&) -> Result<JsonObject> {
    return kelvo_base::fail(KelvoError::make(ErrorKind::PreparationFailed, "shader seed failed").with_stage("shaders"));
  };
  auto failed = f.install(f.folder());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(stage_of(failed.error()), "shaders");
  f.activate = [](const install::InstallProgress&) -> Result<JsonObject> {
    return kelvo_base::fail(KelvoError::make(ErrorKind::Busy, "busy"));
  };
  failed = f.install(f.folder());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(stage_of(failed.error()), "activate");
  EXPECT_TRUE(f.staging_left().empty());
  // No language choice is made for a title that did not become active.
  EXPECT_FALSE(fs::exists(f.data / "config" / "game_language.json"));
}

TEST(InstallPipeline, LanguageChoiceFailingAfterActivationSaysTheTitleIsActive) {
  PipelineFixture f;
  fs::create_directories(f.data / "config");
  // Readable, so nothing refuses it before the activation, but no language document.
  kelvo_test::write_file(f.data / "config" / "game_language.json", R"({"format": "something else"})");
  auto result = f.install(f.folder());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(f.activation.has_value());
  EXPECT_EQ(stage_of(result.error()), "activate");
  EXPECT_EQ(result.error().operation, ErrorOperation::SettingsSave) << result.error().message;
  EXPECT_EQ(result.error().reason, ErrorReason::AfterActivationCommitted);
}

// The user's settings the activation reads (the stored language choice, the RomFS mod
// settings) that cannot be used are refused as status and repair refuse them, and left as they
// are: found before the extraction when they are unusable from the start, and before anything
// is activated when they become so during the long work. A RomFS mod document "{}" was once
// refused only at the activation, after the whole preparation.
TEST(InstallPipeline, UnusableSettingsAreRefusedBeforeTheLongWorkAndBeforeTheActivation) {
  const struct {
    const char* name;
    const char* spoiled_at;  // the stage whose report spoils it; empty: spoiled from the start
    const char* refused_in;
    bool published;
  } rows[] = {
      {"unreadable from the start", "", "preflight", false},
      {"spoiled while preparing", "prepare", "activate", true},
  };
  const struct {
    const char* file;
    const char* usable;
    const char* spoiled;
  } documents[] = {
      {"game_language.json", R"({"selected": "en"})", "not json"},
      {"romfs_mods.json", R"({"format": "ostrelin_romfs_mods_v1", "enabled": []})", "{}"},
  };
  for (const auto& document : documents) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(document.file) + ", " + row.name);
      PipelineFixture f;
      fs::create_directories(f.data / "config");
      const fs::path stored = f.data / "config" / document.file;
      kelvo_test::write_file(stored, std::string(row.spoiled_at).empty() ? document.spoiled : document.usable);
      f.on_report = [&](const Report& r) {
        if (r.stage == row.spoiled_at) kelvo_test::write_file(stored, document.spoiled);
      };
      auto result = f.install(f.folder());
      ASSERT_FALSE(result.has_value());
      EXPECT_FALSE(f.activation.has_value());
      EXPECT_EQ(stage_of(result.error()), row.refused_in) << result.error().message;
      EXPECT_EQ(f.sources_published(), row.published);
      EXPECT_TRUE(f.staging_left().empty());
      EXPECT_EQ(result.error().kind, ErrorKind::InvalidSettings) << result.error().message;
      EXPECT_EQ(result.error().operation, ErrorOperation::SettingsLoad);
      EXPECT_EQ(result.error().reason, ErrorReason::MalformedSettings);
      EXPECT_NE(result.error().message.find(kelvo_base::os::path_to_utf8(stored)), std::string::npos)
          << result.error().message;
      EXPECT_EQ(kelvo_test::read_file(stored), document.spoiled);
    }
  }
}

// A FIFO or a link to an endless device at the package's runtime program would hold the
// preflight's first check for ever (its open waits, its hash never ends): it is refused before
// anything opens it, as the damaged package it is, and nothing is extracted.
TEST(InstallPipeline, AFifoOrADeviceAtTheRuntimeIsRefusedAtOnceAsADamagedPackage) {
  std::string skipped;
  for (const kelvo_test::EndlessFile& row : kelvo_test::endless_files()) {
    SCOPED_TRACE(row.name);
    PipelineFixture f;
    // As an earlier install leaves the package: the runtime placed under the playable name.
    const kelvo_core::layout::ReleasePlatform host = kelvo_core::layout::host_release();
    const fs::path placed = f.package.root / kelvo_base::os::path_from_utf8(host.playable_title);
    fs::remove(kelvo_core::layout::installed_runtime_path(f.package.root, host));
    fs::remove(placed);
    if (const std::string why = row.make(placed); !why.empty()) {
      skipped = why;
      continue;
    }
    ASSERT_EQ(kelvo_core::layout::installed_runtime_path(f.package.root, host), placed);
    auto result = f.install(f.folder());
    ASSERT_FALSE(result.has_value());
    const KelvoError& e = result.error();
    EXPECT_EQ(e.message, "The package's game runtime " + kelvo_base::os::path_to_utf8(placed) +
                             " is not a regular file: the package is damaged. Unpack a clean copy of the package, "
                             "then install again");
    EXPECT_EQ(stage_of(e), "preflight");
    EXPECT_EQ(e.kind, ErrorKind::ArtifactIntegrity);
    EXPECT_EQ(e.operation, ErrorOperation::PackageVerify);
    EXPECT_EQ(e.reason, ErrorReason::MissingRuntime);
    EXPECT_FALSE(fs::exists(f.data / "titles"));
    EXPECT_FALSE(fs::exists(kelvo_core::log::preflight_error_path(f.data)));
  }
  if (!skipped.empty()) GTEST_SKIP() << "this system cannot make the case: " << skipped;
}

TEST(InstallPipeline, RunningUpdateRefusesBeforeAnyFolderIsMade) {
  PipelineFixture f;
  auto layout = kelvo_core::layout::for_package(f.package.root, kelvo_base::os::EnvLookup::process(),
                                                kelvo_core::layout::current_host());
  ASSERT_TRUE(layout.has_value());
  auto update = kelvo_core::update_gate::take_for_update(layout->activation_root);
  ASSERT_TRUE(update.has_value()) << update.error().message;
  auto result = f.install(f.folder());
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().stage.has_value()) << *result.error().stage;
  EXPECT_EQ(result.error().operation, ErrorOperation::Install);
  EXPECT_TRUE(f.reports.empty());
  EXPECT_FALSE(fs::exists(f.data));
}

}  // namespace
