/*
 * Decides whose textures the texture folders hold: one function follows the active-title record to
 * the prepared content and reads its id, the other compares such an id with the title the
 * inventory names and answers with the reason when they differ.
 */
#include "kelvo_core/data/texture_title.hpp"

#include "kelvo_base/cancel.hpp"
#include "kelvo_core/install/launch_profile.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_prepare/content.hpp"

namespace kelvo_core::backup {

std::optional<std::string> activated_title(const std::filesystem::path& data_root) {
  const auto active = active_title::load_active_title(data_root / "active-title.json");
  if (!active) return std::nullopt;
  auto content = kelvo_prepare::content::load_prepared_content(active->directory, {}, kelvo_base::CancelToken());
  if (!content) return std::nullopt;
  const auto id = publish::prepared_title_id(*content);
  if (!id) return std::nullopt;
  return publish::title_id_text(*id);
}

std::optional<std::string> foreign_textures(const inventory::Inventory& inventory,
                                            const std::optional<std::string>& activated) {
  // Tested before the activated title, so an inventory that names no title passes even when
  // nothing is activated; a named title without an activated one is refused.
  if (inventory.texture_title.empty()) return std::nullopt;
  if (!activated)
    return "the textures of title " + inventory.texture_title + ", and no activated title to tell they are this "
           "installation's";
  if (inventory.texture_title != *activated)
    return "the textures of title " + inventory.texture_title + ", not of the activated title " + *activated;
  return std::nullopt;
}

}  // namespace kelvo_core::backup
