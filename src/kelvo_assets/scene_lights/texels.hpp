#pragma once
// Texture data of scene models (the PICA200 texture formats, ETC1 included) turned into colours
// for the light analysis: the colour of a texture's bright opaque texels, and whether a texture
// is a halo (a glow sprite with a bright centre, an even ring and a dark rim). Nothing here
// fails: malformed or unsupported data gives no texels, no colour, or no halo.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvo_assets::scene_lights::texels {

struct Texel {
  std::int64_t red = 0;
  std::int64_t green = 0;
  std::int64_t blue = 0;
  std::int64_t alpha = 0;

  friend bool operator==(const Texel&, const Texel&) = default;
};

// The 16 texels (red, green, blue) of one ETC1 colour block, given as the little-endian reading
// of its 8 bytes; texel i lies in column i / 4 and row i % 4 of the block.
std::array<std::array<std::int64_t, 3>, 16> etc1_texels(std::uint64_t block);

// All texels of the data in storage order (units in data order; within an ETC block, block
// order). An unsupported format or data type gives none; a trailing partial unit is ignored.
std::vector<Texel> texels(std::uint16_t format, std::uint16_t data_type, std::span<const std::uint8_t> data);

// The colour (red, green, blue in 0..1) of the texture's texels with alpha of at least 128, each
// weighted by its brightest channel; none when there is no such texel or all of them are black.
std::optional<std::array<double, 3>> texture_colour(std::uint16_t format, std::uint16_t data_type,
                                                    std::span<const std::uint8_t> data);

// True when the square texture (side 16 to 1024) is a halo.
bool is_halo(std::uint16_t format, std::uint16_t data_type, std::span<const std::uint8_t> data,
             std::uint16_t width, std::uint16_t height);

// The one of eight angular sectors of the halo test in which the point (u, v) lies, from the
// platform's atan2: sector 0 starts at the negative u axis and the sectors go counter-clockwise.
int halo_sector(double u, double v);

}  // namespace kelvo_assets::scene_lights::texels
