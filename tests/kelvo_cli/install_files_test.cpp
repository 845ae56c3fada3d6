// The install subcommand on the demo card image and on its extracted folder, run in process
// against a fixture package whose runtime is the fake program: the order of the stages, the
// members of the result, the exact files an activated installation holds, and what a second
// install of the same image reuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "fixtures/demo_title.hpp"
#include "fixtures/topscreen_resources.hpp"
#include "kelvo_assets/topscreen.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "support/installable_package.hpp"

namespace install_files_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Whether this build accepts the fixtures' single-screen pack resources: only a build
// configured with the demo's settings does. Elsewhere the demo recipe is not the served
// title's, which alone gets that pack, and the install skips it.
bool build_takes_demo_pack() {
  kelvo_test::TempDir dir;
  const auto resources = kelvo_fixtures::write_topscreen_resources(dir.path());
  const auto& compiled = kelvo_assets::topscreen::PackConstants::compiled();
  return compiled.ui_atlas_sha256 == resources.ui_atlas_sha256 &&
         compiled.link_animations_sha256 == resources.link_animations_sha256 &&
         compiled.hd_font_sha256 == resources.hd_font_sha256;
}

struct DemoSetup : kelvo_test::InstallableSetup {
  DemoSetup()
      : kelvo_test::InstallableSetup(
            [](JsonObject& recipe) {
              recipe.insert_or_assign("id", JsonValue("demo-eur"));
              if (build_takes_demo_pack()) recipe.insert_or_assign("title", JsonValue(kelvo_fixtures::kServedTitleName));
            },
            kelvo_test::InstallableOptions{.write_image = kelvo_fixtures::write_demo_image, .topscreen_resources = true}) {}

  kelvo_cli_test::InProcessRun install(const char* option) const {
    const fs::path source = dumps / (std::string(option) == "--rom" ? "game.3ds" : "extracted");
    return kelvo_cli_test::run_in_process({"install", option, os::path_to_utf8(source), "--package-root",
                                           os::path_to_utf8(package.root), "--data-root", os::path_to_utf8(data)});
  }
};

// A path part made of 16, 32 or 64 lowercase hex digits (a content identity) becomes "{hexN}".
std::string identity_free(const std::string& part) {
  const auto stem_end = part.find('.');
  const std::string stem = part.substr(0, stem_end);
  const bool hex = std::all_of(stem.begin(), stem.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
  if (!hex || (stem.size() != 16 && stem.size() != 32 && stem.size() != 64)) return part;
  return "{hex" + std::to_string(stem.size()) + "}" + (stem_end == std::string::npos ? "" : part.substr(stem_end));
}

// Every file below the folder, and every empty folder (with a final "/"), relative to `base`
// with "/" between parts and content identities replaced. The fake runtime's records of its
// own starts are left out: they are the test's, not the installation's.
std::set<std::string> listing(const fs::path& base, const fs::path& folder) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const bool is_folder = it->is_directory() && !it->is_symlink();
    if (is_folder && !fs::is_empty(p)) continue;
    std::string rel;
    for (const auto& part : p.lexically_relative(base)) {
      if (!rel.empty()) rel += '/';
      rel += identity_free(os::path_to_utf8(part));
    }
    if (rel.ends_with(".record")) continue;
    out.insert(is_folder ? rel + "/" : rel);
  }
  return out;
}

// The package's own files before the install, so that what the install added can be told.
std::set<std::string> package_additions(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::set<std::string> out;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(out, out.end()));
  return out;
}

std::string joined(const std::set<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The stage words of the progress lines, each run of one word counted once.
std::vector<std::string> stage_words(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& line : kelvo_cli_test::text_lines(err)) {
    if (!line.starts_with("[")) continue;
    const std::string word = line.substr(1, line.find(']') - 1);
    if (out.empty() || out.back() != word) out.push_back(word);
  }
  return out;
}

std::vector<std::string> keys_of(const JsonObject& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.push_back(member.first);
  return keys;
}

// The files of an activated installation of the demo, each traced to the step that writes it.
// "{hexN}" stands for a content identity of N hex digits.
std::set<std::string> golden_files(bool with_topscreen_pack) {
  const auto& row = kelvo_core::layout::host_release();
  const std::string playable(row.playable_title);
  std::set<std::string> files = {
      // The pipeline: published inputs under their identity, and the digest cache told of them.
      "data/sources/{hex64}/code.bin",
      "data/sources/{hex64}/exheader.bin",
      "data/sources/{hex64}/romfs.bin",
      "data/titles/.hash-cache.json",
      // The lock its writers hold, so that the next one can tell their temporaries from a live write.
      "data/titles/.hash-cache.json.lock",
      // Preparation: the prepared title folder with its content index and process manifest.
      "data/titles/demo-eur/{hex16}/content.tap",
      "data/titles/demo-eur/{hex16}/process-manifest.json",
      // Asset steps of the activation stage: water and scene-light catalogs with their
      // receipts, and the interior-sun state (the demo's one room falls back, so the renderer
      // cache folder gets no shadow shells and is never created).
      "data/cache/water/{hex64}/receipt.json",
      "data/cache/water/{hex64}/water_textures.txt",
      "data/cache/water/{hex64}/.lock",
      "data/cache/scene-lights/{hex64}/receipt.json",
      "data/cache/scene-lights/{hex64}/scene_lights.json",
      "data/cache/scene-lights/{hex64}/.lock",
      "data/interior-sun/{hex64}.json",
      // The activation run: the module container, and the title state with the module record
      // and the runtime receipt of the publication.
      "data/titles/demo-eur/{hex16}/modules/{hex32}.ovm",
      "data/titles/demo-eur/{hex16}/kelvo-state.json",
      // The publication: the top-screen configuration, the runtime settings from the
      // runtime's defaults, the save folder, the runtime placed under the playable title's
      // name, the private plugin copy named by its digest, and the launch profile.
      "data/config/topscreen_ui.json",
      "data/config/Ostrelin.json",
      "data/savedata/",
      "package/" + playable,
      "package/private-plugins/{hex64}/" + std::string(row.title_aot_library),
      "package/data/" + kelvo_core::install::launch_profile_file_name(playable),
      // The transaction: the active-title file, and in the installation's one state folder
      // the installation lock file it held.
      "data/active-title.json",
      "package/data/.kelvo-activation.lock",
      // After the commit: the installed-package record and the game-language choice.
      "data/titles/demo-eur/{hex16}/installed-package.json",
      "data/config/game_language.json",
      // The update gate the pipeline entered, beside the activation's journal folder (empty
      // after the commit) in the same state folder, and the install subcommand's job log.
      "package/data/.kelvo-activation/update-gate.lock",
      // The lock every run of the runtime held, in the same state folder.
      "package/data/.kelvo-runtime-query.lock",
      "data/logs/kelvo.log",
  };
  if (with_topscreen_pack) {
    // The single-screen interface pack, in a folder named by the identity of its inputs.
    for (const char* name : {"atlas_overrides.z3az", "zelda_link_ext.zar", "font_coverage.zip", "import.json",
                             "fonts_import.json"})
      files.insert("data/mods/topscreen/{hex64}/" + std::string(name));
  }
  return files;
}

TEST(InstallFiles, DemoImageAndFolderInstallInStageOrderIntoExactlyTheseFiles) {
  const bool pack = build_takes_demo_pack();
  for (const char* option : {"--rom", "--extracted"}) {
    SCOPED_TRACE(option);
    DemoSetup s;
    const auto package_before = listing(s.dir.path(), s.package.root);
    const auto r = s.install(option);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> stages = {"preflight", "extract", "verify", "prepare", "activate"};
    if (pack) stages.push_back("topscreen");
    stages.insert(stages.end(), {"water", "scene_lights", "interior-sun", "ready"});
    EXPECT_EQ(stage_words(r.err), stages) << r.err;

    const auto document = kelvo_base::legacy_json::load_object(r.out);
    ASSERT_TRUE(document.has_value()) << r.out;
    EXPECT_EQ(keys_of(*document),
              (std::vector<std::string>{"status", "recipe", "prepared", "build", "adaptation", "install_wall_seconds"}));
    const JsonObject* build = document->find("build")->as_object();
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(keys_of(*build), (std::vector<std::string>{"status", "install_model", "objects_compiled", "interior_sun",
                                                         "renderer_shader_preparation", "device_pipeline_preparation",
                                                         "package", "runtime", "active_title"}));

    std::set<std::string> held = listing(s.dir.path(), s.data);
    held.merge(package_additions(package_before, listing(s.dir.path(), s.package.root)));
    EXPECT_EQ(joined(held), joined(golden_files(pack)));
  }
}

// Modification time and bytes of each file named and of every file below each folder named,
// by path.
std::map<std::string, std::string> file_states(const fs::path& base, const std::vector<fs::path>& named) {
  std::map<std::string, std::string> out;
  const auto record = [&](const fs::path& p) {
    out[os::path_to_utf8(p.lexically_relative(base))] =
        std::to_string(fs::last_write_time(p).time_since_epoch().count()) + ":" + kelvo_test::read_file(p);
  };
  for (const fs::path& p : named) {
    if (fs::is_regular_file(p)) record(p);
    if (!fs::is_directory(p)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(p))
      if (entry.is_regular_file()) record(entry.path());
  }
  return out;
}

const JsonObject& member_object(const JsonObject& o, std::string_view key) {
  static const JsonObject kNone;
  const JsonValue* v = o.find(key);
  return v && v->as_object() ? *v->as_object() : kNone;
}

TEST(InstallFiles, SecondInstallReusesInputsPreparedTitleAndAssetCaches) {
  DemoSetup s;
  const auto first = s.install("--rom");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto first_document = kelvo_base::legacy_json::load_object(first.out);
  ASSERT_TRUE(first_document.has_value()) << first.out;
  const fs::path prepared = os::path_from_utf8(
      *member_object(*first_document, "prepared").find("directory")->as_string());
  // What a second install must leave as it is: the published inputs, the prepared title's
  // index, manifest and module, and every asset cache with its receipt.
  const std::vector<fs::path> reused = {s.data / "sources",          prepared / "content.tap", prepared / "process-manifest.json",
                                        prepared / "modules",         s.data / "cache",         s.data / "interior-sun",
                                        s.data / "mods"};
  const auto states_before = file_states(s.dir.path(), reused);
  ASSERT_GE(states_before.size(), 10u);
  const auto held_before = listing(s.dir.path(), s.data);

  const auto second = s.install("--rom");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // It still extracts the image (and re-hashes what it extracted), but prepares no asset again:
  // the only asset step it reports is the interior sun's reuse.
  EXPECT_EQ(stage_words(second.err),
            (std::vector<std::string>{"preflight", "extract", "verify", "prepare", "activate", "interior-sun", "ready"}))
      << second.err;
  EXPECT_NE(second.err.find("[interior-sun] Reusing offline interior sun..."), std::string::npos) << second.err;
  const auto document = kelvo_base::legacy_json::load_object(second.out);
  ASSERT_TRUE(document.has_value()) << second.out;
  EXPECT_EQ(*member_object(*document, "prepared").find("status"), JsonValue("reused"));
  EXPECT_EQ(*member_object(*document, "prepared").find("module_status"), JsonValue("ready"));
  EXPECT_EQ(*member_object(member_object(*document, "build"), "interior_sun").find("receipt_reused"), JsonValue(true));

  EXPECT_TRUE(file_states(s.dir.path(), reused) == states_before) << "a reused file was written again";
  // Nothing was added either: no second copy of the inputs, no staging folder left.
  EXPECT_EQ(joined(listing(s.dir.path(), s.data)), joined(held_before));
}

}  // namespace install_files_test
