/*
 * Checks how a native MM3D GZFX font and an HD QBF font are combined into a pack of native and
 * enlarged coverage sheets with a manifest. The early tests cover the helpers: pixel addressing,
 * ink bounds and the median. The next ones feed font::prepare with fonts built from gz::Spec, each
 * altered in one respect, to find the limits of the format and of the reviewed texts. The last
 * ones unzip the pack and compare pixels, letter metrics and the manifest. The coverage sheets
 * have four times the native width and height, and that factor runs through the sizes and
 * coordinates used there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/gzfx_font.hpp"
#include "fixtures/qbf_font.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_font.hpp"
#include "kelvo_assets/qbf.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"

namespace {

namespace font = kelvo_assets::mm3d_font;
namespace gz = kelvo_fixtures::gzfx;
using assets_test::fails_plainly;
using kelvo_base::ErrorKind;
using kelvo_base::JsonValue;
using Bytes = std::vector<std::uint8_t>;

// Many different refusals share this one message, so a test cannot tell from it which check fired.
// That is why the cases below start from a valid font and change a single property.
constexpr const char* kContract = "Invalid MM GZFX font contract";

// Expects valid JSON, because the parse result is dereferenced straight away.
JsonValue specs(const std::string& text) { return kelvo_base::legacy_json::parse(text)->value; }

struct FontMember {
  std::string name;
  Bytes data;
};
// The members of a stored ZIP, by walking its local headers.
std::vector<FontMember> stored_members(const Bytes& zip) {
  // Values are little-endian. The result is widened to size_t so that u32 can shift the upper half
  // by 16 without overflowing an int.
  const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(zip[at] | zip[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::vector<FontMember> out;
  // A local header has 30 fixed bytes. The walk ends at the first record with another signature,
  // which in a ZIP is the central directory after the last member.
  for (std::size_t at = 0; at + 30 <= zip.size() && u32(at) == 0x04034b50;) {
    // Offset 18 holds the compressed size, which equals the data length because the members are
    // stored without compression.
    const std::size_t size = u32(at + 18), name = u16(at + 26), extra = u16(at + 28);
    FontMember m;
    m.name.assign(zip.begin() + static_cast<std::ptrdiff_t>(at + 30), zip.begin() + static_cast<std::ptrdiff_t>(at + 30 + name));
    const std::size_t data = at + 30 + name + extra;
    m.data.assign(zip.begin() + static_cast<std::ptrdiff_t>(data), zip.begin() + static_cast<std::ptrdiff_t>(data + size));
    out.push_back(std::move(m));
    at = data + size;
  }
  return out;
}
const JsonValue& no_specs() {
  static const JsonValue empty = specs("{}");
  return empty;
}
// Built once and then shared, since nearly every prepare call in these tests needs the same HD
// font.
const Bytes& hd() {
  static const Bytes bytes = kelvo_fixtures::hd_latin_font();
  return bytes;
}

TEST(MmStaticFontTest, ZOrderAddressing) {
  struct Case {
    std::size_t width, x, y, pixel;
  };
  // Sheets are made of tiles of 8 x 8 pixels in row order, and inside a tile the bits of x and y
  // alternate, starting with x. For width 24 and pixel (9, 9) the tile is 1 * 3 + 1 = 4 and the
  // place inside it is (1, 1), or 3, which gives 4 * 64 + 3 = 259.
  const Case cases[] = {{8, 1, 0, 1},  {8, 0, 1, 2},  {8, 2, 0, 4},   {8, 0, 2, 8},   {8, 7, 7, 63},
                        {16, 8, 0, 64}, {16, 0, 8, 128}, {16, 15, 15, 255}, {24, 9, 9, 4 * 64 + 3}};
  for (const Case& c : cases) {
    Bytes sheet(c.width * 16 / 2, 0);
    font::write(sheet, c.width, c.x, c.y, 0x1B);  // cut to four bits: 0xB
    Bytes expected(sheet.size(), 0);
    // Two pixels share a byte, the even one in the low half. Pixel 259 therefore lands in the high
    // half of byte 129.
    expected[c.pixel / 2] = c.pixel % 2 ? 0xB0 : 0x0B;
    EXPECT_EQ(sheet, expected) << c.x << "," << c.y;
    EXPECT_EQ(font::read(sheet, c.width, c.x, c.y), 0xB);
    EXPECT_EQ(gz::z_order(c.width, c.x, c.y), c.pixel);  // the fixture's writer agrees
  }
  // Every pixel of a 16 x 16 sheet, both nibbles of every byte.
  Bytes sheet(16 * 16 / 2, 0);
  // The whole sheet is written before anything is read back, so a write that damages the other
  // half of its byte or hits a wrong address shows up.
  for (std::size_t y = 0; y < 16; ++y)
    for (std::size_t x = 0; x < 16; ++x) font::write(sheet, 16, x, y, static_cast<std::uint8_t>((x * 3 + y * 5) % 16));
  for (std::size_t y = 0; y < 16; ++y)
    for (std::size_t x = 0; x < 16; ++x) EXPECT_EQ(font::read(sheet, 16, x, y), (x * 3 + y * 5) % 16) << x << "," << y;
}

TEST(MmStaticFontTest, BoundsAndMedian) {
  const Bytes none(12, 0);
  EXPECT_FALSE(font::bounds(none, 4, 3));
  Bytes one(12, 0);
  one[1 * 4 + 2] = 17;
  one[2 * 4 + 1] = 255;
  // The order is left, top, right, bottom, with right and bottom one past the ink. The inked
  // pixels are (2, 1) and (1, 2), so the box runs from 1 up to but not including 3 both ways.
  EXPECT_EQ(font::bounds(one, 4, 3), (std::array<std::size_t, 4>{1, 1, 3, 3}));
  EXPECT_FALSE(font::median({}));
  EXPECT_EQ(font::median({5, 1, 3}), 3);
  EXPECT_EQ(font::median({4, 1, 3, 2}), 3);  // the upper middle
}

TEST(MmStaticFontTest, HeaderAndTableLimits) {
  struct Case {
    const char* what;
    void (*apply)(gz::Spec&);
    bool passes;
  };
  // Where a limit has two sides, the last accepted value stands near the first refused one. Record
  // sizes are minimums: 47, 7 and 11 fail while larger ones pass. A sheet 1024 wide holds only
  // eight cells of width 128, so that case folds the columns to stay inside. Width 1032 is a
  // multiple of 8 but above 1024, and 12 is not a multiple of 8. The normal sheet is 64 high with
  // cells of 16, so its rows are 0 to 3 and row 4 lies outside.
  const Case cases[] = {
      {"16 pages", [](gz::Spec& s) { s.pages.resize(16, gz::Page{8, 8}); }, true},
      {"17 pages", [](gz::Spec& s) { s.pages.resize(17, gz::Page{8, 8}); }, false},
      {"no page", [](gz::Spec& s) { s.page_count = 0; }, false},
      {"cell 128 wide", [](gz::Spec& s) { s.cell_width = 128; s.pages[0].width = 16 * 128; s.pages[0].width = 1024; for (auto& c : s.chars) { c.column = static_cast<std::uint8_t>(c.column % 8); } }, true},
      {"cell 129 wide", [](gz::Spec& s) { s.cell_width = 129; }, false},
      {"cell 129 high", [](gz::Spec& s) { s.cell_height = 129; }, false},
      {"cell 0 wide", [](gz::Spec& s) { s.cell_width = 0; }, false},
      {"format 0x202", [](gz::Spec& s) { s.format = 0x202; }, true},
      {"format 0x203", [](gz::Spec& s) { s.format = 0x203; }, false},
      {"header size 47", [](gz::Spec& s) { s.header_size = 47; }, false},
      {"page record 7", [](gz::Spec& s) { s.page_record = 7; }, false},
      {"character record 11", [](gz::Spec& s) { s.char_record = 11; }, false},
      {"larger records", [](gz::Spec& s) { s.header_size = 64; s.page_record = 16; s.char_record = 20; }, true},
      {"same code twice", [](gz::Spec& s) { s.chars[1].code = s.chars[0].code; }, false},
      {"codes descending", [](gz::Spec& s) { std::swap(s.chars[0].code, s.chars[1].code); }, false},
      {"page equal to the count", [](gz::Spec& s) { s.chars[3].page = 1; }, false},
      {"first metric 129", [](gz::Spec& s) { s.chars[3].first_metric = 129; }, false},
      {"second metric 128", [](gz::Spec& s) { s.chars[3].second_metric = 128; }, true},
      {"sheet 1024 x 1024", [](gz::Spec& s) { s.pages[0] = {1024, 1024}; }, true},
      {"sheet 1032 wide", [](gz::Spec& s) { s.pages[0] = {1032, 64}; }, false},
      {"sheet 12 wide", [](gz::Spec& s) { s.pages[0].width = 12; }, false},
      {"sheet 0 high", [](gz::Spec& s) { s.pages[0].height = 0; }, false},
      {"cell outside its sheet", [](gz::Spec& s) { s.chars[0].row = 4; }, false},
      {"character count past the file", [](gz::Spec& s) { s.char_count = 65536; }, false},
      {"65,537 characters", [](gz::Spec& s) { s.char_count = 65537; }, false},
  };
  for (const Case& c : cases) {
    gz::Spec spec = gz::latin();
    c.apply(spec);
    const auto result = font::prepare(gz::build(spec), hd(), no_specs());
    if (c.passes)
      EXPECT_TRUE(result) << c.what << ": " << result.error().message;
    else
      EXPECT_TRUE(fails_plainly(result, ErrorKind::InvalidInput, kContract)) << c.what;
  }
  // 65,536 characters (most of them in one shared cell) are accepted.
  gz::Spec many = gz::latin();
  // Codes must ascend, so the added ones start at 0x100, above the letters already present. Column
  // 15 of row 3 is the last cell of the sheet.
  for (std::uint32_t code = 0x100; many.chars.size() < 65536; ++code) many.chars.push_back({code, 0, 15, 3, 8, 8, false});
  EXPECT_TRUE(font::prepare(gz::build(many), hd(), no_specs()));
  // Pixels outside the file, and a sheet that starts inside the character table.
  std::vector<std::size_t> offsets;
  const Bytes bytes = gz::build(gz::latin(), &offsets);
  EXPECT_TRUE(fails_plainly(font::prepare(std::span(bytes).first(bytes.size() - 1), hd(), no_specs()),
                            ErrorKind::InvalidInput, kContract));
  Bytes early = bytes;
  // The first page record follows the 48 byte header and begins with the offset of its pixels.
  // Only the two low bytes are rewritten, which is enough for an offset this small.
  early[48] = static_cast<std::uint8_t>(offsets[0] - 1);
  early[49] = static_cast<std::uint8_t>((offsets[0] - 1) >> 8);
  EXPECT_TRUE(fails_plainly(font::prepare(early, hd(), no_specs()), ErrorKind::InvalidInput, kContract));
  // Every cut of the file fails plainly.
  for (std::size_t n = 0; n < offsets[0] + 8; ++n)
    EXPECT_TRUE(fails_plainly(font::prepare(std::span(bytes).first(n), hd(), no_specs()), ErrorKind::InvalidInput, kContract)) << n;
  Bytes magic = bytes;
  magic[3] = 'Y';
  EXPECT_TRUE(fails_plainly(font::prepare(magic, hd(), no_specs()), ErrorKind::InvalidInput, kContract));
}

TEST(MmStaticFontTest, SizeLimitOfTheFontFile) {
  gz::Spec spec = gz::latin();
  // The limit is inclusive: a file padded to exactly kMaxFontBytes passes, and one more byte is
  // refused.
  spec.pad_to = font::kMaxFontBytes;
  Bytes bytes = gz::build(spec);
  EXPECT_TRUE(font::prepare(bytes, hd(), no_specs()));
  bytes.push_back(0);
  EXPECT_TRUE(fails_plainly(font::prepare(bytes, hd(), no_specs()), ErrorKind::InvalidInput, kContract));
}

TEST(MmStaticFontTest, ReviewedCharactersMustBeInTheNativeFont) {
  const Bytes native = gz::build(gz::latin());
  struct Case {
    const char* specs;
    const char* failure;  // nullptr: passes
  };
  // Line feed, tab and C1 controls need no record in the font. Markup is not interpreted here, so
  // "{A}" fails at its opening brace. A surrogate pair counts as one character, U+1F600. An empty
  // object of languages passes, but a language that is present must have an edits array, and each
  // edit in it a text string.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"en":{"edits":[]},"de":{"edits":[{"text":"Hallo\nWelt\t"}]}})", nullptr},
      {R"({"en":{"edits":[{"text":"caf\u00e9"}]}})", "Native MM font lacks reviewed character U+00E9"},
      {R"({"en":{"edits":[{"text":"{A}"}]}})", "Native MM font lacks reviewed character U+007B"},
      {R"({"en":{"edits":[{"text":"ab\u0085"}]}})", nullptr},  // a C1 control needs no record
      {R"({"en":{"edits":[{"text":"\ud83d\ude00"}]}})", "Native MM font lacks reviewed character U+1F600"},
      {R"({"en":{}})", kContract},
      {R"({"en":{"edits":{}}})", kContract},
      {R"({"en":{"edits":[{"text":5}]}})", kContract},
      {R"({"en":{"edits":[{"section":1}]}})", kContract},
      {R"({"en":{"edits":[7]}})", kContract},
      {R"({"en":7})", kContract},
      {R"([])", kContract},
  };
  for (const Case& c : cases) {
    const auto result = font::prepare(native, hd(), specs(c.specs));
    if (c.failure == nullptr)
      EXPECT_TRUE(result) << c.specs << ": " << result.error().message;
    else
      EXPECT_TRUE(fails_plainly(result, ErrorKind::InvalidInput, c.failure)) << c.specs;
  }
}

// A sheet's pixels, in rows from the top.
Bytes pixels_of(const Bytes& sheet, std::size_t width, std::size_t height) {
  // Undoes the tile order and spreads the pixels to one byte each, so that the tests can index a
  // sheet as y * width + x.
  Bytes out(width * height);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) out[y * width + x] = font::read(sheet, width, x, y);
  return out;
}

struct Unpacked {
  Bytes native;
  Bytes coverage;
  JsonValue manifest;
  std::string manifest_text;
};

// Meant for fonts with a single page, whose pack has exactly three members in a fixed order with
// the manifest last.
Unpacked unpack(const font::StaticFont& made) {
  const auto members = stored_members(made.pack);
  Unpacked out;
  EXPECT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "native/0.a4");
  EXPECT_EQ(members[1].name, "coverage/0.a4");
  EXPECT_EQ(members[2].name, "manifest.json");
  out.native = members[0].data;
  out.coverage = members[1].data;
  out.manifest_text.assign(members[2].data.begin(), members[2].data.end());
  out.manifest = kelvo_base::legacy_json::parse(out.manifest_text)->value;
  return out;
}

// An HD font of 8 x 8 glyphs: glyph 0 fully inked, glyph 1 empty, glyph 2 a left half.
Bytes small_hd(const std::vector<kelvo_fixtures::QbfChar>& characters) {
  // The list must not be empty, because its first character also serves as the fallback.
  kelvo_fixtures::QbfSpec spec;
  spec.width = 8;
  spec.height = 8;
  spec.fallback_code = characters.front().code;
  spec.characters = characters;
  Bytes half(32, 0);
  // A glyph row of eight pixels takes four bytes, at four bits a pixel, so two bytes of 0xFF ink
  // the left four pixels.
  for (std::size_t row = 0; row < 8; ++row) half[row * 4] = 0xFF, half[row * 4 + 1] = 0xFF;
  spec.glyphs = {Bytes(32, 0xFF), Bytes(32, 0), half};
  return kelvo_fixtures::build_qbf(spec);
}

TEST(MmStaticFontTest, CellsRedrawnOnlyWithOneRealGlyph) {
  // Without any metric letter every glyph is stretched onto its native ink box.
  gz::Spec spec;
  // The sheet holds four cells of 8 x 16 side by side, one for each situation listed below.
  spec.pages = {gz::Page{32, 16}};
  spec.chars = {
      {'!', 0, 0, 0},              // alone, HD glyph 0: redrawn
      {'"', 0, 1, 0}, {'#', 0, 1, 0},  // shared, both HD glyph 0: redrawn once
      {'$', 0, 2, 0}, {'%', 0, 2, 0},  // shared, HD glyphs 0 and 2: native
      {'&', 0, 3, 0},              // not in the HD font: native
  };
  const Bytes native = gz::build(spec);
  const Bytes hd_font = small_hd({{'!', 0}, {'"', 0}, {'#', 0}, {'$', 0}, {'%', 2}});
  const auto made = font::prepare(native, hd_font, no_specs());
  ASSERT_TRUE(made) << made.error().message;
  const Unpacked pack = unpack(*made);
  EXPECT_EQ(made->manifest, pack.manifest);
  // Counts cells and not characters: the two characters that share column 1 add one.
  // native_characters counts all six table entries, including those whose cells stay native.
  EXPECT_EQ(*pack.manifest.as_object()->find("replaced_cells"), JsonValue(2));
  EXPECT_EQ(*pack.manifest.as_object()->find("native_characters"), JsonValue(6));

  const Bytes native_pixels = pixels_of(pack.native, 32, 16);
  const Bytes cover = pixels_of(pack.coverage, 128, 64);
  for (std::size_t y = 0; y < 64; ++y)
    for (std::size_t x = 0; x < 128; ++x) {
      // Each native pixel covers a block of 4 x 4. Coverage pixel (70, 9), for example, comes from
      // native pixel (17, 2) and lies in cell 70 / 32 = 2, which must stay native.
      const std::uint8_t enlarged = native_pixels[(y / 4) * 32 + x / 4];
      const std::size_t cell = x / 32;
      if (cell >= 2) {
        EXPECT_EQ(cover[y * 128 + x], enlarged) << x << "," << y;
      } else {
        // Redrawn: full coverage exactly over the enlarged native ink box, 0 elsewhere.
        EXPECT_EQ(cover[y * 128 + x], enlarged != 0 ? 15 : 0) << x << "," << y;
      }
    }
  // A cell whose only HD glyph has no ink keeps its enlarged native pixels and is not counted.
  const Bytes empty_hd = small_hd({{'!', 1}, {'"', 1}, {'#', 1}});
  // Every character the two fonts share points to the empty glyph here, so no cell at all can be
  // redrawn and the whole font is refused.
  const auto none = font::prepare(native, empty_hd, no_specs());
  EXPECT_TRUE(fails_plainly(none, ErrorKind::InvalidInput, "HD font has no compatible MM glyphs"));
  // HD font refusals come through unchanged.
  const auto broken = font::prepare(native, Bytes{1, 2, 3}, no_specs());
  ASSERT_FALSE(broken);
  // Compared with the parser's own message, so the test holds even if the wording there changes.
  EXPECT_EQ(broken.error().message, kelvo_assets::qbf::parse_qbf(Bytes{1, 2, 3}).error().message);
}

TEST(MmStaticFontTest, MetricsFromTheLettersBothFontsHave) {
  const gz::Spec spec = gz::latin();
  const Bytes native = gz::build(spec);
  const auto hd_font = *kelvo_assets::qbf::parse_qbf(hd());
  // font_metrics takes an already parsed font, so the fields are filled in by hand to match the
  // layout that gz::build gives the Latin font.
  font::NativeFont parsed;
  parsed.bytes = native;
  parsed.header_size = 48;
  parsed.page_record = 8;
  parsed.pages = 1;
  // Header, one page record and 12 bytes for each character: 48 + 8 + 12 * 52 = 680.
  parsed.table_end = 48 + 8 + 12 * spec.chars.size();
  parsed.cell_width = 8;
  parsed.cell_height = 16;
  font::CellMap cells;
  // Column and row are packed into one number with the row in the high byte, so column 5 in row 2
  // becomes 0x0205. Characters that share a cell get equal values.
  for (const auto& c : spec.chars) cells[c.code] = {c.page, static_cast<std::uint16_t>(c.column | c.row << 8)};
  font::GlyphMap glyphs;
  for (const auto& c : hd_font.characters()) glyphs[c.code] = c.glyph_index;

  const auto metrics = font::font_metrics(parsed, cells, hd_font, glyphs);
  ASSERT_TRUE(metrics);
  // There are two levels to check: the outer one tells whether the call failed, the inner one
  // whether the fonts have enough letters in common to give metrics.
  ASSERT_TRUE(*metrics);
  // The fixture's native small letters end on row 12 and its capitals span rows 2 to 12.
  EXPECT_EQ((*metrics)->native_baseline, 48.0);
  EXPECT_GT((*metrics)->scale, 0.0);

  // Only "E" and "a" in common: the medians of those present.
  font::GlyphMap two{{'E', glyphs.at('E')}, {'a', glyphs.at('a')}};
  // One capital and one small letter are enough: "E" gives a capital height and "a" a baseline,
  // and the median of a single value is that value.
  const auto few = font::font_metrics(parsed, cells, hd_font, two);
  ASSERT_TRUE(few && *few);
  EXPECT_EQ((*few)->native_baseline, 48.0);
  // No baseline letter: no metrics, so every glyph is stretched.
  font::GlyphMap caps;
  for (const char c : std::string_view("EFHILT")) caps[static_cast<std::uint32_t>(c)] = glyphs.at(static_cast<std::uint32_t>(c));
  const auto none = font::font_metrics(parsed, cells, hd_font, caps);
  // Too few common letters is not a failure: the call succeeds and returns an empty inner value.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(MmStaticFontTest, PackMembersAndManifest) {
  gz::Spec spec = gz::latin();
  spec.pages.push_back(gz::Page{16, 16});  // a page no character uses
  const Bytes native = gz::build(spec);
  const auto made = font::prepare(native, hd(), no_specs());
  ASSERT_TRUE(made) << made.error().message;
  const auto members = stored_members(made->pack);
  // Each of the two pages gives a native and a coverage member, even the page without characters,
  // and the manifest makes the fifth.
  ASSERT_EQ(members.size(), 5u);
  const std::vector<std::string> names{"native/0.a4", "coverage/0.a4", "native/1.a4", "coverage/1.a4", "manifest.json"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(members[i].name, names[i]);
  EXPECT_EQ(members[0].data.size(), 128u * 64 / 2);
  // Sixteen coverage pixels stand for each native one, at half a byte each, which makes 8 bytes
  // per native pixel and 65536 for this sheet.
  EXPECT_EQ(members[1].data.size(), 128u * 64 * 8);
  EXPECT_EQ(members[3].data.size(), 16u * 16 * 8);
  EXPECT_EQ(members[3].data, Bytes(16 * 16 * 8, 0));  // an empty page enlarges to nothing

  const std::string text(members[4].data.begin(), members[4].data.end());
  // The manifest is compared as text, so key order and the absence of spaces are fixed too. Its
  // hashes are recomputed from the members of this pack. Here both counts are 52, since each
  // letter has its own cell and an HD glyph to fill it.
  const std::string expected =
      std::string(R"({"format":"ostrelin_static_font_coverage_v1","source_format":"MM3D GZFX","source_sha256":")") +
      kelvo_base::hashing::sha256_hex(native) + R"(","coverage_source_sha256":")" + kelvo_base::hashing::sha256_hex(hd()) +
      R"(","minimum_output_height":480,"native_characters":52,"replaced_cells":52,"sheets":[{"width":128,"height":64,"density":4,"native_file":"native/0.a4","coverage_file":"coverage/0.a4","native_sha256":")" +
      kelvo_base::hashing::sha256_hex(members[0].data) + R"(","coverage_sha256":")" +
      kelvo_base::hashing::sha256_hex(members[1].data) +
      R"("},{"width":16,"height":16,"density":4,"native_file":"native/1.a4","coverage_file":"coverage/1.a4","native_sha256":")" +
      kelvo_base::hashing::sha256_hex(members[2].data) + R"(","coverage_sha256":")" +
      kelvo_base::hashing::sha256_hex(members[3].data) + R"("}]})";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(made->manifest, kelvo_base::legacy_json::parse(text)->value);
  // Each redrawn cell keeps inside its own area: every pixel outside all cells is still 0.
  const Bytes cover = pixels_of(members[1].data, 512, 256);
  // The 52 letters fill three rows of 16 cells and four cells of the last row. An enlarged cell is
  // 32 wide and 64 high, so the unused area begins at x = 128 and y = 192.
  for (std::size_t y = 0; y < 256; ++y)
    for (std::size_t x = 0; x < 512; ++x)
      if (y >= 3 * 64 && x >= 4 * 8 * 4) {
        EXPECT_EQ(cover[y * 512 + x], 0) << x << "," << y;
      }
}

}  // namespace
