#pragma once
// The tool's own runs of an installation's programs, announced: while one of them runs, the tool
// holds the runtime query lock of the installation shared (session::runtime_query_lock_path). A
// runtime the tool started to ask it something holds the runtime's file as the game does; any
// other run that finds it holding the file then tells it from the game by that lock.
#include <filesystem>

#include "kelvo_native/services.hpp"

namespace kelvo_core::runtime_runs {

using kelvo_native::services::NativeOutput;
using kelvo_native::services::NativeServices;
using kelvo_native::services::Path;

// The same services, each run holding the lock of the installation whose activation root is
// given. A lock that another run of the tool is probing at that moment refuses the run with the
// tool's busy error; `inner` must outlive this object.
class Announced final : public NativeServices {
 public:
  Announced(const NativeServices& inner, std::filesystem::path activation_root)
      : inner_(inner), root_(std::move(activation_root)) {}

  kelvo_base::Result<NativeOutput> product_info(const Path& runtime,
                                                const std::optional<Path>& title_plugin) const override;
  kelvo_base::Result<NativeOutput> game_language_info(const Path& runtime,
                                                      const kelvo_native::services::LanguageQuery& query) const override;
  kelvo_base::Result<NativeOutput> prebuild_interior_sun(const kelvo_native::services::InteriorSunRequest& request,
                                                         const kelvo_base::CancelToken& cancel) const override;
  kelvo_base::Result<NativeOutput> prepare_renderer_passes(
      const kelvo_native::services::RendererPassRequest& request) const override;
  kelvo_base::Result<NativeOutput> import_transferable_shaders(
      const kelvo_native::services::TransferableImport& request) const override;
  kelvo_base::Result<NativeOutput> compile_portable_shaders(
      const kelvo_native::services::PortableCompile& request) const override;
  kelvo_base::Result<std::int64_t> prepare_device_pipelines(const kelvo_native::services::DeviceJob& job,
                                                            const kelvo_base::CancelToken& cancel,
                                                            const kelvo_native::services::ProgressFn& progress) const override;

 private:
  template <class Call>
  auto announced(Call call) const -> decltype(call());

  const NativeServices& inner_;
  std::filesystem::path root_;
};

}  // namespace kelvo_core::runtime_runs
