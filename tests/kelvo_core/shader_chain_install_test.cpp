// The shader chain through whole installs of the fixture package, the release's tools played by
// the fake program: a portable shader seed taken from the pack the release ships, or compiled by
// the release's shader compiler, whose section then also runs that compiler for the renderer
// pass cache and whose pack the release's device helper prewarms the GPU pipelines with. Each
// install leaves its receipts and routes the seed pack to the runtime; the next install reuses
// the seed; a seed pack changed afterwards makes the installation need a repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_test_helpers.hpp"
#include "fixtures/shader_pack.hpp"
#include "installed_title.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/inspect.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/fake_program.hpp"
#include "support/json_print.hpp"

namespace shader_chain_install_test {

namespace fs = std::filesystem;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

constexpr const char* kSeedFormat = "ostrelin_shader_preparation_v1";
constexpr const char* kDeviceFormat = "ostrelin_device_pipeline_preparation_v1";

// What the release's renderer pass compiler reports: every module compiled into the cache
// folder it was given.
const std::string kRendererResult =
    R"({"format": "ostrelin_renderer_shader_preparation_v1", "modules": 2, "hits": 0, "compiled": 2, )"
    R"("writes": 2, "compile_failed": 0, "write_failed": 0, "game_booted": false, )"
    R"("cache_directory": "@{--prepare-renderer-cache}"})";
// What the device helper reports: every pipeline prepared into the cache file it was asked for.
const std::string kDeviceResult =
    std::string(R"({"format": ")") + kDeviceFormat +
    R"(", "device_pipeline_prewarm": "complete", "total": 3, "prepared": 3, "failed": 0, "game_booted": false, )"
    R"("cache_path": "@{--cache-dir}/nri_pipeline_cache.bin"})";

std::string sha256(const std::string& bytes) { return kelvo_base::hashing::sha256_hex(bytes); }

JsonObject load(const fs::path& p) {
  auto o = kelvo_base::fsutil::load_json_object(p);
  EXPECT_TRUE(o) << (o ? "" : o.error().message);
  return o ? std::move(*o) : JsonObject{};
}

// The folders of "shader-seeds" named by a seed key.
std::vector<fs::path> seed_folders(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "shader-seeds", ec))
    if (entry.path().filename().string().size() == 64) out.push_back(entry.path());
  return out;
}

// The runtime's argument after `flag` in the installed launch profile, as a path.
std::optional<fs::path> profile_path_argument(const fs::path& package_root, std::string_view flag) {
  const auto profile = kelvo_core::install::default_runtime_launch_profile_path(package_root);
  const auto runtime = kelvo_core::layout::launch_runtime_path(package_root);
  if (!profile || !runtime) return std::nullopt;
  const JsonObject document = load(*profile);
  const kelvo_base::JsonArray* arguments = document.find("arguments") ? document.find("arguments")->as_array() : nullptr;
  if (!arguments) return std::nullopt;
  for (std::size_t i = 0; i + 1 < arguments->size(); ++i) {
    const std::string* word = (*arguments)[i].as_string();
    const std::string* value = (*arguments)[i + 1].as_string();
    if (!word || *word != flag || !value) continue;
    auto expanded = kelvo_prepare::paths::expand_profile_argument(*value, *profile, runtime->parent_path());
    if (!expanded) return std::nullopt;
    return kelvo_base::os::path_from_utf8(*expanded);
  }
  return std::nullopt;
}

// The "ostrelin_installation_state_v1" document of the installation.
JsonObject state_of(const kelvo_core_test::InstalledTitle& t) {
  return *kelvo_core::state::inspect(t.request()).to_value(kelvo_core::state::standard_explainer()).as_object();
}

bool has(const std::vector<std::string>& reports, const std::string& message) {
  return std::find(reports.begin(), reports.end(), message) != reports.end();
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

struct ShaderRelease {
  const char* name;
  bool compiled;  // a compiled seed with a device helper; else the release's own pack
};

void PrintTo(const ShaderRelease& release, std::ostream* os) { *os << release.name; }

class ShaderChainInstall : public ::testing::TestWithParam<ShaderRelease> {};

TEST_P(ShaderChainInstall, SeedsReceiptsRoutingReuseAndARepairAfterAChangedPack) {
  const bool compiled = GetParam().compiled;
  kelvo_core_test::InstalledTitle t;
  const fs::path root = t.package.root;
  JsonObject& title = t.package.title("rev-eur");
  std::optional<kelvo_test::FakeProgram> compiler, helper;
  std::string pack;  // the bytes the seed pack must hold
  JsonObject section{{"format", JsonValue(kSeedFormat)}, {"descriptor_schema_version", JsonValue(7)}};
  if (!compiled) {
    pack = kelvo_fixtures::portable_shader_pack(7, 1, 80);
    core_test::write(root / "shaders" / "title.d3er", pack);
    section.insert_or_assign("mode", JsonValue("portable_pack"));
    section.insert_or_assign("pack", JsonValue(kelvo_test::artifact_record(root, "shaders/title.d3er")));
  } else {
    pack = kelvo_fixtures::portable_shader_pack(7, 2, 136);
    compiler.emplace(root / "shaders", "compiler");
    compiler->scenario("on --inventory pack --pack 7 2 136\non --prepare-renderer-cache write-json --manifest " +
                       kRendererResult + "\nexit 0\n");
    const std::string compiler_rel = "shaders/" + kelvo_base::os::path_to_utf8(compiler->path().filename());
    core_test::write(root / "shaders" / "inventory.json", "inventory");
    section.insert_or_assign("mode", JsonValue("source_inventories"));
    section.insert_or_assign("compiler", JsonValue(kelvo_test::artifact_record(root, compiler_rel)));
    section.insert_or_assign(
        "inventories", JsonValue(JsonArray{JsonValue(kelvo_test::artifact_record(root, "shaders/inventory.json"))}));

    helper.emplace(root / "shaders", "device-helper");
    helper->scenario("write-in --cache-dir nri_pipeline_cache.bin pipelines\nwrite-json --report " + kDeviceResult +
                     "\nexit 0\n");
    const std::string helper_rel = "shaders/" + kelvo_base::os::path_to_utf8(helper->path().filename());
    core_test::write(root / "shaders" / "pipelines.json", "pipelines manifest");
    title.insert_or_assign(
        "device_pipeline_preparation",
        JsonValue(JsonObject{{"format", JsonValue(kDeviceFormat)},
                             {"helper", JsonValue(kelvo_test::artifact_record(root, helper_rel))},
                             {"manifest", JsonValue(kelvo_test::artifact_record(root, "shaders/pipelines.json"))}}));
  }
  title.insert_or_assign("shader_preparation", JsonValue(section));
  t.package.write_catalog();

  // The first install builds the seed.
  ASSERT_NO_FATAL_FAILURE(t.install());
  const std::string building = "Preparing portable shaders (no game recompilation)...";
  const std::string reusing = "Reusing prepared portable shaders...";
  std::vector<std::string> reports = t.messages_of("shaders");
  EXPECT_TRUE(has(reports, building));
  EXPECT_TRUE(has(reports, std::string("Prepared ") + (compiled ? "2" : "1") + " portable shader modules."));
  EXPECT_FALSE(has(reports, reusing));
  const std::vector<fs::path> seeds = seed_folders(t.data);
  ASSERT_EQ(seeds.size(), 1u);
  const fs::path seed_pack = seeds.front() / "portable.d3er";
  EXPECT_EQ(kelvo_test::read_file(seed_pack), pack);
  const JsonObject receipt = load(seeds.front() / "preparation.json");
  EXPECT_EQ(core_test::member(receipt, "format"), kSeedFormat);
  EXPECT_EQ(core_test::member(receipt, "pack_sha256"), sha256(pack));
  EXPECT_EQ(core_test::member(receipt, "modules"), compiled ? "2" : "1");
  EXPECT_EQ(core_test::member(receipt, "device_pipeline_prewarm"), "not_performed");
  EXPECT_EQ(core_test::member(receipt, "game_coverage_proven"), "false");
  const JsonValue* identity = receipt.find("identity");
  ASSERT_TRUE(identity && identity->as_object() && identity->as_object()->find("contract"));
  EXPECT_TRUE(kelvo_base::pyvalue::py_eq(*identity->as_object()->find("contract"), JsonValue(section)));

  // The runtime is started with the seed pack, whose digest the title's runtime receipt keeps,
  // and the status accepts the installation.
  EXPECT_EQ(core_test::member(load(t.prepared_title() / "kelvo-state.json"), "runtime.pica_shader_pack.sha256"),
            sha256(pack));
  const auto routed = profile_path_argument(root, "--pica-aot-shader-pack");
  ASSERT_TRUE(routed);
  EXPECT_TRUE(same_file(*routed, seed_pack)) << routed->string();
  EXPECT_EQ(core_test::member(state_of(t), "status"), "ready");

  // The receipts of the renderer pass cache and the GPU prewarm, kept in the data root and
  // returned by the install.
  ASSERT_EQ(core_test::member(*t.last_install.as_object(), "build.status"), "ready");
  const JsonObject& result = *t.last_install.as_object()->find("build")->as_object();
  const fs::path seeds_root = t.data / "shader-seeds";
  if (!compiled) {
    EXPECT_EQ(core_test::member(result, "renderer_shader_preparation"), "null");
    EXPECT_EQ(core_test::member(result, "device_pipeline_preparation"), "null");
    EXPECT_FALSE(fs::exists(seeds_root / "renderer-preparation" / "latest.json"));
    EXPECT_FALSE(fs::exists(seeds_root / "device-preparation" / "latest.json"));
  } else {
    const JsonValue* renderer_record = result.find("renderer_shader_preparation");
    ASSERT_TRUE(renderer_record && renderer_record->as_object()) << core_test::member(result, "renderer_shader_preparation");
    const JsonObject& renderer = *renderer_record->as_object();
    EXPECT_EQ(core_test::member(renderer, "renderer_shader_preparation"), "complete");
    EXPECT_EQ(core_test::member(renderer, "compiler_sha256"), sha256(kelvo_test::read_file(compiler->path())));
    EXPECT_TRUE(kelvo_base::pyvalue::objects_eq(renderer, load(seeds_root / "renderer-preparation" / "latest.json")));
    const JsonValue* device_receipt = result.find("device_pipeline_preparation");
    ASSERT_TRUE(device_receipt && device_receipt->as_object()) << core_test::member(result, "device_pipeline_preparation");
    const JsonObject& device = *device_receipt->as_object();
    EXPECT_EQ(core_test::member(device, "device_pipeline_prewarm"), "complete");
    EXPECT_EQ(core_test::member(device, "pack_sha256"), sha256(pack));
    EXPECT_EQ(core_test::member(device, "cache_sha256"), sha256("pipelines"));
    EXPECT_EQ(core_test::member(device, "manifest_sha256"), sha256("pipelines manifest"));
    EXPECT_EQ(core_test::member(device, "helper_sha256"), sha256(kelvo_test::read_file(helper->path())));
    EXPECT_TRUE(kelvo_base::pyvalue::objects_eq(device, load(seeds_root / "device-preparation" / "latest.json")));
    // The helper was handed the seed pack and the installation's renderer cache folder.
    const auto run = helper->record();
    ASSERT_TRUE(run);
    ASSERT_GE(run->args.size(), 5u);
    EXPECT_EQ(run->args[1], "--pack");
    EXPECT_TRUE(same_file(kelvo_base::os::path_from_utf8(run->args[2]), seed_pack)) << run->args[2];
    EXPECT_EQ(run->args[3], "--cache-dir");
    EXPECT_TRUE(same_file(kelvo_base::os::path_from_utf8(run->args[4]), t.data / "cache" / "renderer"))
        << run->args[4];
    helper->forget();
  }

  // The next install only checks the seed and reuses it; the GPU prewarm runs again with it.
  ASSERT_NO_FATAL_FAILURE(t.install());
  reports = t.messages_of("shaders");
  EXPECT_TRUE(has(reports, reusing));
  EXPECT_FALSE(has(reports, building));
  EXPECT_EQ(seed_folders(t.data), seeds);
  EXPECT_EQ(kelvo_test::read_file(seed_pack), pack);
  if (compiled) {
    EXPECT_EQ(core_test::member(*t.last_install.as_object(), "build.device_pipeline_preparation.pack_sha256"), sha256(pack));
    EXPECT_TRUE(helper->record().has_value());
  }

  // A seed pack that no longer matches what the installation recorded needs a repair.
  std::string changed = pack;
  changed.back() = '\x01';
  kelvo_test::write_file(seed_pack, changed);
  const JsonObject state = state_of(t);
  EXPECT_EQ(core_test::member(state, "status"), "repair_needed");
  EXPECT_EQ(core_test::member(state, "reason.kind"), "receipt_mismatch");
  EXPECT_EQ(core_test::member(state, "details"), "Installed PICA shader pack changed or are missing; run Kelvo again");
}

INSTANTIATE_TEST_SUITE_P(Releases, ShaderChainInstall,
                         ::testing::Values(ShaderRelease{"portable_pack", false},
                                           ShaderRelease{"compiled_seed_and_device_helper", true}),
                         [](const ::testing::TestParamInfo<ShaderRelease>& info) { return std::string(info.param.name); });

}  // namespace shader_chain_install_test
