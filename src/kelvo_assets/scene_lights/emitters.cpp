/*
 * Decides from a texture's name and two flags whether a material gives light, and in which
 * category. category() is a chain of tests in which the first match wins, so the order of its
 * lines is part of the rule. The halo and exact-name tests come first; the word lists are then
 * searched in a lowercased copy of the name. The other functions are plain text tests, and nothing
 * here keeps state.
 */
#include "kelvo_assets/scene_lights/emitters.hpp"

#include <algorithm>
#include <array>

#include "kelvo_base/unicode_case.hpp"

namespace kelvo_assets::scene_lights::emitters {

namespace {

// In the order the catalog lists the categories.
constexpr std::array<std::string_view, 6> kEmitterCategories = {"window-lamp", "magic-glow", "fire-lava",
                                                                 "light-shaft", "lamp",       "doorway"};

// category() returns these views directly. They point at string literals, so the result stays
// valid after the lowercased copy of the name is gone.
constexpr std::string_view kCategoryLamp = "lamp";
constexpr std::string_view kCategoryWindowLamp = "window-lamp";
constexpr std::string_view kCategoryMagicGlow = "magic-glow";
constexpr std::string_view kCategoryLightShaft = "light-shaft";
constexpr std::string_view kCategoryFireLava = "fire-lava";

// Lamps known by their exact texture name (letter case counts).
constexpr std::array<std::string_view, 7> kLampTextureNames = {
    "rm_ten_obj_02",   "kok_rm_obj_04",   "tar_rm_kana_01",  "shop_any_lant_0",
    "rm_shat_torc_01", "shop_bomchu_bin", "turi_rantan_lig"};

// Candles, torches and decals that look like light sources by name but are lit by the game's own
// effects; they give no light of their own.
constexpr std::array<std::string_view, 3> kUnlitBeforePrefix = {"doughnut", "kja_", "mir_decal"};
constexpr std::array<std::string_view, 7> kUnlitAfterPrefix = {"shokudai", "shoku_", "syoku",  "torch",
                                                               "taimatsu", "rousoku", "candle"};
constexpr std::array<std::string_view, 4> kWindowLampWords = {"mado", "window", "lamp", "neon"};
constexpr std::array<std::string_view, 3> kMagicGlowWords = {"mark_lt", "mark_tam", "maho_star"};
constexpr std::array<std::string_view, 2> kLightShaftWords = {"hikari", "light"};
// A bare "fir" is not in this list: has_fir_digit catches names such as "fir01", so that a word
// like "first" does not count as fire.
constexpr std::array<std::string_view, 7> kFireLavaWords = {"fire", "mgm", "yougan", "magma",
                                                            "lava", "hinoko", "hono"};

template <std::size_t N>
bool contains_any_word(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One fire overlay pattern against a whole text without line feeds: prefix, a middle part
// (any characters, or one or more digits), suffix.
bool overlay_pattern_matches(std::string_view text, std::string_view prefix, std::string_view suffix,
                             bool digits_between) {
  // The length test keeps prefix and suffix from sharing characters and reserves one place for a
  // digit. "gc_kabe_t" has 9 characters where 8 + 1 + 1 are needed, so it fails; "dg_dod_t" has
  // exactly 7 + 1 and passes with an empty middle.
  if (text.size() < prefix.size() + suffix.size() + (digits_between ? 1 : 0)) return false;
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return false;
  if (!digits_between) return true;
  return all_ascii_digits(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
}

bool overlay_matches_whole(std::string_view text) {
  if (text.size() < 8 || text.find('\n') != std::string_view::npos) return false;
  return overlay_pattern_matches(text, "dg05_", "_al", false) ||
         overlay_pattern_matches(text, "dg_dod_", "t", false) ||
         overlay_pattern_matches(text, "dg_g_kabe_", "_t", false) ||
         overlay_pattern_matches(text, "gc_kabe_", "t", true) ||
         overlay_pattern_matches(text, "gcp_kabe_", "_t", true);
}

}  // namespace

bool is_category(std::string_view text) {
  return std::find(kEmitterCategories.begin(), kEmitterCategories.end(), text) != kEmitterCategories.end();
}

bool has_fir_digit(std::string_view name) {
  // "fir" is ASCII, so every occurrence starts a character, and a digit after it is one byte.
  for (std::size_t at = name.find("fir"); at != std::string_view::npos; at = name.find("fir", at + 1)) {
    if (at + 3 < name.size() && name[at + 3] >= '0' && name[at + 3] <= '9') return true;
  }
  return false;
}

bool is_fire_overlay(std::string_view name) {
  if (overlay_matches_whole(name)) return true;
  // Only one line feed is dropped; a name ending in two still holds one and is refused by
  // overlay_matches_whole.
  return name.ends_with('\n') && overlay_matches_whole(name.substr(0, name.size() - 1));
}

std::optional<std::string_view> category(std::string_view texture_name, bool additive, bool halo) {
  // Comes before the unlit words, so an additive halo is a lamp even when its name contains
  // "candle".
  if (additive && halo) return kCategoryLamp;
  if (std::find(kLampTextureNames.begin(), kLampTextureNames.end(), texture_name) != kLampTextureNames.end())
    return kCategoryLamp;
  const std::string lowered = kelvo_base::unicode::lowercase(texture_name);
  const std::string_view name = lowered;
  // Has to precede the word lists: "candle_light" contains "light" but must give nothing. "ido_"
  // counts only at the start, so "kido_lamp" goes on to the next test.
  if (contains_any_word(name, kUnlitBeforePrefix) || name.starts_with("ido_") ||
      contains_any_word(name, kUnlitAfterPrefix))
    return std::nullopt;
  // A name containing "lamp" lands here and not in the "lamp" category, which only the halo and
  // exact-name tests above can give.
  if (contains_any_word(name, kWindowLampWords)) return kCategoryWindowLamp;
  if (contains_any_word(name, kMagicGlowWords)) return kCategoryMagicGlow;
  if (contains_any_word(name, kLightShaftWords)) return kCategoryLightShaft;
  if (contains_any_word(name, kFireLavaWords) || has_fir_digit(name)) return kCategoryFireLava;
  // The overlay patterns count only with the additive flag; the word tests above ignore it.
  if (additive && is_fire_overlay(name)) return kCategoryFireLava;
  return std::nullopt;
}

}  // namespace kelvo_assets::scene_lights::emitters
