#pragma once
// Light emitters of a room and their catalog record.
#include <string_view>

namespace kelvo_assets::scene_lights::emitters {

// One of the six categories a light emitter can have: "window-lamp", "magic-glow", "fire-lava",
// "light-shaft", "lamp" and "doorway" (exact text).
bool is_category(std::string_view text);

}  // namespace kelvo_assets::scene_lights::emitters
