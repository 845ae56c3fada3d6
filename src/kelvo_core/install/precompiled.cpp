#include "kelvo_core/install/precompiled.hpp"

namespace kelvo_core::install {

kelvo_base::Result<kelvo_base::JsonObject> install_precompiled_title(const PrecompiledInstallRequest&,
                                                                     const kelvo_native::services::NativeServices&,
                                                                     const InstallProgress&,
                                                                     const kelvo_base::CancelToken&) {
  return std::unexpected(kelvo_base::KelvoError::invalid("This build cannot activate a prepared title"));
}

}  // namespace kelvo_core::install
