#include "kelvo_mods/ui_pack.hpp"

namespace kelvo_mods::ui_pack {

namespace {
kelvo_base::KelvoError ui_pack_not_built() {
  return kelvo_base::KelvoError::invalid("The HD interface pack cannot be prepared by this build");
}
}  // namespace

kelvo_base::Result<archive::StoredState> pack_status(const std::filesystem::path&, const std::filesystem::path&,
                                                     const std::optional<archive::ArchiveContract>&,
                                                     const catalog::UiTexturePack&, const kelvo_base::CancelToken&) {
  return std::unexpected(ui_pack_not_built());
}

kelvo_base::Result<std::optional<std::filesystem::path>> prepare_ui_texture_pack(
    const std::filesystem::path&, const std::filesystem::path&, const kelvo_base::JsonValue&,
    const catalog::UiTexturePack&, const Progress&, const kelvo_base::CancelToken&) {
  return std::unexpected(ui_pack_not_built());
}

std::optional<std::filesystem::path> ui_atlas_hd(const std::optional<std::filesystem::path>&) { return std::nullopt; }

}  // namespace kelvo_mods::ui_pack
