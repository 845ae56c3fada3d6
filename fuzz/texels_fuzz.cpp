// libFuzzer target: any bytes as texture data of a scene model. The first six bytes choose the
// format (one of the fourteen codes around the supported ones), the data type and the side of
// the texture; the rest is the texel data. Decoding must never crash or read outside the data,
// must give exactly one texel per whole unit's worth, every channel within 0..255, a colour
// within 0..1 that agrees with the texels, and a halo answer only for square textures of side 16
// to 1024.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelvo_assets/scene_lights/texels.hpp"

namespace {

namespace tx = kelvo_assets::scene_lights::texels;

constexpr std::array<std::uint16_t, 10> kFormats = {0x6752, 0x6753, 0x6754, 0x6756, 0x6757,
                                                    0x6758, 0x675A, 0x675B, 0x675C, 0x0000};
constexpr std::array<std::uint16_t, 9> kTypes = {0x1401, 0x8033, 0x8034, 0x8363, 0x6761,
                                                 0x6760, 0x1400, 0x0000, 0xFFFF};

// Units per whole data length, and texels per unit, from the format's own table.
std::size_t expected_texels(std::uint16_t format, std::uint16_t type, std::size_t size) {
  switch (format) {
    case 0x6752:
      if (type == 0x1401) return size / 4;
      if (type == 0x8033 || type == 0x8034) return size / 2;
      return 0;
    case 0x6754:
      if (type == 0x1401) return size / 3;
      if (type == 0x8363) return size / 2;
      return 0;
    case 0x6756:
    case 0x6757:
      if (type == 0x1401) return size;
      if (type == 0x6761) return size * 2;
      return 0;
    case 0x6758:
      if (type == 0x1401) return size / 2;
      if (type == 0x6760) return size;
      return 0;
    case 0x675A: return size / 8 * 16;
    case 0x675B: return size / 16 * 16;
    default: return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint16_t format = kFormats[data[0] % kFormats.size()];
  const std::uint16_t type = kTypes[data[1] % kTypes.size()];
  std::uint16_t width = static_cast<std::uint16_t>(data[2] | data[3] << 8);
  std::uint16_t height = static_cast<std::uint16_t>(data[4] | data[5] << 8);
  // Mostly small sides, so that the halo grid stays quick; now and then any side at all.
  if ((data[0] & 0xF0) != 0xF0) {
    width = static_cast<std::uint16_t>(width % 72);
    height = (data[1] & 0x80) != 0 ? width : static_cast<std::uint16_t>(height % 72);
  }
  const std::span<const std::uint8_t> bytes(data + 6, size - 6);

  const auto texels = tx::texels(format, type, bytes);
  if (texels.size() != expected_texels(format, type, bytes.size())) std::abort();
  double weights = 0.0;
  for (const auto& t : texels) {
    for (std::int64_t c : {t.red, t.green, t.blue, t.alpha}) {
      if (c < 0 || c > 255) std::abort();
    }
    if (t.alpha >= 128) weights += static_cast<double>(std::max({t.red, t.green, t.blue}));
  }

  const auto colour = tx::texture_colour(format, type, bytes);
  if (colour.has_value() != (weights > 0.0)) std::abort();
  if (colour) {
    for (double c : *colour) {
      if (!(c >= 0.0 && c <= 1.0 + 1e-12)) std::abort();
    }
  }

  const bool halo = tx::is_halo(format, type, bytes, width, height);
  if (halo && (width != height || width < 16 || width > 1024)) std::abort();
  if (halo && texels.empty()) std::abort();
  return 0;
}
