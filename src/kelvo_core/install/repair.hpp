#pragma once
// What a repair, a refresh or an inspection of an installation is asked to look at, and the
// repair itself: an installed title put back into a playable state without the game input,
// keeping saves and settings.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/install/sources.hpp"

namespace kelvo_native::services {
class NativeServices;  // kelvo_native/services.hpp
}  // namespace kelvo_native::services

namespace kelvo_core::repair {

struct RepairRequest {
  std::filesystem::path package_root;
  std::optional<std::filesystem::path> data_root;
  std::optional<install::AndroidTarget> android;
  // Keep or reset the HUD layout; an inspection reads Standard as "rehash the kept game data".
  publish::HudLayout hud_layout = publish::HudLayout::Keep;
  bool allow_downgrade = false;  // a refresh only
};

// (stage, message) progress reports, as the install pipeline makes them.
using Progress = std::function<void(std::string_view stage, std::string_view message)>;

// Undoes an interrupted activation, then installs the package's precompiled title again over
// the intact prepared title ("in_place"), or, when that title is missing or no longer loads,
// removes the damaged prepared titles and installs afresh from the game data kept from the
// user's ROM ("kept_rom_data"). Holds the game session throughout. The result:
// {"status": "repaired", "recipe", "route", "recovered_activation", "hud_layout",
// "config_changes", "build"}.
kelvo_base::Result<kelvo_base::JsonValue> repair_installation(const RepairRequest& request,
                                                              const kelvo_native::services::NativeServices& services,
                                                              const Progress& progress,
                                                              const kelvo_base::CancelToken& cancel);

// "The game data kept from your ROM is missing": the game input has to be given again.
kelvo_base::KelvoError needs_game_input();

// Removes every prepared title folder ("titles"/<recipe>/<title>) that no longer loads. Names
// beginning with "." (a running install's staging folder among them) and links or junctions
// are passed over at both levels, and a removal never follows a link inside the folder, so
// nothing outside the data root is touched. Checks the cancel token before each title.
kelvo_base::Status remove_damaged_titles(const std::filesystem::path& data_root, const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_core::repair
