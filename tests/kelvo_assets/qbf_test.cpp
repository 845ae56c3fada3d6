/*
 * Drives the QBF font parser and the pairing of a native font with a higher-density replacement.
 * Each test starts from a small valid spec, changes one or two fields, has the fixture build the
 * bytes and hands them to parse_qbf. Parse tests check which rule is reported first and how packed
 * coverage is expanded. Pairing tests parse two fonts and check the density, the character mapping
 * and the resulting JSON description. Specs are built afresh or copied in each test, so changes do
 * not leak from one to another.
 */
#include "kelvo_assets/qbf.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "assets_test_support.hpp"
#include "fixtures/qbf_font.hpp"
#include "kelvo_base/hashing.hpp"

namespace {

using assets_test::fails_plainly;
using assets_test::json;
using kelvo_base::ErrorKind;
using kelvo_base::JsonValue;
namespace qbf = kelvo_assets::qbf;
namespace fx = kelvo_fixtures;
using Bytes = std::vector<std::uint8_t>;

// Two pixels share a byte, four bits each, so an 8 x 8 cell takes 32 bytes; the fill sets both
// pixels of every byte.
Bytes glyph(std::uint8_t width, std::uint8_t height, std::uint8_t fill) {
  return Bytes(std::size_t{width} * height / 2, fill);
}

// Three characters over two glyphs on 8 x 8 cells.
fx::QbfSpec small_font() {
  // The smallest font these tests need: codes rise strictly, the fallback is one of them, and 0x20
  // and 0xA0 share glyph 0, which the alias test relies on. Built, it takes 16 header bytes, 3 x 8
  // directory bytes and 2 x 32 bitmap bytes, 104 in all.
  fx::QbfSpec s;
  s.width = 8;
  s.height = 8;
  s.fallback_code = 0x41;
  s.characters = {{0x20, 0, 0x04030201}, {0x41, 1, 0}, {0xA0, 0, 0x04030201}};
  s.glyphs = {glyph(8, 8, 0x00), glyph(8, 8, 0xF0)};
  return s;
}

// For specs that are meant to parse. A refusal is recorded with the parser's message; tests of
// refusals call parse_qbf directly.
qbf::QbfFont parsed(const fx::QbfSpec& spec) {
  auto font = qbf::parse_qbf(fx::build_qbf(spec));
  EXPECT_TRUE(font.has_value()) << font.error().message;
  return *font;
}

// The rows with two faults pin the order of the checks: size limits and magic, then encoding,
// cell, total size, directory, and last the fallback. Within the directory each entry is checked
// in full before the next, so an absent glyph in entry 1 is reported ahead of a falling code in
// entry 2.
TEST(QbfParse, RefusesEachBrokenRuleWithItsSentence) {
  constexpr const char* kSize = "invalid QBF header or size";
  constexpr const char* kEncoding = "unsupported QBF coverage encoding (expected format 2/A4)";
  constexpr const char* kCell = "QBF cell dimensions must be nonzero multiples of eight";
  constexpr const char* kMismatch = "QBF directory/bitmap size mismatch";
  constexpr const char* kOrder = "QBF character directory is not strictly ordered";
  constexpr const char* kGlyph = "QBF character references an absent glyph";
  constexpr const char* kFallback = "QBF fallback character is absent";
  const struct {
    const char* what;
    // Edits the fields before the font is built, so sizes derived from them stay consistent unless
    // a count is overridden. An empty function means no edit.
    std::function<void(fx::QbfSpec&)> spec;
    std::function<void(Bytes&)> bytes;
    const char* message;
  } cases[] = {
      {"15 bytes", {}, [](Bytes& b) { b.resize(15); }, kSize},
      {"magic", {}, [](Bytes& b) { b[3] = '2'; }, kSize},
      {"bad magic before bad depth", [](fx::QbfSpec& s) { s.depth = 8; }, [](Bytes& b) { b[0] = 'q'; }, kSize},
      {"pixel depth 8", [](fx::QbfSpec& s) { s.depth = 8; }, {}, kEncoding},
      {"coverage format 1", [](fx::QbfSpec& s) { s.format = 1; }, {}, kEncoding},
      {"encoding before cell", [](fx::QbfSpec& s) { s.format = 3; s.width = 12; }, {}, kEncoding},
      // 12 x 8 cells hold 48 bytes a glyph: the size matches, the cell does not.
      {"cell width 12", [](fx::QbfSpec& s) { s.width = 12; for (auto& g : s.glyphs) g.resize(48); }, {}, kCell},
      {"cell height 0", [](fx::QbfSpec& s) { s.height = 0; s.glyphs.clear(); s.glyph_count = 2; }, {}, kCell},
      {"cell width 0", [](fx::QbfSpec& s) { s.width = 0; }, {}, kCell},
      {"a 16-byte file", [](fx::QbfSpec& s) { s.characters.clear(); s.glyphs.clear(); }, {}, kMismatch},
      {"16 bytes claiming a directory", [](fx::QbfSpec& s) { s.characters.clear(); s.glyphs.clear(); s.character_count = 3; s.glyph_count = 2; }, {}, kMismatch},
      {"one byte more", {}, [](Bytes& b) { b.push_back(0); }, kMismatch},
      {"one byte less", {}, [](Bytes& b) { b.pop_back(); }, kMismatch},
      // The sizes agree with a count of 0: only the count is wrong.
      {"no characters", [](fx::QbfSpec& s) { s.characters.clear(); }, {}, kMismatch},
      {"no glyphs", [](fx::QbfSpec& s) { s.glyphs.clear(); s.characters = {{0x41, 0, 0}}; }, {}, kMismatch},
      {"repeated code", [](fx::QbfSpec& s) { s.characters[1].code = 0x20; s.fallback_code = 0x20; }, {}, kOrder},
      {"falling code", [](fx::QbfSpec& s) { s.characters[2].code = 0x21; }, {}, kOrder},
      {"glyph index = count", [](fx::QbfSpec& s) { s.characters[1].glyph = 2; }, {}, kGlyph},
      {"absent glyph before later disorder", [](fx::QbfSpec& s) { s.characters[1].glyph = 9; s.characters[2].code = 0x10; }, {}, kGlyph},
      {"fallback between codes", [](fx::QbfSpec& s) { s.fallback_code = 0x30; }, {}, kFallback},
      {"disorder before absent fallback", [](fx::QbfSpec& s) { s.fallback_code = 0x30; s.characters[2].code = 0x21; }, {}, kOrder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fx::QbfSpec spec = small_font();
    if (c.spec) c.spec(spec);
    Bytes bytes = fx::build_qbf(spec);
    // Byte edits come after building, so the header still describes the undamaged font: one extra
    // byte makes 105 where the header accounts for 104.
    if (c.bytes) c.bytes(bytes);
    EXPECT_TRUE(fails_plainly(qbf::parse_qbf(bytes), ErrorKind::InvalidInput, c.message));
  }
}

TEST(QbfParse, SizeLimitIsThirtyTwoMebibytes) {
  // One byte over 32 MiB fails the size check; at 32 MiB the same bytes get as far as the size
  // equation.
  Bytes big(qbf::kMaxQbfBytes + 1, 0);
  const Bytes head = fx::build_qbf(small_font());
  // Only the 16 header bytes are copied. They pass the magic, encoding and cell checks, which
  // leaves the sizes as the only thing that can fail.
  std::copy(head.begin(), head.begin() + 16, big.begin());
  EXPECT_TRUE(fails_plainly(qbf::parse_qbf(big), ErrorKind::InvalidInput, "invalid QBF header or size"));
  big.pop_back();
  EXPECT_TRUE(fails_plainly(qbf::parse_qbf(big), ErrorKind::InvalidInput, "QBF directory/bitmap size mismatch"));
}

TEST(QbfParse, KeepsTheDirectoryAndCellAsStored) {
  fx::QbfSpec spec = small_font();
  spec.characters[0].code = 0;  // a first code of 0 is fine
  const Bytes bytes = fx::build_qbf(spec);
  const qbf::QbfFont font = parsed(spec);
  EXPECT_EQ(font.bytes(), bytes);
  ASSERT_EQ(font.characters().size(), 3u);
  EXPECT_EQ(font.characters()[0].code, 0);
  EXPECT_EQ(font.characters()[0].metrics, 0x04030201u);
  EXPECT_EQ(font.characters()[2].code, 0xA0);
  EXPECT_EQ(font.characters()[2].glyph_index, 0);
  // The bitmaps follow the 16-byte header and three directory entries of eight bytes, so they
  // start at byte 40.
  EXPECT_EQ(font.bitmap_start(), 16u + 3 * 8);
  EXPECT_EQ(font.glyph_count(), 2);
  EXPECT_EQ(font.fallback_code(), 0x41);
  EXPECT_EQ(font.width(), 8);
  EXPECT_EQ(font.height(), 8);
}

TEST(QbfCoverage, ExpandsNibblesHighFirstToTheFullRange) {
  fx::QbfSpec spec = small_font();
  spec.glyphs[1] = glyph(8, 8, 0x00);
  spec.glyphs[1][0] = 0xF0;
  spec.glyphs[1][1] = 0x1E;
  spec.glyphs[1][31] = 0x7F;
  const qbf::QbfFont font = parsed(spec);
  auto coverage = font.glyph_coverage(1);
  ASSERT_TRUE(coverage.has_value());
  ASSERT_EQ(coverage->size(), 64u);
  // Each 4-bit value is multiplied by 17, so that 15 becomes 255: 0xF0 gives 255 and 0, and 0x1E
  // gives 17 and 14 x 17 = 238.
  EXPECT_EQ(Bytes(coverage->begin(), coverage->begin() + 4), (Bytes{255, 0, 17, 238}));
  EXPECT_EQ(Bytes(coverage->end() - 2, coverage->end()), (Bytes{119, 255}));
  // The other 58 of the 64 pixels must stay zero, which shows that the edited bytes, 0, 1 and 31,
  // touch no pixels but their own.
  EXPECT_EQ(std::count(coverage->begin() + 4, coverage->end() - 2, 0), 58);
  EXPECT_EQ(*font.glyph_coverage(0), Bytes(64, 0));
  // With two glyphs, index 2 is the first one outside the table.
  EXPECT_TRUE(fails_plainly(font.glyph_coverage(2), ErrorKind::InvalidInput, "QBF glyph index outside bitmap table"));
  EXPECT_TRUE(fails_plainly(font.glyph_coverage(0xFFFF), ErrorKind::InvalidInput, "QBF glyph index outside bitmap table"));
}

// An HD font with the small font's codes on bigger cells, glyphs of the given fills.
fx::QbfSpec hd_of(std::uint8_t width, std::uint8_t height) {
  fx::QbfSpec s = small_font();
  s.width = width;
  s.height = height;
  // The first byte of the old glyph serves as the fill for the resized one, so glyph 0 stays blank
  // and glyph 1 keeps its 0xF0 pattern.
  for (auto& g : s.glyphs) g = glyph(width, height, g.empty() ? 0 : g[0]);
  return s;
}

// Both axes must grow by the same whole factor of at least 1. From 8 x 16, 32 x 64 gives 4 on both
// axes; 32 x 48 gives 4 and 3 and is refused. 16 x 32 to 24 x 48 is uniform, but 1.5 is not whole.
TEST(QbfPairing, DensityMustBeWholeAndUniform) {
  const struct {
    std::uint8_t nw, nh, hw, hh;
    int density;  // 0: refused
  } cases[] = {
      {8, 16, 32, 64, 4}, {8, 16, 32, 48, 0}, {8, 8, 8, 8, 1}, {16, 16, 8, 8, 0}, {16, 32, 24, 48, 0},
      {8, 16, 16, 16, 0}, {16, 16, 48, 48, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.nw} << "x" << int{c.nh} << " -> " << int{c.hw} << "x" << int{c.hh});
    const auto got = qbf::pair_font_coverage(parsed(hd_of(c.nw, c.nh)), parsed(hd_of(c.hw, c.hh)));
    if (c.density == 0) {
      EXPECT_TRUE(fails_plainly(got, ErrorKind::InvalidInput, "QBF replacement needs a uniform integral coverage density"));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got->find("density"), JsonValue(c.density));
    }
  }
}

TEST(QbfPairing, NamesTheFirstMissingNativeCharacter) {
  const struct {
    std::uint16_t code;
    const char* message;
  } cases[] = {
      {0xE9, "QBF replacement is missing native character U+00E9"},
      {0x41, "QBF replacement is missing native character U+0041"},
      {0x1E9E, "QBF replacement is missing native character U+1E9E"},
      {0x0, "QBF replacement is missing native character U+0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fx::QbfSpec native = small_font();
    // 0xFFFF exists in both fonts, so the tested code is the only one missing. It also serves as
    // the fallback, which must be in the directory for the font to parse.
    native.characters = {{c.code, 1, 0}, {0xFFFF, 0, 0}};
    native.fallback_code = 0xFFFF;
    fx::QbfSpec hd = hd_of(16, 16);
    // 0x1F and 0xFFFF surround most of the tested codes, while code 0 lies before the first HD
    // entry, so the lookup misses both inside the directory and ahead of it.
    hd.characters = {{0x1F, 0, 0}, {0xFFFF, 1, 0}};
    hd.fallback_code = 0x1F;
    EXPECT_TRUE(fails_plainly(qbf::pair_font_coverage(parsed(native), parsed(hd)), ErrorKind::InvalidInput, c.message));
  }
}

TEST(QbfPairing, SharedNativeGlyphsNeedIdenticalHdBitmaps) {
  // Native: 0x20 and 0xA0 share glyph 0. In the HD font they have glyphs of their own.
  fx::QbfSpec hd = hd_of(16, 16);
  hd.characters = {{0x20, 0, 0}, {0x41, 1, 0}, {0xA0, 2, 0}};
  // Glyph 2 starts as a copy of glyph 0. The native alias then maps to two HD indices with equal
  // pixels, which is accepted: bitmaps are compared, not indices.
  hd.glyphs.push_back(hd.glyphs[0]);
  const qbf::QbfFont native = parsed(small_font());
  EXPECT_TRUE(qbf::pair_font_coverage(native, parsed(hd)).has_value());
  // One differing byte is enough for a conflict, since native glyph 0 could no longer be replaced
  // by a single HD bitmap.
  hd.glyphs[2][5] = 0x01;
  EXPECT_TRUE(fails_plainly(qbf::pair_font_coverage(native, parsed(hd)), ErrorKind::InvalidInput,
                            "QBF native glyph alias maps to conflicting HD coverage"));
  // The same HD glyph for characters of different native glyphs is no conflict.
  hd.characters = {{0x20, 1, 0}, {0x41, 1, 0}, {0xA0, 1, 0}};
  EXPECT_TRUE(qbf::pair_font_coverage(native, parsed(hd)).has_value());
}

TEST(QbfPairing, DescribesEveryNativeCharacter) {
  fx::QbfSpec hd = hd_of(16, 16);
  // The HD fallback differs from the native one on purpose: the result must report 65, the native
  // font's code.
  hd.fallback_code = 0x20;
  // Extra HD characters are ignored; 0x41's metrics differ, 0x20's and 0xA0's do not.
  hd.characters = {{0x1F, 1, 7}, {0x20, 0, 0x04030201}, {0x41, 1, 0x00000100}, {0xA0, 0, 0x04030201}, {0x100, 1, 0}};
  const fx::QbfSpec native_spec = small_font();
  const Bytes native_bytes = fx::build_qbf(native_spec), hd_bytes = fx::build_qbf(hd);
  auto got = qbf::pair_font_coverage(parsed(native_spec), parsed(hd));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Metrics appear as hex in stored byte order, lowest byte first, so 0x04030201 reads 01020304.
  // They come from the native font; the HD value for 0x41 only raises the difference count to 1.
  kelvo_base::JsonObject want = assets_test::object(R"({
    "native_sha256": "", "coverage_sha256": "", "logical_cell": [8, 8], "coverage_cell": [16, 16],
    "density": 2, "fallback_code": 65,
    "characters": [
      {"code": 32, "native_glyph": 0, "coverage_glyph": 0, "native_metrics_hex": "01020304"},
      {"code": 65, "native_glyph": 1, "coverage_glyph": 1, "native_metrics_hex": "00000000"},
      {"code": 160, "native_glyph": 0, "coverage_glyph": 0, "native_metrics_hex": "01020304"}],
    "replacement_metric_differences": 1})");
  // The digests cover the complete font files as built, so they are computed here from the same
  // bytes.
  want.insert_or_assign("native_sha256", kelvo_base::hashing::sha256_hex(native_bytes));
  want.insert_or_assign("coverage_sha256", kelvo_base::hashing::sha256_hex(hd_bytes));
  EXPECT_EQ(*got, want);
}

TEST(QbfPairing, LatinFixtureFontsPairAcrossRegions) {
  // One European HD font serves both regions, since it has every character the American native
  // font needs.
  const qbf::QbfFont hd = parsed(fx::latin_qbf(4, fx::LatinRegion::Europe, 40));
  for (auto region : {fx::LatinRegion::Europe, fx::LatinRegion::America}) {
    const fx::QbfSpec spec = fx::latin_qbf(1, region);
    auto got = qbf::pair_font_coverage(parsed(spec), hd);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got->find("density"), JsonValue(4));
    EXPECT_EQ(got->find("characters")->as_array()->size(), spec.characters.size());
    // The expected count relies on the fixture giving the HD font other metrics exactly for codes
    // divisible by seven.
    const auto differ = std::count_if(spec.characters.begin(), spec.characters.end(),
                                      [](const fx::QbfChar& c) { return c.code % 7 == 0; });
    EXPECT_EQ(*got->find("replacement_metric_differences"), JsonValue(static_cast<std::uint64_t>(differ)));
  }
  // A European native font is not covered by an American HD font.
  EXPECT_TRUE(fails_plainly(qbf::pair_font_coverage(parsed(fx::latin_qbf(1, fx::LatinRegion::Europe)),
                                                    parsed(fx::latin_qbf(2, fx::LatinRegion::America))),
                            ErrorKind::InvalidInput, "QBF replacement is missing native character U+00C4"));
}

}  // namespace
