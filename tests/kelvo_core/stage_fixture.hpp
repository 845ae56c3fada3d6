#pragma once
// An activation stage ready to run: a fixture package, a data root holding a title's inputs
// and the title prepared from them by the real preparation, and the request that activates it
// with the default places of its desktop or Android target.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "android_library_dir.hpp"
#include "core_test_helpers.hpp"
#include "fixtures/catalog_fixture.hpp"
#include "fixtures/exheader.hpp"
#include "fixtures/qbf_font.hpp"
#include "fixtures/romfs_level3.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_assets/topscreen.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_core/install/precompiled.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "stage_services.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace core_test {

namespace stage_fixture_detail {
namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace inst = kelvo_core::install;
using kelvo_base::CancelToken;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
inline constexpr const char* kAndroidTarget = "aarch64-linux-android";
inline std::string bytes_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The three inputs of a title whose code and ExHeader make a valid process manifest and whose
// RomFS holds the game's Latin fonts, as the single-screen pack needs them.
struct StageTitle {
  fx::ExheaderFields fields;
  std::vector<std::uint8_t> code = fx::code_for(fields);
  std::vector<std::uint8_t> exheader = fx::build_exheader(fields);
  fx::Level3Tree tree = [] {
    fx::Level3Tree t = fx::sample_level3_tree(5);
    fx::add_latin_fonts(t, true, true);
    return t;
  }();
  std::vector<std::uint8_t> romfs = fx::build_level3(tree).bytes;

  static JsonObject identity(const std::vector<std::uint8_t>& bytes) {
    return JsonObject{{"bytes", static_cast<unsigned long long>(bytes.size())}, {"sha256", fx::sha256_hex_of(bytes)}};
  }
  JsonObject inputs() const {
    return JsonObject{{"code", identity(code)}, {"exheader", identity(exheader)}, {"romfs", identity(romfs)}};
  }
  // The content-family identity of the inputs, as the fixture computes it from their parts.
  JsonObject family() const {
    fx::SyntheticTitle t;
    t.code = code;
    t.exheader = exheader;
    t.tree = tree;
    t.romfs = romfs;
    return t.family_identity();
  }
  JsonObject recipe(const std::string& id) const {
    return JsonObject{{"id", id},
                      {"title", fx::kServedTitleName},
                      {"region", "EUR"},
                      {"inputs", inputs()},
                      {"process", JsonObject{{"entrypoint", fields.text.address}}}};
  }
};

struct StageOptions {
  bool android = false;
  // The recipe the title is prepared with; the package's catalog is made from `package_recipe`
  // when given, else from this one.
  std::optional<JsonObject> recipe;
  std::optional<JsonObject> package_recipe;
};

// A package, a data root holding the title's inputs and the title prepared from them, and the
// request that activates it with the default places of its target.
class Stage {
 public:
  kelvo_test::TempDir dir;
  StageTitle title;
  JsonObject recipe;
  fx::FixturePackage package;
  kelvo_assets::topscreen::PackConstants constants;
  // The other edition's interface layer: this build's settings unless a test injects others.
  kelvo_assets::mm3d_ui::PrepareSettings interface_layer = kelvo_assets::mm3d_ui::PrepareSettings::compiled();
  fs::path data;
  fs::path prepared;
  inst::PrecompiledInstallRequest request;
  StageServices services;
  CancelToken cancel;
  std::vector<std::pair<std::string, std::string>> progress;
  kelvo_test::ScopedEnv env;

  explicit Stage(const StageOptions& options = {})
      : recipe(options.recipe.value_or(title.recipe("rev-eur"))),
        package(fx::make_fixture_package(
            dir / "pkg", {options.package_recipe.value_or(recipe)},
            {.target = options.android ? std::string(kAndroidTarget)
                                       : std::string(kelvo_catalog::platform::host_row().target),
             .topscreen_resources = true})) {
    // The runtime's own renderer cache, which a new installation adopts, is an empty folder of
    // the test's, never the user's.
    env.set("OSTRELIN_RENDERER_CACHE_DIR", kelvo_base::os::path_to_utf8(core_test::resolved(dir / "shared-cache")));
    constants = {.ui_atlas_sha256 = package.topscreen.ui_atlas_sha256,
                 .link_animations_sha256 = package.topscreen.link_animations_sha256,
                 .hd_font_sha256 = package.topscreen.hd_font_sha256,
                 .attribution = "Test textures",
                 .source_url = "https://example.invalid/stage",
                 .ui_atlas_hd_attribution = "Test HD atlas"};
    request.package_root = core_test::resolved(package.root);
    if (options.android) {
      const fs::path libraries = kelvo_test::fresh_android_library_dir();
      EXPECT_TRUE(kelvo_catalog::precompiled::set_native_library_directory(libraries));
      fs::copy_file(package.root / "lib" / "arm64-v8a" / "libOstrelin.so", libraries / "libOstrelin.so");
      const kelvo_core::install::AndroidTarget target{libraries, core_test::resolved(dir / "profile")};
      data = target.data_root();
      request.plugin_target = target.title_file();
      request.launch_profile_target = target.launch_profile();
      request.android = kelvo_core::publish::AndroidPair{libraries / "libOstrelin.so", target.title_file()};
    } else {
      data = core_test::resolved(dir / "data");
      request.plugin_target = *inst::default_runtime_plugin_path(request.package_root);
      request.launch_profile_target = *inst::default_runtime_launch_profile_path(request.package_root);
    }
    request.data_root = data;
    request.active_title_target = data / "active-title.json";
    request.recipe = JsonValue(recipe);
    prepared = prepare_title();
    request.prepared_title = prepared;
  }

  // The six files an activation replaces, in their order.
  std::array<fs::path, 6> targets() const {
    return {request.plugin_target,
            request.launch_profile_target,
            request.active_title_target,
            prepared / "kelvo-state.json",
            data / "config" / (request.is_android() ? "Ostrelin.android.json" : "Ostrelin.json"),
            data / "config" / "topscreen_ui.json"};
  }

  std::array<std::optional<std::string>, 6> target_contents() const {
    std::array<std::optional<std::string>, 6> out;
    const auto t = targets();
    for (std::size_t i = 0; i < t.size(); ++i)
      if (fs::is_regular_file(t[i])) out[i] = kelvo_test::read_file(t[i]);
    return out;
  }

  kelvo_base::Result<JsonObject> run() {
    return inst::install_precompiled_title_with(
        request, services,
        [this](std::string_view stage, std::string_view message) { progress.emplace_back(stage, message); }, cancel,
        constants, interface_layer);
  }

  bool reported(const std::string& stage, const std::string& message) const {
    for (const auto& [s, m] : progress)
      if (s == stage && m == message) return true;
    return false;
  }

 private:
  // The title prepared from its inputs under "sources" of the data root, as the install road
  // prepares it; a recipe with a content family accepts the inputs by their family.
  fs::path prepare_title() {
    const fs::path sources = data / "sources" / "input-1";
    fs::create_directories(sources);
    kelvo_test::write_file(sources / "code.bin", bytes_text(title.code));
    kelvo_test::write_file(sources / "exheader.bin", bytes_text(title.exheader));
    kelvo_test::write_file(sources / "romfs.bin", bytes_text(title.romfs));
    kelvo_prepare::hash_cache::HashCache cache(data / "titles" / ".hash-cache.json", true);
    const fs::path c = sources / "code.bin", x = sources / "exheader.bin", r = sources / "romfs.bin";
    auto verified = kelvo_prepare::content::verify_sources(
        recipe, kelvo_catalog::family::InputPaths{c, x, r}, cache,
        [](const JsonObject& rec, const kelvo_catalog::family::InputPaths& paths) -> kelvo_base::Status {
          KELVO_TRY(kelvo_catalog::family::verify(rec, paths, "source", CancelToken()));
          return {};
        },
        std::nullopt, CancelToken());
    if (!verified) {
      ADD_FAILURE() << verified.error().message;
      return {};
    }
    auto made =
        kelvo_prepare::content::prepare_content(recipe, *verified, data / "titles", std::nullopt, {}, CancelToken());
    if (!made) {
      ADD_FAILURE() << made.error().message;
      return {};
    }
    return made->directory;
  }
};

}  // namespace stage_fixture_detail

using stage_fixture_detail::Stage;
using stage_fixture_detail::StageOptions;
using stage_fixture_detail::StageTitle;

}  // namespace core_test
