#include "kelvo_assets/scene_lights/emitters.hpp"

#include <algorithm>
#include <array>

namespace kelvo_assets::scene_lights::emitters {

namespace {

// In the order the catalog lists the categories.
constexpr std::array<std::string_view, 6> kEmitterCategories = {"window-lamp", "magic-glow", "fire-lava",
                                                                 "light-shaft", "lamp",       "doorway"};

}  // namespace

bool is_category(std::string_view text) {
  return std::find(kEmitterCategories.begin(), kEmitterCategories.end(), text) != kEmitterCategories.end();
}

}  // namespace kelvo_assets::scene_lights::emitters
