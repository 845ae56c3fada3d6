/*
 * Checks that a profile CTXB texture is turned into a texture pack holding one entry, or refused
 * with an exact message. Inputs come from ctxb(), which gives control of format, type, size and
 * data length, or from the full-size fixture profile. The refusal cases fix the order of the
 * checks, the format table fixes the number stored for a pair, and the last test walks through the
 * pack's byte layout.
 */
#include "kelvo_assets/texture_pack.hpp"

#include <gtest/gtest.h>

#include "assets_test_support.hpp"
#include "fixtures/ctxb.hpp"
#include "kelvo_assets/le_fields.hpp"

namespace {

using assets_test::fails_plainly;
using kelvo_base::ErrorKind;
namespace tp = kelvo_assets::texture_pack;
namespace fx = kelvo_fixtures;
using Bytes = std::vector<std::uint8_t>;

// data_size is set apart from width and height, so a case can have a valid header with no data, or
// a zero dimension with data present.
Bytes ctxb(std::uint16_t format, std::uint16_t type, std::size_t data_size, std::uint16_t width = 64,
           std::uint16_t height = 32) {
  fx::CtxbSpec spec;
  spec.gl_format = format;
  spec.gl_type = type;
  spec.width = width;
  spec.height = height;
  spec.data.assign(data_size, 0x5A);
  return fx::build_ctxb(spec);
}

TEST(TexturePack, Fnv1aIsThePublishedHash) {
  // The hash takes bytes, so the text is viewed as bytes without a terminating NUL.
  auto h = [](std::string_view s) {
    return tp::fnv1a64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(h(""), 0xCBF29CE484222325ull);
  EXPECT_EQ(h("a"), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(h("foobar"), 0x85944171F73967E8ull);
}

// The order is length and magic first, then the format pair, then emptiness. A header-only file
// with the pair 0x6753/0x1401 is therefore reported as unsupported, not empty.
TEST(TexturePack, RefusalsComeInTheirOrder) {
  const std::string key = "dir3o/topscreen/3.0/ui_atlas";
  const std::string invalid = "invalid profile CTXB: " + key;
  const std::string empty = "empty profile CTXB: " + key;
  const std::string unsupported = "unsupported profile CTXB format: " + key + ": ";
  // With no data the file is just the 72-byte header, so dropping one byte leaves 71, one too few.
  Bytes short_file = ctxb(0x6752, 0x1401, 0);
  short_file.pop_back();
  Bytes wrong_magic = ctxb(0x6752, 0x1401, 16);
  wrong_magic[0] = 'C';
  const struct {
    const char* what;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"71 bytes", short_file, invalid},
      {"no data and wrong magic", [] { Bytes b = ctxb(0x6752, 0x1401, 0); b[3] = 'x'; return b; }(), invalid},
      {"wrong magic with data", wrong_magic, invalid},
      {"header only, supported pair", ctxb(0x6752, 0x1401, 0), empty},
      {"header only, unsupported pair", ctxb(0x6753, 0x1401, 0), unsupported + "0x6753/0x1401"},
      {"unsupported pair", ctxb(0x6753, 0x1401, 64), unsupported + "0x6753/0x1401"},
      {"ETC1 with a type", ctxb(0x675A, 0x0001, 64), unsupported + "0x675a/0x0001"},
      {"RGB8 as RGBA5551", ctxb(0x6754, 0x8034, 64), unsupported + "0x6754/0x8034"},
      {"wide values", ctxb(0xFFFF, 0xABCD, 64), unsupported + "0xffff/0xabcd"},
      {"zero values", ctxb(0, 0, 64), unsupported + "0x0000/0x0000"},
      {"width 0", ctxb(0x675A, 0, 64, 0, 32), empty},
      {"height 0", ctxb(0x675A, 0, 64, 64, 0), empty},
      {"unsupported before zero width", ctxb(0x6759, 0, 64, 0, 0), unsupported + "0x6759/0x0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(fails_plainly(tp::build_texture_pack(c.bytes), ErrorKind::InvalidInput, c.message));
  }
}

TEST(TexturePack, EachSupportedPairGetsItsFormatNumber) {
  const struct {
    std::uint16_t format, type;
    std::uint32_t number;
  } cases[] = {
      {0x6752, 0x1401, 0}, {0x6754, 0x1401, 1}, {0x6752, 0x8034, 2},  {0x6754, 0x8363, 3},  {0x6752, 0x8033, 4},
      {0x6758, 0x1401, 5}, {0x6757, 0x1401, 7}, {0x6756, 0x1401, 8},  {0x6758, 0x6760, 9},  {0x6757, 0x6761, 10},
      {0x6756, 0x6761, 11}, {0x675A, 0x0000, 12}, {0x675B, 0x0000, 13},
  };
  for (const auto& c : cases) {
    auto pack = tp::build_texture_pack(ctxb(c.format, c.type, 8));
    ASSERT_TRUE(pack.has_value()) << std::hex << c.format << "/" << c.type << ": " << pack.error().message;
    // The format number is the 32-bit little-endian field at offset 24 of the pack, after the
    // 16-bit width and height.
    EXPECT_EQ(kelvo_assets::le32(pack->data() + 24), c.number) << std::hex << c.format << "/" << c.type;
  }
}

TEST(TexturePack, ProfileCtxbBecomesAOneEntryPack) {
  const Bytes profile = fx::profile_ctxb(7);
  ASSERT_EQ(profile.size(), 131144u);
  auto built = tp::build_texture_pack(profile);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const Bytes& pack = *built;
  // The pack is 40 bytes of fixed fields, a 28-byte key and the data: 40 + 28 + 131072 = 131140.
  ASSERT_EQ(pack.size(), 131140u);
  using kelvo_assets::le16;
  using kelvo_assets::le32;
  using kelvo_assets::le64;
  EXPECT_EQ(std::string(pack.begin(), pack.begin() + 4), "Z3AZ");
  EXPECT_EQ(le32(pack.data() + 4), 2u);
  EXPECT_EQ(le32(pack.data() + 8), 0u);
  EXPECT_EQ(le32(pack.data() + 12), 1u);
  EXPECT_EQ(le32(pack.data() + 16), 28u);
  EXPECT_EQ(le16(pack.data() + 20), 256);
  EXPECT_EQ(le16(pack.data() + 22), 256);
  EXPECT_EQ(le32(pack.data() + 24), 4u);
  EXPECT_EQ(le32(pack.data() + 28), 131072u);
  // The pixel data follows the 72-byte CTXB header, and 256 x 256 pixels at two bytes each make
  // 131072.
  const std::span<const std::uint8_t> data(profile.data() + 72, 131072);
  // The stored hash covers the pixel data alone, not the CTXB header or the key.
  EXPECT_EQ(le64(pack.data() + 32), tp::fnv1a64(data));
  EXPECT_EQ(std::string(pack.begin() + 40, pack.begin() + 68), "dir3o/topscreen/3.0/ui_atlas");
  EXPECT_TRUE(std::equal(pack.begin() + 68, pack.end(), data.begin(), data.end()));
  EXPECT_EQ(*tp::build_texture_pack(profile), pack);
  // The smallest accepted CTXB: one byte of data.
  auto one = tp::build_texture_pack(ctxb(0x6757, 0x6761, 1, 1, 1));
  ASSERT_TRUE(one.has_value());
  // The 68 bytes before the data stay the same, so one byte of data gives 69.
  EXPECT_EQ(one->size(), 69u);
}

}  // namespace
