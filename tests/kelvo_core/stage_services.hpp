#pragma once
// The native services of an activation stage without native programs: the runtime's product
// query answers a valid playable runtime that loads any title plugin, the interior-sun prebuild
// writes a one-room manifest (or ends with the exit code the test gives), and the shader and
// device tools, which the fixture packages do not ship, refuse. Every request is recorded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_native/services.hpp"

namespace core_test {

class StageServices final : public kelvo_native::services::NativeServices {
 public:
  using Output = kelvo_native::services::NativeOutput;
  using Path = kelvo_native::services::Path;
  template <class T>
  using Result = kelvo_base::Result<T>;

  // Whether the runtime reports a title plugin loaded.
  bool plugin_loads = true;
  // The prebuild's exit code and error output; a failing run writes no manifest.
  std::int64_t sun_exit_code = 0;
  std::string sun_stderr;

  mutable std::vector<std::pair<Path, std::optional<Path>>> product_calls;
  mutable std::vector<kelvo_native::services::InteriorSunRequest> sun_calls;

  static std::string product_document(bool plugin_loaded) {
    std::string text =
        R"({"format": "ostrelin_product_info_v1", "runtime": "dir3o_native_game", "whole_aot_plugin_abi": 2, )"
        R"("capabilities": {"nri": true, "f1": true, "topscreen": true}, "titles": ["dir3o"], )"
        R"("default_config": {"Graphics": {"Preset": "Enhanced", "FrameRate": {"Mode": "Interpolatedx2"}}}, )"
        R"("build": "stage-test")";
    text += plugin_loaded ? R"(, "private_title_loaded": true)" : R"(, "private_title_loaded": false)";
    return text + "}";
  }

  Result<Output> product_info(const Path& runtime, const std::optional<Path>& plugin) const override {
    product_calls.emplace_back(runtime, plugin);
    Output out;
    out.stdout_text = product_document(plugin.has_value() && plugin_loads);
    return out;
  }

  Result<Output> game_language_info(const Path&, const kelvo_native::services::LanguageQuery&) const override {
    return refused();
  }

  Result<Output> prebuild_interior_sun(const kelvo_native::services::InteriorSunRequest& request,
                                       const kelvo_base::CancelToken&) const override {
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
    return refused();
  }
  Result<Output> import_transferable_shaders(const kelvo_native::services::TransferableImport&) const override {
    return refused();
  }
  Result<Output> compile_portable_shaders(const kelvo_native::services::PortableCompile&) const override {
    return refused();
  }
  Result<std::int64_t> prepare_device_pipelines(const kelvo_native::services::DeviceJob&,
                                                const kelvo_base::CancelToken&,
                                                const kelvo_native::services::ProgressFn&) const override {
    return kelvo_base::fail(kelvo_base::KelvoError::internal("the fixture package ships no device helper"));
  }

 private:
  static Result<Output> refused() {
    return kelvo_base::fail(kelvo_base::KelvoError::internal("the fixture package ships no such tool"));
  }
};

}  // namespace core_test
