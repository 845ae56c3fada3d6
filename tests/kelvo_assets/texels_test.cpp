// Texel decoding of the PICA200 formats (ETC1 included), the colour of a texture and the halo
// test. The Python decoder in tests/oracles/texel_oracle.py checks random data of every format.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kelvo_assets/pymath.hpp"
#include "kelvo_assets/scene_lights/texels.hpp"

namespace {

namespace tx = kelvo_assets::scene_lights::texels;
using Bytes = std::vector<std::uint8_t>;
using tx::Texel;

Bytes le64_bytes(std::uint64_t w) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

TEST(Texels, EveryFormatOneUnit) {
  struct Case {
    const char* name;
    std::uint16_t format;
    std::uint16_t type;
    Bytes data;
    std::vector<Texel> want;
  };
  const Case cases[] = {
      {"RGBA8", 0x6752, 0x1401, {10, 20, 30, 40}, {{40, 30, 20, 10}}},
      {"RGBA4", 0x6752, 0x8033, {0x34, 0x12}, {{17, 34, 51, 68}}},
      // R = 3 widens to 24 (765 / 31 rounded down), G = 31, B = 0, alpha bit set.
      {"RGBA5551", 0x6752, 0x8034, {0xC1, 0x1F}, {{24, 255, 0, 255}}},
      {"RGBA5551 clear alpha", 0x6752, 0x8034, {0xFE, 0xFF}, {{255, 255, 255, 0}}},
      {"RGB8", 0x6754, 0x1401, {1, 2, 3}, {{3, 2, 1, 255}}},
      {"RGB565 white", 0x6754, 0x8363, {0xFF, 0xFF}, {{255, 255, 255, 255}}},
      // R = 3 -> 24, G = 1 -> 4, B = 3 -> 24.
      {"RGB565", 0x6754, 0x8363, {0x23, 0x18}, {{24, 4, 24, 255}}},
      {"A8", 0x6756, 0x1401, {77}, {{255, 255, 255, 77}}},
      {"A4 low nibble first", 0x6756, 0x6761, {0x2F}, {{255, 255, 255, 255}, {255, 255, 255, 34}}},
      {"L8", 0x6757, 0x1401, {99}, {{99, 99, 99, 255}}},
      {"L4 low nibble first", 0x6757, 0x6761, {0x10}, {{0, 0, 0, 255}, {17, 17, 17, 255}}},
      {"LA8 alpha first", 0x6758, 0x1401, {5, 200}, {{200, 200, 200, 5}}},
      {"LA4 luminance high", 0x6758, 0x6760, {0xA3}, {{170, 170, 170, 51}}},
      // Unsupported formats and data types, and data too short for one unit.
      {"unknown format", 0x6753, 0x1401, {1, 2, 3, 4}, {}},
      {"RGBA with a nibble type", 0x6752, 0x6761, {1, 2, 3, 4}, {}},
      {"L with a short type", 0x6757, 0x8363, {1, 2}, {}},
      {"RGB8 short", 0x6754, 0x1401, {1, 2}, {}},
      {"ETC1 short", 0x675A, 0x0000, {1, 2, 3, 4, 5, 6, 7}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tx::texels(c.format, c.type, c.data), c.want);
  }
  // A trailing partial unit is ignored.
  EXPECT_EQ(tx::texels(0x6754, 0x1401, Bytes{1, 2, 3, 4, 5}).size(), 1u);
}

TEST(Texels, Etc1Blocks) {
  // Individual mode, all 4-bit bases 15, table 0, index bits clear: 255 + 2 is clamped.
  const std::uint64_t white = 0xFFFFFF0000000000ULL;
  for (const auto& t : tx::etc1_texels(white)) EXPECT_EQ(t, (std::array<std::int64_t, 3>{255, 255, 255}));

  // Individual mode, no flip: subblock 1 (columns 0 and 1, texels 0 to 7) red 1 * 17, subblock 2
  // red 2 * 17; table 7 for subblock 1 and 1 for subblock 2. Texel 0 takes the large modifier,
  // texel 1 the negated small one, texel 8 the negated large one.
  const std::uint64_t w = (std::uint64_t{0x1} << 60) | (std::uint64_t{0x2} << 56) | (std::uint64_t{7} << 37) |
                          (std::uint64_t{1} << 34) | (std::uint64_t{1} << 0) | (std::uint64_t{1} << 8) |
                          (std::uint64_t{1} << 17) | (std::uint64_t{1} << 24);
  auto t = tx::etc1_texels(w);
  EXPECT_EQ(t[0], (std::array<std::int64_t, 3>{17 + 183, 183, 183}));
  EXPECT_EQ(t[1], (std::array<std::int64_t, 3>{0, 0, 0}));  // 17 - 47 clamped
  EXPECT_EQ(t[7], (std::array<std::int64_t, 3>{17 + 47, 47, 47}));
  EXPECT_EQ(t[8], (std::array<std::int64_t, 3>{34 - 17, 0, 0}));
  EXPECT_EQ(t[9], (std::array<std::int64_t, 3>{34 + 5, 5, 5}));

  // The same block flipped: rows 0 and 1 belong to subblock 1, so texel 2 (column 0, row 2) is in
  // subblock 2 and texel 4 (column 1, row 0) in subblock 1.
  t = tx::etc1_texels(w | (std::uint64_t{1} << 32));
  EXPECT_EQ(t[2], (std::array<std::int64_t, 3>{34 + 5, 5, 5}));
  EXPECT_EQ(t[4], (std::array<std::int64_t, 3>{17 + 47, 47, 47}));

  // Differential mode: red 31 + 3 = 34 is not wrapped (widened to 280, clamped); green 0 - 4
  // widens to -1; blue 16 + 0 widens to 132. Table 0, all texels small and positive.
  const std::uint64_t d = (std::uint64_t{1} << 33) | (std::uint64_t{31} << 59) | (std::uint64_t{3} << 56) |
                          (std::uint64_t{0} << 51) | (std::uint64_t{4} << 48) | (std::uint64_t{16} << 43) |
                          (std::uint64_t{0} << 40);
  t = tx::etc1_texels(d);
  EXPECT_EQ(t[0], (std::array<std::int64_t, 3>{255, 2, 134}));   // subblock 1: 255, 0, 132
  EXPECT_EQ(t[15], (std::array<std::int64_t, 3>{255, 1, 134}));  // subblock 2: 280, -1, 132
}

TEST(Texels, EtcUnitsAndAlpha) {
  // ETC1: any data type; 8-byte blocks.
  Bytes etc1 = le64_bytes(0xFFFFFF0000000000ULL);
  EXPECT_EQ(tx::texels(0x675A, 0x1234, etc1).size(), 16u);
  // ETC1A4: 17 bytes give one block; alpha nibble i belongs to texel i.
  Bytes etc1a4 = le64_bytes(0xFEDCBA9876543210ULL);
  const Bytes colour = le64_bytes(0xFFFFFF0000000000ULL);
  etc1a4.insert(etc1a4.end(), colour.begin(), colour.end());
  etc1a4.push_back(0xAA);
  const auto t = tx::texels(0x675B, 0, etc1a4);
  ASSERT_EQ(t.size(), 16u);
  for (std::int64_t i = 0; i < 16; ++i) EXPECT_EQ(t[static_cast<std::size_t>(i)], (Texel{255, 255, 255, i * 17}));
}

TEST(TextureColour, WeightedByBrightness) {
  // Two opaque texels, (255, 0, 0) with weight 1 and (0, 0, 51) with weight 0.2, and a
  // transparent white one that does not count.
  const Bytes data = {255, 0, 0, 255, 127, 255, 255, 255, 255, 51, 0, 0};
  const auto c = tx::texture_colour(0x6752, 0x1401, data);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)[0], 1.0 / 1.2);
  EXPECT_EQ((*c)[1], 0.0);
  EXPECT_EQ((*c)[2], (0.2 * 0.2) / 1.2);

  EXPECT_FALSE(tx::texture_colour(0x6752, 0x1401, Bytes{127, 255, 255, 255}));  // alpha below 128
  EXPECT_FALSE(tx::texture_colour(0x6757, 0x1401, Bytes(64, 0)));             // all black
  EXPECT_FALSE(tx::texture_colour(0x6753, 0x1401, Bytes(64, 255)));           // unsupported
  EXPECT_TRUE(tx::texture_colour(0x6756, 0x1401, Bytes{128}));               // A8: white
}

// A side x side L8 texture in the tiled storage order: 8x8 tiles, each in Z order.
Bytes tiled_l8(std::size_t side, const std::function<std::uint8_t(std::size_t, std::size_t)>& value) {
  const std::size_t tiles = (side + 7) / 8;
  Bytes out(tiles * tiles * 64, 0);
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      const std::size_t tile = (y / 8) * tiles + x / 8;
      const std::size_t tx8 = x % 8;
      const std::size_t ty8 = y % 8;
      const std::size_t z = (tx8 & 1) | (ty8 & 1) << 1 | (tx8 & 2) << 1 | (ty8 & 2) << 2 | (tx8 & 4) << 2 |
                            (ty8 & 4) << 3;
      out[tile * 64 + z] = value(x, y);
    }
  }
  return out;
}

double halo_radius(std::size_t side, std::size_t x, std::size_t y, double* u = nullptr, double* v = nullptr) {
  const double m = static_cast<double>(side - 1) * 0.5;
  const double h = static_cast<double>(side) * 0.5;
  const double uu = (static_cast<double>(x) - m) / h;
  const double vv = (static_cast<double>(y) - m) / h;
  if (u) *u = uu;
  if (v) *v = vv;
  return kelvo_assets::pymath::norm({uu, vv});
}

// Bright centre, a ring of the given value, dark beyond; optionally one sector of the annulus
// that the evenness test looks at (0.2 <= r <= 0.6) dark.
Bytes ring_texture(std::size_t side, std::uint8_t ring_value, int dark_sector = -1) {
  return tiled_l8(side, [=](std::size_t x, std::size_t y) -> std::uint8_t {
    double u, v;
    const double r = halo_radius(side, x, y, &u, &v);
    if (r >= 0.2 && r <= 0.6 && tx::halo_sector(u, v) == dark_sector) return 0;
    if (r < 0.25) return 255;
    if (r < 0.75) return ring_value;
    return 0;
  });
}

TEST(Halo, RingProfiles) {
  EXPECT_TRUE(tx::is_halo(0x6757, 0x1401, ring_texture(32, 110), 32, 32));
  EXPECT_FALSE(tx::is_halo(0x6757, 0x1401, ring_texture(32, 80), 32, 32));      // ring too dim
  EXPECT_FALSE(tx::is_halo(0x6757, 0x1401, ring_texture(32, 110, 3), 32, 32));  // uneven ring
  // The same texture as LA8 with full alpha is a halo; with half alpha everything dims.
  auto as_la8 = [](const Bytes& l8, std::uint8_t alpha) {
    Bytes out;
    for (std::uint8_t b : l8) {
      out.push_back(alpha);
      out.push_back(b);
    }
    return out;
  };
  EXPECT_TRUE(tx::is_halo(0x6758, 0x1401, as_la8(ring_texture(32, 110), 255), 32, 32));
  EXPECT_FALSE(tx::is_halo(0x6758, 0x1401, as_la8(ring_texture(32, 110), 128), 32, 32));
  // An odd side: the grid is cut from whole tiles.
  EXPECT_TRUE(tx::is_halo(0x6757, 0x1401, ring_texture(37, 110), 37, 37));
}

TEST(Halo, SizeGateAndUnsupportedData) {
  EXPECT_TRUE(tx::is_halo(0x6757, 0x1401, ring_texture(16, 110), 16, 16));
  EXPECT_FALSE(tx::is_halo(0x6757, 0x1401, ring_texture(15, 110), 15, 15));
  EXPECT_FALSE(tx::is_halo(0x6757, 0x1401, ring_texture(32, 110), 16, 32));
  EXPECT_FALSE(tx::is_halo(0x6757, 0x1401, ring_texture(32, 110), 2048, 2048));
  EXPECT_TRUE(tx::is_halo(0x6757, 0x1401, ring_texture(1024, 110), 1024, 1024));
  // The grid stays black: the centre's mean is 0.
  EXPECT_FALSE(tx::is_halo(0x6753, 0x1401, ring_texture(32, 110), 32, 32));
  EXPECT_FALSE(tx::is_halo(0x6757, 0x1401, Bytes{}, 32, 32));
  // Data beyond the grid is not read; data short of it leaves the rest black.
  Bytes longer = ring_texture(32, 110);
  longer.resize(longer.size() * 50, 255);
  EXPECT_TRUE(tx::is_halo(0x6757, 0x1401, longer, 32, 32));
}

// The test's geometry depends on the side alone and is kept for a few small sides between
// calls: the answers must not depend on which sides came before, as sides come and go from the
// kept ones and a large side bypasses them.
TEST(Halo, AnswersDoNotDependOnEarlierSides) {
  const std::size_t sides[] = {32, 37, 16, 64, 100, 32, 300, 17, 37, 64, 16, 300, 100, 17};
  for (int round = 0; round < 2; ++round) {
    for (std::size_t side : sides) {
      SCOPED_TRACE(::testing::Message() << "side " << side << ", round " << round);
      const auto s = static_cast<std::uint16_t>(side);
      EXPECT_TRUE(tx::is_halo(0x6757, 0x1401, ring_texture(side, 110), s, s));
      EXPECT_FALSE(tx::is_halo(0x6757, 0x1401, ring_texture(side, 110, 5), s, s));
    }
  }
}

// A 16x16 ETC texture from a choice of white blocks (individual mode, bases 15 or 0, table 0,
// index bits clear); for ETC1A4 with the given alpha word.
Bytes etc_texture(const std::function<bool(std::size_t j, std::size_t x, std::size_t y)>& white,
                  std::optional<std::uint64_t> alpha = std::nullopt) {
  const std::size_t side = 16;
  const std::size_t tiles = side / 8;
  Bytes data;
  for (std::size_t j = 0; j < tiles * tiles * 4; ++j) {
    const std::size_t tile = j / 4;
    const std::size_t bx = (tile % tiles) * 8 + (j % 2) * 4;
    const std::size_t by = (tile / tiles) * 8 + ((j / 2) % 2) * 4;
    const std::uint64_t level = white(j, bx, by) ? 15 : 0;
    if (alpha) {
      const Bytes a = le64_bytes(*alpha);
      data.insert(data.end(), a.begin(), a.end());
    }
    const Bytes b = le64_bytes(level << 60 | level << 56 | level << 52 | level << 48 | level << 44 | level << 40);
    data.insert(data.end(), b.begin(), b.end());
  }
  return data;
}

TEST(Halo, EtcBlocksPlacedByTile) {
  // Blocks go to tiles in order and, within a tile, top-left, top-right, bottom-left,
  // bottom-right: the inner corner of each tile is the middle of a 16x16 texture.
  const auto inner = [](std::size_t, std::size_t x, std::size_t y) { return (x == 4 || x == 8) && (y == 4 || y == 8); };
  EXPECT_TRUE(tx::is_halo(0x675A, 0, etc_texture(inner), 16, 16));
  // Blocks 5, 6, 9 and 10 would be the middle ones in plain row order of blocks; by tile, two of
  // them lie at the edges. The first four blocks fill the top-left tile.
  const auto row_order_middle = [](std::size_t j, std::size_t, std::size_t) {
    return j == 5 || j == 6 || j == 9 || j == 10;
  };
  EXPECT_FALSE(tx::is_halo(0x675A, 0, etc_texture(row_order_middle), 16, 16));
  const auto first_tile = [](std::size_t j, std::size_t, std::size_t) { return j < 4; };
  EXPECT_FALSE(tx::is_halo(0x675A, 0, etc_texture(first_tile), 16, 16));
  // ETC1A4 takes its alpha from the alpha word: opaque is a halo, transparent is not.
  EXPECT_TRUE(tx::is_halo(0x675B, 0, etc_texture(inner, ~std::uint64_t{0}), 16, 16));
  EXPECT_FALSE(tx::is_halo(0x675B, 0, etc_texture(inner, 0), 16, 16));
  // Data short of the grid leaves the rest black; a partial block is ignored.
  Bytes half = etc_texture(inner);
  half.resize(8 * 4 + 5);
  EXPECT_FALSE(tx::is_halo(0x675A, 0, half, 16, 16));
}

// The sectors come from the platform's atan2; on the grid they may only differ where an angle
// lies exactly on a sector boundary (the axes and diagonals), and there every build must agree.
// A digest of every sector of the halo annulus for several sides, the same on every build.
TEST(Halo, SectorsAgreeOnEveryBuild) {
  std::uint64_t digest = 1469598103934665603ULL;
  for (std::size_t side : {16, 17, 31, 32, 64, 100, 255, 256, 1000, 1024}) {
    for (std::size_t y = 0; y < side; ++y) {
      for (std::size_t x = 0; x < side; ++x) {
        double u, v;
        const double r = halo_radius(side, x, y, &u, &v);
        if (r < 0.2 || r > 0.6) continue;
        digest = (digest ^ static_cast<std::uint64_t>(tx::halo_sector(u, v))) * 1099511628211ULL;
      }
    }
  }
  EXPECT_EQ(digest, 8845085656746224283ULL);
  struct Case {
    double u, v;
    int sector;
  };
  const Case cases[] = {{-1.0, 0.0, 0}, {-1.0, -1.0, 1}, {0.0, -1.0, 2}, {1.0, -1.0, 3}, {1.0, 0.0, 4},
                        {1.0, 1.0, 5},  {0.0, 1.0, 6},   {-1.0, 1.0, 7}, {-1.0, -0.0, 0}, {0.03125, 0.03125, 5}};
  for (const auto& c : cases) EXPECT_EQ(tx::halo_sector(c.u, c.v), c.sector) << c.u << ", " << c.v;
  // On the axes and diagonals the platform's atan2 must give the correctly rounded angle, which
  // is what makes the boundary sectors agree.
  struct Angle {
    double y, x;
    std::uint64_t bits;
  };
  const Angle angles[] = {{0.5, 0.5, 0x3FE921FB54442D18ULL},     {0.5, -0.5, 0x4002D97C7F3321D2ULL},
                          {-0.5, -0.5, 0xC002D97C7F3321D2ULL},   {-0.5, 0.5, 0xBFE921FB54442D18ULL},
                          {0.0, -0.25, 0x400921FB54442D18ULL},   {0.25, 0.0, 0x3FF921FB54442D18ULL},
                          {-0.25, 0.0, 0xBFF921FB54442D18ULL},   {0.0, 0.25, 0x0ULL}};
  for (const auto& a : angles) {
    // Through volatile, so that the compiler cannot work the angle out itself.
    volatile double y = a.y;
    volatile double x = a.x;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::atan2(y, x)), a.bits) << a.y << ", " << a.x;
  }
}

}  // namespace
