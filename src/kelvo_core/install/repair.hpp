#pragma once
// What a repair, a refresh or an inspection of an installation is asked to look at.
#include <filesystem>
#include <optional>

#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/install/sources.hpp"

namespace kelvo_core::repair {

struct RepairRequest {
  std::filesystem::path package_root;
  std::optional<std::filesystem::path> data_root;
  std::optional<install::AndroidTarget> android;
  // Keep or reset the HUD layout; an inspection reads Standard as "rehash the kept game data".
  publish::HudLayout hud_layout = publish::HudLayout::Keep;
  bool allow_downgrade = false;  // a refresh only
};

}  // namespace kelvo_core::repair
