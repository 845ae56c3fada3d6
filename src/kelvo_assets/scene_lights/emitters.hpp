#pragma once
// Light emitters of a room and their catalog record: the category vocabulary, the sorting of
// texture names into light categories, and the placement of lights over lit geometry.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_assets::scene_lights::emitters {

// One of the six categories a light emitter can have: "window-lamp", "magic-glow", "fire-lava",
// "light-shaft", "lamp" and "doorway" (exact text).
bool is_category(std::string_view text);

// The light category of a material from its texture's name, its additive flag and whether its
// texture is a halo: "lamp", "window-lamp", "magic-glow", "light-shaft" or "fire-lava" (a view of
// a fixed text, not of the name), or none when the material gives no light by its name.
std::optional<std::string_view> category(std::string_view texture_name, bool additive, bool halo);

// True when some "fir" in the name is immediately followed by an ASCII digit.
bool has_fir_digit(std::string_view name);

// True when the (lower-cased) name is one of the fire overlay textures by its pattern, also when
// it ends with one line feed.
bool is_fire_overlay(std::string_view name);

}  // namespace kelvo_assets::scene_lights::emitters
