#pragma once
// A NativeServices standing in for the package's runtime during a publication: it answers the
// product query with a valid ABI-v2 product document and, when asked about a title plugin,
// reports it loaded or not as the test chooses. It records every query together with whether
// the plugin file was there when the runtime was asked to load it. Every other run refuses,
// as a runtime without those tools would.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_native/services.hpp"

namespace core_test {

class PublishServices final : public kelvo_native::services::NativeServices {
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
  bool plugin_loaded = true;
  // The digest the run reports for the runtime file that answered.
  std::string runtime_sha256 = std::string(64, '7');
  mutable std::vector<ProductCall> product_calls;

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
    if (with_plugin) doc.insert_or_assign("private_title_loaded", plugin_loaded);
    return doc;
  }

  Result<Output> product_info(const Path& runtime, const std::optional<Path>& plugin) const override {
    std::error_code ec;
    product_calls.push_back({runtime, plugin, plugin && std::filesystem::is_regular_file(*plugin, ec)});
    Output o;
    o.stdout_text = kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(product_document(plugin.has_value())), {});
    o.program_sha256 = runtime_sha256;
    return o;
  }
  Result<Output> game_language_info(const Path&, const kelvo_native::services::LanguageQuery&) const override {
    return refused();
  }
  Result<Output> prebuild_interior_sun(const kelvo_native::services::InteriorSunRequest&,
                                       const kelvo_base::CancelToken&) const override {
    return refused();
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
  Result<std::int64_t> prepare_device_pipelines(const kelvo_native::services::DeviceJob&, const kelvo_base::CancelToken&,
                                                const kelvo_native::services::ProgressFn&) const override {
    return kelvo_base::fail(kelvo_base::KelvoError::internal("a publication runs no device helper"));
  }

 private:
  static Result<Output> refused() {
    return kelvo_base::fail(kelvo_base::KelvoError::internal("a publication runs only the product query"));
  }
};

}  // namespace core_test
