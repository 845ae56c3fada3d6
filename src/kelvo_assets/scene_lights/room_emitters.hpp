#pragma once
// The light emitters of one room file: every CMB model found in it is read, its materials are
// classified by texture, lights are placed over the lit geometry and at bright doorways, and
// nearby lights of one category are merged before the strongest few of each category are kept.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_assets/scene_lights/emitters.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::scene_lights::emitters {

// The catalog records of the room's emitters in output order (categories in the order
// "window-lamp", "magic-glow", "fire-lava", "light-shaft", "lamp", "doorway"); possibly empty.
kelvo_base::Result<kelvo_base::JsonArray> room_emitters(std::span<const std::uint8_t> room_file);

// The emitter with that category, a copy of the texture name as its texture, and the one
// surface as its only surface.
Emitter named(Emitter emitter, std::string_view category, std::string_view texture, std::string surface);

// The lights of one category after merging those that stand closer than the category's merge
// distance (in the fixed pair order, again from the start after each merge) and keeping the
// heaviest; an unknown category is returned unchanged.
kelvo_base::Result<std::vector<Emitter>> merge_lights(std::vector<Emitter> lights, std::string_view category);

// The catalog form: "position" (1 decimal place), "radius", "gain", "colour" (3 places),
// "category", "texture", "surfaces"; a number that is not finite fails.
kelvo_base::Result<kelvo_base::JsonValue> to_value(const Emitter& emitter);

}  // namespace kelvo_assets::scene_lights::emitters
