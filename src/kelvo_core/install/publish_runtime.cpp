#include "kelvo_core/install/publish_runtime.hpp"

namespace kelvo_core::publish {

namespace {
kelvo_base::KelvoError publication_not_built() {
  return kelvo_base::KelvoError::invalid("This build cannot publish a private runtime");
}
}  // namespace

kelvo_base::Result<kelvo_base::JsonObject> publish_private_runtime(const RuntimePublication&,
                                                                   const kelvo_native::services::NativeServices&,
                                                                   const kelvo_base::CancelToken&) {
  return std::unexpected(publication_not_built());
}

kelvo_base::Status publish_plugin(const std::filesystem::path&, const std::filesystem::path&, std::string_view,
                                  const kelvo_base::CancelToken&) {
  return std::unexpected(publication_not_built());
}

}  // namespace kelvo_core::publish
