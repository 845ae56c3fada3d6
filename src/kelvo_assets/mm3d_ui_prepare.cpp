// Preparation of the other edition's interface layer. This build serves one game: for every
// other code the preparation has nothing to do, and for the other edition's code the layer
// would need the restoration layout that only that edition's tool carries, so it refuses
// before it reads anything.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_catalog/title.hpp"

namespace kelvo_assets::mm3d_ui {

kelvo_base::Result<std::optional<PreparedUi>> prepare(const std::filesystem::path& package_root,
                                                      const std::filesystem::path& data_root,
                                                      const std::filesystem::path& romfs, std::string_view code_sha256,
                                                      std::string_view romfs_sha256, const Report& report,
                                                      const kelvo_base::CancelToken& cancel) {
  return prepare(package_root, data_root, romfs, code_sha256, romfs_sha256, report, cancel,
                 kelvo_catalog::title::builtin_titles().mm3d.code_identities);
}

kelvo_base::Result<std::optional<PreparedUi>> prepare(const std::filesystem::path&, const std::filesystem::path&,
                                                      const std::filesystem::path&, std::string_view code_sha256,
                                                      std::string_view, const Report&,
                                                      const kelvo_base::CancelToken& cancel,
                                                      std::span<const std::string> code_identities) {
  bool other_edition = false;
  for (const std::string& identity : code_identities)
    if (!identity.empty() && identity == code_sha256) other_edition = true;
  if (!other_edition) return std::optional<PreparedUi>();
  KELVO_TRY(cancel.check());
  return kelvo_base::fail(
      kelvo_base::KelvoError::invalid("This Kelvo does not prepare Quillmark; use the Quillmark Kelvo."));
}

}  // namespace kelvo_assets::mm3d_ui
