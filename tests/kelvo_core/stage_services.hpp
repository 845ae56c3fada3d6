#pragma once
// The native services of an activation stage without native programs. The runtime's product
// query answers a valid playable runtime that loads a title plugin or not, as the test
// chooses; the game-language query answers two languages; the interior-sun prebuild writes a
// one-room manifest (or ends with the exit code the test gives); the shader and device tools,
// which the fixture packages do not ship, refuse as a runtime without them would.
//
// Every request is recorded, each product query with whether the plugin file was there when
// the runtime was asked to load it, and every call by its operation's name in `calls`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_native/services.hpp"
#include "support/runtime_answers.hpp"

namespace core_test {

class StageServices final : public kelvo_native::services::NativeServices {
 public:
  using Output = kelvo_native::services::NativeOutput;
  using Path = kelvo_native::services::Path;
  template <class T>
  using Result = kelvo_base::Result<T>;

  struct ProductCall {
    Path runtime;
    std::optional<Path> plugin;
    bool plugin_present = false;  // the plugin file existed when the runtime was asked
  };

  // The runtime routes its log, crash and save-state folders as the launch profile says.
  bool managed_data_paths = false;
  // The answer to "does the runtime load this plugin".
  bool plugin_loads = true;
  // The digest the run reports for the runtime file that answered; empty: none reported, so
  // the query hashes the file itself.
  std::string runtime_sha256;
  // The prebuild's exit code and error output; a failing run writes no manifest.
  std::int64_t sun_exit_code = 0;
  std::string sun_stderr;

  mutable std::vector<ProductCall> product_calls;
  mutable std::vector<kelvo_native::services::InteriorSunRequest> sun_calls;
  // Every operation asked, in order: "product_info", "product_info+plugin",
  // "game_language_info", "prebuild_interior_sun", "prepare_renderer_passes",
  // "import_transferable_shaders", "compile_portable_shaders", "prepare_device_pipelines".
  mutable std::vector<std::string> calls;

  // The document the runtime publishes about itself.
  kelvo_base::JsonObject product_document(bool with_plugin) const {
    kelvo_base::JsonObject capabilities{{"nri", true}, {"f1", true}, {"topscreen", true}};
    if (managed_data_paths) capabilities.insert_or_assign("managed_data_paths", true);
    kelvo_base::JsonObject doc{
        {"format", "ostrelin_product_info_v1"},
        {"runtime", "dir3o_native_game"},
        {"whole_aot_plugin_abi", 2},
        {"capabilities", std::move(capabilities)},
        {"titles", kelvo_base::JsonArray{"dir3o", "mm3d"}},
        {"default_config",
         kelvo_base::JsonObject{
             {"Graphics", kelvo_base::JsonObject{{"Preset", "Enhanced"},
                                                 {"FrameRate", kelvo_base::JsonObject{{"Mode", "Interpolatedx2"}}}}},
             {"Audio", kelvo_base::JsonObject{{"Volume", 0.8}}}}},
    };
    if (with_plugin) doc.insert_or_assign("private_title_loaded", plugin_loads);
    return doc;
  }

  Result<Output> product_info(const Path& runtime, const std::optional<Path>& plugin) const override {
    std::error_code ec;
    calls.emplace_back(plugin ? "product_info+plugin" : "product_info");
    product_calls.push_back({runtime, plugin, plugin && std::filesystem::is_regular_file(*plugin, ec)});
    Output out;
    out.stdout_text = kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(product_document(plugin.has_value())), {});
    if (!runtime_sha256.empty()) out.program_sha256 = runtime_sha256;
    return out;
  }

  Result<Output> game_language_info(const Path&, const kelvo_native::services::LanguageQuery&) const override {
    calls.emplace_back("game_language_info");
    Output out;
    out.stdout_text = kelvo_test::kRuntimeGameLanguages;
    return out;
  }

  Result<Output> prebuild_interior_sun(const kelvo_native::services::InteriorSunRequest& request,
                                       const kelvo_base::CancelToken&) const override {
    calls.emplace_back("prebuild_interior_sun");
    sun_calls.push_back(request);
    Output out;
    out.returncode = sun_exit_code;
    out.stderr_text = sun_stderr;
    if (sun_exit_code != 0) return out;
    const kelvo_base::JsonObject manifest{
        {"format", "ostrelin_interior_sun_v1"},
        {"criterion_version", 3},
        {"game_booted", false},
        {"cache_directory", kelvo_base::os::path_to_utf8(request.renderer_cache_directory)},
        {"rooms", 1},
        {"entries", kelvo_base::JsonArray{kelvo_base::JsonValue(
                        kelvo_base::JsonObject{{"status", "fallback"}, {"reason", "no sun in this room"}})}},
        {"precomputed", 0},
        {"fallback", 1}};
    auto written = kelvo_base::fsutil::atomic_write_json(request.manifest, kelvo_base::JsonValue(manifest));
    if (!written) return kelvo_base::fail(std::move(written).error());
    return out;
  }

  Result<Output> prepare_renderer_passes(const kelvo_native::services::RendererPassRequest&) const override {
    return refused("prepare_renderer_passes");
  }
  Result<Output> import_transferable_shaders(const kelvo_native::services::TransferableImport&) const override {
    return refused("import_transferable_shaders");
  }
  Result<Output> compile_portable_shaders(const kelvo_native::services::PortableCompile&) const override {
    return refused("compile_portable_shaders");
  }
  Result<std::int64_t> prepare_device_pipelines(const kelvo_native::services::DeviceJob&,
                                                const kelvo_base::CancelToken&,
                                                const kelvo_native::services::ProgressFn&) const override {
    calls.emplace_back("prepare_device_pipelines");
    return kelvo_base::fail(kelvo_base::KelvoError::internal("the fixture package ships no device helper"));
  }

 private:
  Result<Output> refused(const char* operation) const {
    calls.emplace_back(operation);
    return kelvo_base::fail(kelvo_base::KelvoError::internal("the fixture package ships no such tool"));
  }
};

}  // namespace core_test
