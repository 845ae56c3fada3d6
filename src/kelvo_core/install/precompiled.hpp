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
#include "kelvo_assets/interior_sun.hpp"
#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/install/publish_runtime.hpp"

namespace kelvo_native::services {
class NativeServices;  // kelvo_native/services.hpp
}  // namespace kelvo_native::services

namespace kelvo_assets::topscreen {
struct PackConstants;  // kelvo_assets/topscreen.hpp
}  // namespace kelvo_assets::topscreen

namespace kelvo_assets::mm3d_ui {
struct PrepareSettings;  // kelvo_assets/mm3d_ui.hpp
}  // namespace kelvo_assets::mm3d_ui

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

// The package's runtime as the interior-sun preparation uses it: the runtime file is proved
// against the catalog's record (size and SHA-256) on first use, once per bridge, and every
// prebuild runs that checked file. Lives for one activation stage.
class InteriorSunBridge final : public kelvo_assets::interior_sun::InteriorSunService {
 public:
  InteriorSunBridge(kelvo_base::JsonObject runtime_record, const kelvo_native::services::NativeServices& services,
                    std::filesystem::path package_root);

  // The checked runtime executable; a failed check is returned and checked again next time.
  kelvo_base::Result<std::filesystem::path> runtime();
  // The catalog's digest of the runtime, given only once the file on disk matched it.
  kelvo_base::Result<std::string> runtime_sha256() override;
  // Runs the checked runtime's prebuild in the package root. The status is 0 for exit code 0;
  // any other exit code is limited to -2147483648 .. -1 (so a positive code becomes -1).
  kelvo_base::Result<kelvo_assets::interior_sun::PrebuildOutput> prebuild(
      const kelvo_assets::interior_sun::PrebuildCommand& command, const kelvo_base::CancelToken& cancel) override;

 private:
  kelvo_base::JsonObject runtime_record_;
  const kelvo_native::services::NativeServices& services_;
  std::filesystem::path package_root_;
  std::filesystem::path runtime_path_;  // empty until checked
};

// The install result object ("status", "install_model", "objects_compiled", "interior_sun",
// "renderer_shader_preparation", "device_pipeline_preparation", "package", "runtime",
// "active_title").
kelvo_base::Result<kelvo_base::JsonObject> install_precompiled_title(const PrecompiledInstallRequest& request,
                                                                     const kelvo_native::services::NativeServices& services,
                                                                     const InstallProgress& progress,
                                                                     const kelvo_base::CancelToken& cancel);
// The same with the single-screen pack's resource digests and credits given, instead of the
// ones this build was configured with.
kelvo_base::Result<kelvo_base::JsonObject> install_precompiled_title_with(
    const PrecompiledInstallRequest& request, const kelvo_native::services::NativeServices& services,
    const InstallProgress& progress, const kelvo_base::CancelToken& cancel,
    const kelvo_assets::topscreen::PackConstants& topscreen);
// The same with the other edition's interface layer settings given too.
kelvo_base::Result<kelvo_base::JsonObject> install_precompiled_title_with(
    const PrecompiledInstallRequest& request, const kelvo_native::services::NativeServices& services,
    const InstallProgress& progress, const kelvo_base::CancelToken& cancel,
    const kelvo_assets::topscreen::PackConstants& topscreen, const kelvo_assets::mm3d_ui::PrepareSettings& interface_layer);

}  // namespace kelvo_core::install
