#pragma once
// The activation stage: a prepared title whose inputs were verified becomes the active title.
// The package's precompiled title is selected and checked, every derived asset the runtime
// loads is prepared in the data root (reusing what is still valid), the private runtime is
// published and the active-title file written in one journaled activation, then the
// installed-package record is written and the GPU pipelines are prewarmed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/install/publish_runtime.hpp"

namespace kelvo_native::services {
class NativeServices;  // kelvo_native/services.hpp
}  // namespace kelvo_native::services

namespace kelvo_core::install {

using InstallProgress = std::function<void(std::string_view stage, std::string_view message)>;

// The borrowed input of one activation stage.
struct PrecompiledInstallRequest {
  std::filesystem::path prepared_title;
  std::filesystem::path package_root;
  kelvo_base::JsonValue recipe;
  std::filesystem::path data_root;
  std::filesystem::path plugin_target;
  std::filesystem::path launch_profile_target;
  std::filesystem::path active_title_target;
  // An Android installation: the runtime library to query and the Android title file to write
  // (the same path as the plugin target).
  std::optional<publish::AndroidPair> android;
  publish::HudLayout hud_layout = publish::HudLayout::Keep;

  bool is_android() const { return android.has_value(); }
};

// The install result object ("status", "install_model", "objects_compiled", "interior_sun",
// "renderer_shader_preparation", "device_pipeline_preparation", "package", "runtime",
// "active_title").
kelvo_base::Result<kelvo_base::JsonObject> install_precompiled_title(const PrecompiledInstallRequest& request,
                                                                     const kelvo_native::services::NativeServices& services,
                                                                     const InstallProgress& progress,
                                                                     const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_core::install
