/*
 * Wraps another set of native services so that the calls given a runtime to question, and the
 * interior sun prebuild, run under a shared hold on the installation's runtime query lock, while
 * the other calls go straight through. The lock is taken anew for each such call, and shared holds
 * coexist, so overlapping runs do not shut each other out.
 */
#include "kelvo_core/installation/runtime_runs.hpp"

#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/session.hpp"

namespace kelvo_core::runtime_runs {

namespace services = kelvo_native::services;
using kelvo_base::ErrorKind;
using kelvo_base::Result;

template <class Call>
auto Announced::announced(Call call) const -> decltype(call()) {
  const std::filesystem::path path = session::runtime_query_lock_path(root_);
  // `held` must stay alive until call() has returned: destroying it closes the handle and drops
  // the lock, and a runtime still running would then look like the game to another run.
  auto held = lock::acquire_shared(path);
  if (!held) {
    // Only a probe takes this lock exclusively, for a moment: another run of the tool looking.
    if (held.error().kind == ErrorKind::Busy)
      return kelvo_base::fail(session::kelvo_running_error(path, kelvo_base::ErrorOperation::PackageVerify));
    return kelvo_base::fail(std::move(held).error());
  }
  // Reached only with the lock held; when taking it failed, the program is never started.
  return call();
}

Result<NativeOutput> Announced::product_info(const Path& runtime, const std::optional<Path>& title_plugin) const {
  return announced([&] { return inner_.product_info(runtime, title_plugin); });
}

Result<NativeOutput> Announced::game_language_info(const Path& runtime, const services::LanguageQuery& query) const {
  return announced([&] { return inner_.game_language_info(runtime, query); });
}

// The token reaches only the inner run; taking the lock does not wait, so there is nothing to
// cancel before it.
Result<NativeOutput> Announced::prebuild_interior_sun(const services::InteriorSunRequest& request,
                                                      const kelvo_base::CancelToken& cancel) const {
  return announced([&] { return inner_.prebuild_interior_sun(request, cancel); });
}

// The shader tools and the device helper are programs of their own, never the runtime.
Result<NativeOutput> Announced::prepare_renderer_passes(const services::RendererPassRequest& request) const {
  return inner_.prepare_renderer_passes(request);
}

Result<NativeOutput> Announced::import_transferable_shaders(const services::TransferableImport& request) const {
  return inner_.import_transferable_shaders(request);
}

Result<NativeOutput> Announced::compile_portable_shaders(const services::PortableCompile& request) const {
  return inner_.compile_portable_shaders(request);
}

Result<std::int64_t> Announced::prepare_device_pipelines(const services::DeviceJob& job,
                                                         const kelvo_base::CancelToken& cancel,
                                                         const services::ProgressFn& progress) const {
  return inner_.prepare_device_pipelines(job, cancel, progress);
}

}  // namespace kelvo_core::runtime_runs
