#include "kelvo_assets/scene_lights/texels.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kelvo_assets/le_fields.hpp"
#include "kelvo_assets/pymath.hpp"

namespace kelvo_assets::scene_lights::texels {

namespace {

constexpr std::uint16_t kFormatRgba = 0x6752;
constexpr std::uint16_t kFormatRgb = 0x6754;
constexpr std::uint16_t kFormatAlpha = 0x6756;
constexpr std::uint16_t kFormatLuminance = 0x6757;
constexpr std::uint16_t kFormatLuminanceAlpha = 0x6758;
constexpr std::uint16_t kFormatEtc1 = 0x675A;
constexpr std::uint16_t kFormatEtc1A4 = 0x675B;

constexpr std::uint16_t kTypeByte = 0x1401;
constexpr std::uint16_t kTypeShort4444 = 0x8033;
constexpr std::uint16_t kTypeShort5551 = 0x8034;
constexpr std::uint16_t kTypeShort565 = 0x8363;
constexpr std::uint16_t kTypeNibble = 0x6761;
constexpr std::uint16_t kTypeByteNibbles = 0x6760;

// ETC1 intensity modifiers per table: (small, large).
constexpr std::array<std::array<std::int64_t, 2>, 8> kEtc1Modifiers = {
    {{2, 8}, {5, 17}, {9, 29}, {13, 42}, {18, 60}, {24, 80}, {33, 106}, {47, 183}}};

enum class Layout {
  none,
  rgba8,
  rgba4,
  rgba5551,
  rgb8,
  rgb565,
  a8,
  a4,
  l8,
  l4,
  la8,
  la4,
  etc1,
  etc1a4,
};

Layout texel_layout(std::uint16_t format, std::uint16_t data_type) {
  switch (format) {
    case kFormatRgba:
      if (data_type == kTypeByte) return Layout::rgba8;
      if (data_type == kTypeShort4444) return Layout::rgba4;
      if (data_type == kTypeShort5551) return Layout::rgba5551;
      return Layout::none;
    case kFormatRgb:
      if (data_type == kTypeByte) return Layout::rgb8;
      if (data_type == kTypeShort565) return Layout::rgb565;
      return Layout::none;
    case kFormatAlpha:
      if (data_type == kTypeByte) return Layout::a8;
      if (data_type == kTypeNibble) return Layout::a4;
      return Layout::none;
    case kFormatLuminance:
      if (data_type == kTypeByte) return Layout::l8;
      if (data_type == kTypeNibble) return Layout::l4;
      return Layout::none;
    case kFormatLuminanceAlpha:
      if (data_type == kTypeByte) return Layout::la8;
      if (data_type == kTypeByteNibbles) return Layout::la4;
      return Layout::none;
    case kFormatEtc1: return Layout::etc1;
    case kFormatEtc1A4: return Layout::etc1a4;
    default: return Layout::none;
  }
}

std::size_t unit_bytes(Layout layout) {
  switch (layout) {
    case Layout::rgba8: return 4;
    case Layout::rgb8: return 3;
    case Layout::rgba4:
    case Layout::rgba5551:
    case Layout::rgb565:
    case Layout::la8: return 2;
    case Layout::etc1: return 8;
    case Layout::etc1a4: return 16;
    case Layout::none: return 0;
    default: return 1;
  }
}

std::size_t unit_texels(Layout layout) {
  switch (layout) {
    case Layout::a4:
    case Layout::l4: return 2;
    case Layout::etc1:
    case Layout::etc1a4: return 16;
    default: return 1;
  }
}

// Widening to 8 bits by integer division (765 / 31 is 24, where rounding would give 25).
std::int64_t widen5(std::uint32_t v) { return static_cast<std::int64_t>(v * 255 / 31); }
std::int64_t widen6(std::uint32_t v) { return static_cast<std::int64_t>(v * 255 / 63); }

Texel grey(std::int64_t luminance, std::int64_t alpha) { return Texel{luminance, luminance, luminance, alpha}; }

// Calls out(texel) for the texels of one unit, in storage order.
template <typename Out>
void decode_unit(Layout layout, const std::uint8_t* p, Out&& out) {
  switch (layout) {
    case Layout::rgba8: out(Texel{p[3], p[2], p[1], p[0]}); break;
    case Layout::rgba4: {
      const std::uint32_t v = le16(p);
      out(Texel{((v >> 12) & 15) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17});
      break;
    }
    case Layout::rgba5551: {
      const std::uint32_t v = le16(p);
      out(Texel{widen5((v >> 11) & 31), widen5((v >> 6) & 31), widen5((v >> 1) & 31), (v & 1) != 0 ? 255 : 0});
      break;
    }
    case Layout::rgb8: out(Texel{p[2], p[1], p[0], 255}); break;
    case Layout::rgb565: {
      const std::uint32_t v = le16(p);
      out(Texel{widen5((v >> 11) & 31), widen6((v >> 5) & 63), widen5(v & 31), 255});
      break;
    }
    case Layout::a8: out(Texel{255, 255, 255, p[0]}); break;
    case Layout::a4:
      out(Texel{255, 255, 255, (p[0] & 15) * 17});
      out(Texel{255, 255, 255, (p[0] >> 4) * 17});
      break;
    case Layout::l8: out(grey(p[0], 255)); break;
    case Layout::l4:
      out(grey((p[0] & 15) * 17, 255));
      out(grey((p[0] >> 4) * 17, 255));
      break;
    case Layout::la8: out(grey(p[1], p[0])); break;
    case Layout::la4: out(grey((p[0] >> 4) * 17, (p[0] & 15) * 17)); break;
    case Layout::etc1:
    case Layout::etc1a4: {
      std::uint64_t alpha_word = 0;
      if (layout == Layout::etc1a4) {
        alpha_word = le64(p);
        p += 8;
      }
      const auto colours = etc1_texels(le64(p));
      for (std::size_t i = 0; i < 16; ++i) {
        const std::int64_t alpha =
            layout == Layout::etc1a4 ? static_cast<std::int64_t>((alpha_word >> (4 * i)) & 15) * 17 : 255;
        out(Texel{colours[i][0], colours[i][1], colours[i][2], alpha});
      }
      break;
    }
    case Layout::none: break;
  }
}

// Calls out(texel) for every texel of the first `max_units` whole units of the data.
template <typename Out>
void decode_texels(Layout layout, std::span<const std::uint8_t> data, std::size_t max_units, Out&& out) {
  const std::size_t size = unit_bytes(layout);
  if (size == 0) return;
  const std::size_t units = std::min(data.size() / size, max_units);
  for (std::size_t u = 0; u < units; ++u) decode_unit(layout, data.data() + u * size, out);
}

// Compensated mean of a list built up value by value; an empty list has mean 0.
class HaloMean {
 public:
  void add(double x) {
    sum_.add(x);
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  double mean() const { return count_ == 0 ? 0.0 : sum_.result() / static_cast<double>(count_); }

 private:
  pymath::CompensatedSum sum_;
  std::size_t count_ = 0;
};

// One grid cell of the halo test: the brightest channel and the alpha of its texel.
struct HaloCell {
  std::uint8_t brightest = 0;
  std::uint8_t alpha = 0;
};

std::uint8_t channel_byte(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }

// v / 255.0 for every channel value v.
const std::array<double, 256>& channel_fractions() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = static_cast<double>(v) / 255.0;
    return t;
  }();
  return table;
}

// Where a texel of the halo grid falls: its ring (0 to 4) in the low bits, kHaloAnnulus when it
// lies in the annulus of the sectors, and then its sector from bit kHaloSectorShift on.
constexpr std::uint8_t kHaloRingBits = 7;
constexpr std::uint8_t kHaloAnnulus = 8;
constexpr unsigned kHaloSectorShift = 4;

// The largest side whose places are kept for the next texture of that side (64 KiB each).
constexpr std::size_t kHaloCachedSide = 256;

void compute_halo_places(std::size_t side, std::vector<std::uint8_t>& places) {
  const double m = static_cast<double>(side - 1) * 0.5;
  const double h = static_cast<double>(side) * 0.5;
  const auto coordinate = [&](std::size_t i) { return (static_cast<double>(i) - m) / h; };
  places.assign(side * side, 0);
  // The distance from the centre depends on |u| and |v| alone, and column side - 1 - x has
  // exactly the negated u of column x (x - m is exact): one quadrant's distances serve all four.
  const std::size_t half = (side + 1) / 2;
  for (std::size_t y = 0; y < half; ++y) {
    for (std::size_t x = 0; x < half; ++x) {
      const double r = pymath::norm({coordinate(x), coordinate(y)});
      // The integer part of r * 4, capped at 4 (r is never negative or NaN here).
      const double ring_position = r * 4.0;
      std::uint8_t ring = 0;
      if (ring_position > 0.0) ring = ring_position >= 4.0 ? 4 : static_cast<std::uint8_t>(ring_position);
      const bool annulus = r >= 0.2 && r <= 0.6;
      for (const std::size_t py : {y, side - 1 - y}) {
        for (const std::size_t px : {x, side - 1 - x}) {
          std::uint8_t place = ring;
          // The sector comes from the signed coordinates, so each mirror image has its own.
          if (annulus)
            place |= static_cast<std::uint8_t>(kHaloAnnulus | halo_sector(coordinate(px), coordinate(py))
                                                                  << kHaloSectorShift);
          places[py * side + px] = place;
        }
      }
    }
  }
}

// The places of every texel of a grid of that side, row by row. A function of the side alone,
// and halo textures come in a few sides: the places of the last few small sides are kept per
// thread; those of a larger side are made in `scratch`.
const std::vector<std::uint8_t>& halo_places(std::size_t side, std::vector<std::uint8_t>& scratch) {
  if (side > kHaloCachedSide) {
    compute_halo_places(side, scratch);
    return scratch;
  }
  struct Kept {
    std::size_t side = 0;
    std::vector<std::uint8_t> places;
  };
  thread_local std::array<Kept, 4> kept;
  thread_local std::size_t next = 0;
  for (const Kept& k : kept)
    if (k.side == side) return k.places;
  Kept& slot = kept[next];
  next = (next + 1) % kept.size();
  slot.side = 0;  // until its places are complete
  compute_halo_places(side, slot.places);
  slot.side = side;
  return slot.places;
}

}  // namespace

std::array<std::array<std::int64_t, 3>, 16> etc1_texels(std::uint64_t w) {
  const bool differential = ((w >> 33) & 1) != 0;
  const bool flip = ((w >> 32) & 1) != 0;
  const std::size_t table1 = (w >> 37) & 7;
  const std::size_t table2 = (w >> 34) & 7;
  const auto field = [w](int shift, std::uint64_t mask) { return static_cast<std::int64_t>((w >> shift) & mask); };

  std::array<std::int64_t, 3> base1;
  std::array<std::int64_t, 3> base2;
  if (!differential) {
    base1 = {field(60, 15) * 17, field(52, 15) * 17, field(44, 15) * 17};
    base2 = {field(56, 15) * 17, field(48, 15) * 17, field(40, 15) * 17};
  } else {
    // A 5-bit value v widens to (v << 3) | (v >> 2); the second subblock's values are the first's
    // plus a signed 3-bit difference, not wrapped, so they may leave 0..31 before clamping.
    const auto widen = [](std::int64_t v) { return (v * 8) | (v >> 2); };
    const auto signed3 = [](std::int64_t d) { return d >= 4 ? d - 8 : d; };
    const std::array<std::int64_t, 3> v1 = {field(59, 31), field(51, 31), field(43, 31)};
    const std::array<std::int64_t, 3> d = {signed3(field(56, 7)), signed3(field(48, 7)), signed3(field(40, 7))};
    for (std::size_t c = 0; c < 3; ++c) {
      base1[c] = widen(v1[c]);
      base2[c] = widen(v1[c] + d[c]);
    }
  }

  std::array<std::array<std::int64_t, 3>, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::size_t column = i / 4;
    const std::size_t row = i % 4;
    const bool first = flip ? row < 2 : column < 2;
    const auto& base = first ? base1 : base2;
    std::int64_t modifier = kEtc1Modifiers[first ? table1 : table2][(w >> i) & 1];
    if (((w >> (i + 16)) & 1) != 0) modifier = -modifier;
    for (std::size_t c = 0; c < 3; ++c) out[i][c] = std::clamp<std::int64_t>(base[c] + modifier, 0, 255);
  }
  return out;
}

std::vector<Texel> texels(std::uint16_t format, std::uint16_t data_type, std::span<const std::uint8_t> data) {
  const Layout layout = texel_layout(format, data_type);
  std::vector<Texel> out;
  const std::size_t size = unit_bytes(layout);
  if (size == 0) return out;
  out.reserve(data.size() / size * unit_texels(layout));
  decode_texels(layout, data, data.size(), [&](const Texel& t) { out.push_back(t); });
  return out;
}

std::optional<std::array<double, 3>> texture_colour(std::uint16_t format, std::uint16_t data_type,
                                                    std::span<const std::uint8_t> data) {
  // Channels lie in 0..255; their fractions of 255 come from a table of the same quotients.
  const std::array<double, 256>& fraction = channel_fractions();
  double red = 0.0;
  double green = 0.0;
  double blue = 0.0;
  double weights = 0.0;
  // A unit's texels are decoded first and summed here, so that the sums stay in registers.
  const Layout layout = texel_layout(format, data_type);
  const std::size_t size = unit_bytes(layout);
  const std::size_t units = size == 0 ? 0 : data.size() / size;
  std::array<Texel, 16> unit;
  for (std::size_t u = 0; u < units; ++u) {
    std::size_t count = 0;
    decode_unit(layout, data.data() + u * size, [&](const Texel& t) { unit[count++] = t; });
    for (std::size_t i = 0; i < count; ++i) {
      const Texel& t = unit[i];
      if (t.alpha < 128) continue;
      const double w = fraction[channel_byte(std::max({t.red, t.green, t.blue}))];
      red += fraction[channel_byte(t.red)] * w;
      green += fraction[channel_byte(t.green)] * w;
      blue += fraction[channel_byte(t.blue)] * w;
      weights += w;
    }
  }
  if (!(weights > 0.0)) return std::nullopt;
  return std::array<double, 3>{red / weights, green / weights, blue / weights};
}

int halo_sector(double u, double v) {
  constexpr double pi = std::numbers::pi;
  const double turn = (std::atan2(v, u) + pi) / (2.0 * pi) * 8.0;
  const double whole = std::isnan(turn) || turn < 0.0 ? 0.0 : std::trunc(turn);
  return static_cast<int>(std::fmod(whole, 8.0));
}

bool is_halo(std::uint16_t format, std::uint16_t data_type, std::span<const std::uint8_t> data,
             std::uint16_t width, std::uint16_t height) {
  if (width != height || width < 16 || width > 1024) return false;
  const std::size_t side = width;
  const Layout layout = texel_layout(format, data_type);
  const bool with_alpha = format == kFormatRgba || format == kFormatAlpha || format == kFormatLuminanceAlpha ||
                          format == kFormatEtc1A4;
  std::vector<HaloCell> grid(side * side);
  const std::size_t tiles_per_row = (side + 7) / 8;
  const std::size_t tile_rows = tiles_per_row;  // square
  const auto place = [&](std::size_t x, std::size_t y, const Texel& t) {
    if (x >= side || y >= side) return;
    grid[y * side + x] = HaloCell{channel_byte(std::max({t.red, t.green, t.blue})), channel_byte(t.alpha)};
  };

  if (layout == Layout::etc1 || layout == Layout::etc1a4) {
    // Four 4x4 blocks make an 8x8 tile: top-left, top-right, bottom-left, bottom-right. Blocks
    // past the last tile row lie outside the grid, so they are not decoded.
    const std::size_t size = unit_bytes(layout);
    const std::size_t blocks = std::min(data.size() / size, tiles_per_row * tile_rows * 4);
    for (std::size_t j = 0; j < blocks; ++j) {
      const std::size_t tile = j / 4;
      const std::size_t origin_x = (tile % tiles_per_row) * 8 + (j % 2) * 4;
      const std::size_t origin_y = (tile / tiles_per_row) * 8 + ((j / 2) % 2) * 4;
      std::size_t i = 0;
      decode_unit(layout, data.data() + j * size, [&](const Texel& t) {
        place(origin_x + i / 4, origin_y + i % 4, t);
        ++i;
      });
    }
  } else if (layout != Layout::none) {
    // 8x8 tiles, each in Z order: the six low bits of the texel number interleave x and y.
    const std::size_t limit = tiles_per_row * tile_rows * 64;
    const std::size_t per_unit = unit_texels(layout);
    std::size_t k = 0;
    decode_texels(layout, data, (limit + per_unit - 1) / per_unit, [&](const Texel& t) {
      const std::size_t tile = k / 64;
      const std::size_t z = k % 64;
      const std::size_t x = (z & 1) + ((z >> 2) & 1) * 2 + ((z >> 4) & 1) * 4;
      const std::size_t y = ((z >> 1) & 1) + ((z >> 3) & 1) * 2 + ((z >> 5) & 1) * 4;
      place((tile % tiles_per_row) * 8 + x, (tile / tiles_per_row) * 8 + y, t);
      ++k;
    });
  }

  const std::array<double, 256>& fraction = channel_fractions();
  std::vector<std::uint8_t> uncached;
  const std::vector<std::uint8_t>& places = halo_places(side, uncached);
  std::array<HaloMean, 5> rings;
  std::array<HaloMean, 8> sectors;
  for (std::size_t i = 0; i < side * side; ++i) {
    const std::uint8_t place = places[i];
    const HaloCell& cell = grid[i];
    double brightness = fraction[cell.brightest];
    if (with_alpha) brightness = brightness * fraction[cell.alpha];
    rings[place & kHaloRingBits].add(brightness);
    if ((place & kHaloAnnulus) != 0) sectors[place >> kHaloSectorShift].add(brightness);
  }

  const double centre = rings[0].mean();
  const double rim = (rings[3].mean() + rings[4].mean()) * 0.5;
  std::vector<double> sector_means;
  for (const auto& s : sectors) {
    if (!s.empty()) sector_means.push_back(s.mean());
  }
  const double n = static_cast<double>(sector_means.size());
  const double even_mean = sector_means.empty() ? 0.0 : pymath::sum(sector_means) / n;
  bool even = false;
  if (even_mean > 0.0) {
    pymath::CompensatedSum squares;
    for (double sm : sector_means) {
      // The square by the power function: a correctly rounded power of 2.0 is the product, which
      // is also what the compilers make of pow(d, 2.0); the product does not depend on them.
      const double d = std::fabs(sm - even_mean);
      squares.add(d * d);
    }
    even = std::sqrt(squares.result() / n) / even_mean <= 0.35;
  }
  return centre >= 0.45 && rim <= 0.12 && even_mean >= 0.4 && centre - rim >= 0.4 && even;
}

}  // namespace kelvo_assets::scene_lights::texels
