// The static coverage font pack. Every field of the native font is checked before it is used;
// sheets and cells are addressed only after their page record and cell were checked.
#include "kelvo_assets/mm3d_layer/mm3d_font.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "kelvo_assets/le_fields.hpp"
#include "kelvo_assets/zip.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"

namespace kelvo_assets::mm3d_font {

namespace {

using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

// Turns a native GZFX font and an HD font into a stored zip of enlarged 4-bit sheets with a
// manifest. The native header and character table are checked first and give a map from character
// to page and cell; inverted, it tells which HD glyphs each cell stands for. Every sheet is
// enlarged by pixel repetition, then cells with one clear HD glyph are cleared and redrawn from
// it. Placement uses baseline and cap height measured over sample letters, or the ink boxes when
// those cannot be measured.
constexpr std::uint32_t kNoHdGlyph = 65535;

// A page record, checked: its sheet lies inside the font.
struct PageSheet {
  // A view into the native font's bytes, not a copy, so the font must outlive it.
  ByteView pixels;
  std::size_t width = 0;
  std::size_t height = 0;
};

// Reads one page record and checks that its sheet lies behind the tables and inside the file. The
// page number must already be below the font's page count.
Result<PageSheet> page_sheet_gzfx(const NativeFont& font, std::size_t page) {
  const std::size_t at = font.header_size + page * font.page_record;
  const std::uint32_t offset = KELVO_TRY(u32at(font.bytes, at));
  const std::uint16_t width = KELVO_TRY(u16at(font.bytes, at + 4));
  const std::uint16_t height = KELVO_TRY(u16at(font.bytes, at + 6));
  // Whole multiples of 8 are needed because pixels are addressed in tiles of 8 by 8.
  if (width == 0 || width > 1024 || width % 8 != 0 || height == 0 || height > 1024 || height % 8 != 0)
    return fail(invalid());
  // Two pixels share a byte: 64 by 32 pixels take 1024 bytes.
  const std::size_t size = std::size_t{width} * height / 2;
  // The offset is compared with the file size before it is subtracted, as the unsigned difference
  // would otherwise wrap to a huge value.
  if (offset < font.table_end || offset > font.bytes.size() || font.bytes.size() - offset < size)
    return fail(invalid());
  return PageSheet{font.bytes.subspan(offset, size), width, height};
}

struct CellBox {
  std::size_t left = 0;
  std::size_t top = 0;
};

// The low byte of a cell is its column and the high byte its row: 0x0203 with cells of 16 by 20
// gives left 48 and top 40. The whole cell must fit in the sheet, so later pixel reads need no
// check.
Result<CellBox> cell_box_gzfx(const NativeFont& font, const PageSheet& sheet, std::uint16_t cell) {
  const CellBox box{std::size_t{static_cast<std::uint8_t>(cell)} * font.cell_width,
                    std::size_t{static_cast<std::uint16_t>(cell >> 8)} * font.cell_height};
  if (box.left + font.cell_width > sheet.width || box.top + font.cell_height > sheet.height) return fail(invalid());
  return box;
}

// A native cell's pixels in rows from the top.
Result<Bytes> native_cell_gzfx(const NativeFont& font, std::uint16_t page, std::uint16_t cell) {
  const PageSheet sheet = KELVO_TRY(page_sheet_gzfx(font, page));
  const CellBox box = KELVO_TRY(cell_box_gzfx(font, sheet, cell));
  // The copy holds one byte per pixel, each 0 to 15, unlike the packed sheet.
  Bytes values(font.cell_width * font.cell_height);
  for (std::size_t y = 0; y < font.cell_height; ++y)
    for (std::size_t x = 0; x < font.cell_width; ++x)
      values[y * font.cell_width + x] = read(sheet.pixels, sheet.width, box.left + x, box.top + y);
  return values;
}

bool control_character_gzfx(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Requires the native font to hold each character of every edit text, and names the first one that
// is missing. The texts are read as they are, so the braces and names of markup are checked like
// other characters.
kelvo_base::Status check_reviewed_gzfx(const JsonValue& specs, const CellMap& cells) {
  const JsonObject* languages = specs.as_object();
  if (languages == nullptr) return fail(invalid());
  for (const auto& [code, language] : *languages) {
    const JsonObject* spec = language.as_object();
    const JsonValue* edits = spec ? spec->find("edits") : nullptr;
    if (edits == nullptr || !edits->is_array()) return fail(invalid());
    for (const JsonValue& edit : *edits->as_array()) {
      const JsonObject* object = edit.as_object();
      const JsonValue* text = object ? object->find("text") : nullptr;
      if (text == nullptr || !text->is_string()) return fail(invalid());
      const std::string& value = *text->as_string();
      // The loop has no step of its own; next_code_point moves pos on.
      for (std::size_t pos = 0; pos < value.size();) {
        const char32_t c = kelvo_base::legacy_json::next_code_point(value, pos);
        // Control characters, line breaks among them, need no cell in the font.
        if (control_character_gzfx(c) || cells.contains(static_cast<std::uint32_t>(c))) continue;
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(c));
        return fail(KelvoError::invalid(std::string("Native MM font lacks reviewed character U+") + digits));
      }
    }
  }
  return {};
}

// The pixel of the enlarged native sheet and the redrawn cells, as one pass per page.
struct SheetResult {
  Bytes coverage;
  std::size_t replaced = 0;
};

void enlarge_gzfx(const PageSheet& sheet, Bytes& coverage) {
  // The enlarged width goes to write, because the tile order depends on the width of the sheet
  // being written.
  const std::size_t wide = sheet.width * kDensity;
  for (std::size_t y = 0; y < sheet.height; ++y)
    for (std::size_t x = 0; x < sheet.width; ++x) {
      const std::uint8_t value = read(sheet.pixels, sheet.width, x, y);
      if (value == 0) continue;  // the sheet starts out cleared
      for (std::size_t dy = 0; dy < kDensity; ++dy)
        for (std::size_t dx = 0; dx < kDensity; ++dx)
          write(coverage, wide, x * kDensity + dx, y * kDensity + dy, value);
    }
}

using Owners = std::map<std::pair<std::uint16_t, std::uint16_t>, std::set<std::uint32_t>>;

// Starts from the enlarged native sheet and redraws the cells it can, so a cell that is skipped
// still shows its native shape.
Result<SheetResult> coverage_sheet_gzfx(const NativeFont& font, std::uint16_t page, const Owners& owners,
                                        const qbf::QbfFont& hd, const std::optional<FontMetrics>& metrics) {
  const PageSheet sheet = KELVO_TRY(page_sheet_gzfx(font, page));
  SheetResult result;
  // Both sides are multiples of 8, so halving the pixel count for two pixels per byte loses
  // nothing.
  result.coverage.assign(sheet.width * sheet.height * kDensity * kDensity / 2, 0);
  enlarge_gzfx(sheet, result.coverage);
  const std::size_t wide = sheet.width * kDensity;
  const std::size_t hd_width = hd.width();
  const std::size_t hd_height = hd.height();
  // Owners are ordered by page and then cell, so the cells of one page lie together, starting at
  // the first key not below {page, 0}.
  for (auto it = owners.lower_bound({page, 0}); it != owners.end() && it->first.first == page; ++it) {
    const std::set<std::uint32_t>& glyphs = it->second;
    // A cell shared by characters with different HD glyphs cannot show them all and stays native.
    // Characters that share one glyph count once in the set; a character without a glyph adds
    // kNoHdGlyph, which also keeps the cell native.
    if (glyphs.size() != 1 || *glyphs.begin() == kNoHdGlyph) continue;
    const CellBox box = KELVO_TRY(cell_box_gzfx(font, sheet, it->first.second));
    const Bytes native = KELVO_TRY(native_cell_gzfx(font, page, it->first.second));
    const auto ink = bounds(native, font.cell_width, font.cell_height);
    // Blank cells are left before the clearing below, so nothing is erased without a glyph to put
    // there.
    if (!ink) continue;
    const Bytes glyph = KELVO_TRY(hd.glyph_coverage(static_cast<std::uint16_t>(*glyphs.begin())));
    const auto hd_ink = bounds(glyph, hd_width, hd_height);
    if (!hd_ink) continue;
    const std::size_t area_w = font.cell_width * kDensity;
    const std::size_t area_h = font.cell_height * kDensity;
    const std::size_t left = box.left * kDensity;
    const std::size_t top = box.top * kDensity;
    // The whole cell is cleared, since the HD shape may not cover all of the enlarged native ink.
    for (std::size_t y = 0; y < area_h; ++y)
      for (std::size_t x = 0; x < area_w; ++x) write(result.coverage, wide, left + x, top + y, 0);
    const auto [x0, y0, x1, y1] = *ink;
    const auto [hx0, hy0, hx1, hy1] = *hd_ink;
    if (metrics) {
      // The right edges are exclusive, so half the sum is the true centre: ink from 2 to 10 has
      // its centre at 6, times kDensity.
      const double cx = static_cast<double>((x0 + x1) * kDensity) / 2.0;
      const double hcx = static_cast<double>(hx0 + hx1) / 2.0;
      for (std::size_t y = 0; y < area_h; ++y)
        for (std::size_t x = 0; x < area_w; ++x) {
          // Each output pixel is traced back from its centre to the HD glyph. With scale 0.5, one
          // pixel right of the native centre reads two pixels right of the HD centre. Vertically
          // the baselines are matched instead, so descenders hang below the line.
          const double hx = hcx + (static_cast<double>(x) + 0.5 - cx) / metrics->scale;
          const double hy = metrics->hd_baseline + (static_cast<double>(y) + 0.5 - metrics->native_baseline) / metrics->scale;
          // The range is tested before the conversion, as a negative double cannot be converted to
          // an unsigned integer. Pixels outside the glyph keep the cleared value.
          if (!(hx >= 0) || !(hy >= 0) || hx >= static_cast<double>(hd_width) || hy >= static_cast<double>(hd_height))
            continue;
          const std::size_t column = static_cast<std::size_t>(hx);
          const std::size_t row = static_cast<std::size_t>(hy);
          // Dividing by 17 brings 0..255 down to 0..15: 255 gives 15, and values below 17 give 0.
          write(result.coverage, wide, left + x, top + y, static_cast<std::uint8_t>(glyph[row * hd_width + column] / 17));
        }
    } else {
      // Without metrics the HD ink box is stretched to fill the native ink box, each axis on its
      // own, so proportions may change.
      const std::size_t tw = (x1 - x0) * kDensity;
      const std::size_t th = (y1 - y0) * kDensity;
      for (std::size_t y = 0; y < th; ++y)
        for (std::size_t x = 0; x < tw; ++x) {
          // Rounding down keeps the column inside the ink: with ink from 10 to 40 and tw 60, the
          // last x of 59 gives 10 + 29 = 39.
          const std::size_t column = hx0 + x * (hx1 - hx0) / tw;
          const std::size_t row = hy0 + y * (hy1 - hy0) / th;
          write(result.coverage, wide, left + x0 * kDensity + x, top + y0 * kDensity + y,
                static_cast<std::uint8_t>(glyph[row * hd_width + column] / 17));
        }
    }
    ++result.replaced;
  }
  return result;
}

}  // namespace

KelvoError invalid() { return KelvoError::invalid("Invalid MM GZFX font contract"); }

Result<std::uint16_t> u16at(ByteView font, std::size_t offset) {
  // Testing the offset first keeps the subtraction from wrapping, so any offset may be passed.
  if (offset > font.size() || font.size() - offset < 2) return fail(invalid());
  return le16(font.data() + offset);
}

Result<std::uint32_t> u32at(ByteView font, std::size_t offset) {
  if (offset > font.size() || font.size() - offset < 4) return fail(invalid());
  // Like u16at, this fails with the common font error when fewer bytes remain than the field
  // needs.
  return le32(font.data() + offset);
}

namespace {

// The Z-order pixel number of (x, y) in a sheet `width` pixels wide.
inline std::size_t pixel_number_gzfx(std::size_t width, std::size_t x, std::size_t y) {
  // Tiles run row by row; this is the number of the tile holding the pixel, and it is exact only
  // for widths that are multiples of 8.
  const std::size_t tile = (y / 8) * (width / 8) + x / 8;
  // Inside a tile the bits of x and y alternate, x lowest. In a sheet 64 wide, (10, 9) lies in
  // tile 9 at x 2, y 1, which gives index 6 and pixel 9 * 64 + 6 = 582.
  const std::size_t index = (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2 | (y & 4) << 3;
  return tile * 64 + index;
}

}  // namespace

// Even pixel numbers are the low half of a byte, odd ones the high half. Nothing is checked here,
// so the caller must keep x and y inside the sheet.
std::uint8_t read(ByteView sheet, std::size_t width, std::size_t x, std::size_t y) {
  const std::size_t n = pixel_number_gzfx(width, x, y);
  const std::uint8_t byte = sheet[n / 2];
  return n % 2 == 0 ? byte & 0x0F : byte >> 4;
}

void write(std::span<std::uint8_t> sheet, std::size_t width, std::size_t x, std::size_t y, std::uint8_t value) {
  const std::size_t n = pixel_number_gzfx(width, x, y);
  std::uint8_t& byte = sheet[n / 2];
  // Higher bits are dropped so that they cannot spill into the neighbouring pixel, whose half of
  // the byte is kept.
  value &= 0x0F;
  byte = n % 2 == 0 ? static_cast<std::uint8_t>((byte & 0xF0) | value) : static_cast<std::uint8_t>((byte & 0x0F) | value << 4);
}

// Finds the box around all nonzero values as left, top, right, bottom, the last two exclusive: a
// single pixel at (3, 2) gives 3, 2, 4, 3. A blank picture gives no box, so a box is at least one
// pixel wide and high.
std::optional<std::array<std::size_t, 4>> bounds(ByteView values, std::size_t width, std::size_t height) {
  std::optional<std::array<std::size_t, 4>> box;
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      if (values[y * width + x] == 0) continue;
      if (!box) {
        box = std::array<std::size_t, 4>{x, y, x + 1, y + 1};
        continue;
      }
      auto& b = *box;
      b[0] = std::min(b[0], x);
      b[1] = std::min(b[1], y);
      b[2] = std::max(b[2], x + 1);
      b[3] = std::max(b[3], y + 1);
    }
  return box;
}

std::optional<std::int64_t> median(std::vector<std::int64_t> counts) {
  if (counts.empty()) return std::nullopt;
  std::sort(counts.begin(), counts.end());
  // With an even count this is the upper of the two middle values: 10 and 12 give 12, never a
  // fraction.
  return counts[counts.size() / 2];
}

// Measures both fonts on the same letters and takes medians, so that one odd letter does not shift
// the whole font. An empty result is not an error; it makes coverage_sheet_gzfx fit ink boxes
// instead.
Result<std::optional<FontMetrics>> font_metrics(const NativeFont& font, const CellMap& cells, const qbf::QbfFont& hd,
                                                const GlyphMap& glyphs) {
  // Letters whose ink ends on the baseline, and flat-topped capitals whose ink spans the cap height.
  struct Ink {
    std::vector<std::int64_t> native_bottom, hd_bottom, native_height, hd_height;
  } ink;
  const auto measure = [&](char letter, bool cap) -> kelvo_base::Status {
    const auto cell = cells.find(static_cast<std::uint32_t>(static_cast<unsigned char>(letter)));
    const auto glyph = glyphs.find(static_cast<std::uint32_t>(static_cast<unsigned char>(letter)));
    // A letter missing or blank in either font is skipped for both, so the paired lists always
    // cover the same letters.
    if (cell == cells.end() || glyph == glyphs.end()) return {};
    const Bytes native = KELVO_TRY(native_cell_gzfx(font, cell->second.first, cell->second.second));
    const Bytes coverage = KELVO_TRY(hd.glyph_coverage(glyph->second));
    const auto a = bounds(native, font.cell_width, font.cell_height);
    const auto b = bounds(coverage, hd.width(), hd.height());
    if (!a || !b) return {};
    if (cap) {
      ink.native_height.push_back(static_cast<std::int64_t>((*a)[3] - (*a)[1]));
      ink.hd_height.push_back(static_cast<std::int64_t>((*b)[3] - (*b)[1]));
    } else {
      ink.native_bottom.push_back(static_cast<std::int64_t>((*a)[3]));
      ink.hd_bottom.push_back(static_cast<std::int64_t>((*b)[3]));
    }
    return {};
  };
  for (const char letter : std::string_view("acemnorsuvwxz")) KELVO_TRY(measure(letter, false));
  for (const char letter : std::string_view("EFHILT")) KELVO_TRY(measure(letter, true));
  const auto native_baseline = median(ink.native_bottom);
  const auto hd_baseline = median(ink.hd_bottom);
  const auto native_cap = median(ink.native_height);
  const auto hd_cap = median(ink.hd_height);
  // One usable letter of each kind is enough; with none, no metrics are given. Measured heights
  // are at least 1, so the division below cannot be by zero.
  if (!native_baseline || !hd_baseline || !native_cap || !hd_cap) return std::optional<FontMetrics>();
  // Scale is output pixels per HD pixel: native capitals 12 high and HD capitals 48 high give 12 *
  // 4 / 48 = 1. The factor 4.0 has to agree with kDensity, because the results are applied to the
  // enlarged cells.
  return std::optional<FontMetrics>(FontMetrics{static_cast<double>(*native_cap) * 4.0 / static_cast<double>(*hd_cap),
                                                static_cast<double>(*native_baseline) * 4.0,
                                                static_cast<double>(*hd_baseline)});
}

// Checks the native font and the reviewed texts before parsing the HD font, then builds the sheets
// page by page and adds the manifest last, once all digests are known. The first failure ends it
// without a pack.
Result<StaticFont> prepare(ByteView native, ByteView hd_bytes, const JsonValue& specs) {
  if (native.size() > kMaxFontBytes || native.size() < 4 || std::memcmp(native.data(), "GZFX", 4) != 0)
    return fail(invalid());
  NativeFont font;
  font.bytes = native;
  font.header_size = KELVO_TRY(u16at(native, 8));
  font.page_record = KELVO_TRY(u16at(native, 10));
  const std::size_t char_record = KELVO_TRY(u16at(native, 12));
  const std::uint32_t pages = KELVO_TRY(u32at(native, 16));
  const std::uint32_t characters = KELVO_TRY(u32at(native, 20));
  const std::uint16_t format = KELVO_TRY(u16at(native, 28));
  font.cell_width = KELVO_TRY(u16at(native, 38));
  font.cell_height = KELVO_TRY(u16at(native, 40));
  // The record minimums cover the bytes read from each: 8 of a page record and 12 of a character
  // record. The cell limits rule out empty cells, which could not be addressed or measured.
  if (font.header_size < 48 || font.page_record < 8 || char_record < 12 || pages < 1 || pages > 16 ||
      characters < 1 || characters > 65536 || (format & 0x1FF) != 2 || font.cell_width < 1 || font.cell_width > 128 ||
      font.cell_height < 1 || font.cell_height > 128)
    return fail(invalid());
  font.pages = pages;
  const std::size_t table = font.header_size + std::size_t{pages} * font.page_record;
  font.table_end = table + std::size_t{characters} * char_record;
  // With the tables proven to lie inside the file, the character loop can read its fields without
  // further bounds checks.
  if (font.table_end > native.size()) return fail(invalid());

  CellMap cells;
  std::optional<std::uint32_t> previous;
  for (std::size_t i = 0; i < characters; ++i) {
    const std::size_t at = table + i * char_record;
    const std::uint32_t code = le32(native.data() + at);
    const std::uint16_t first_metric = le16(native.data() + at + 4);
    const std::uint16_t page = le16(native.data() + at + 6);
    const std::uint16_t second_metric = le16(native.data() + at + 8);
    const std::uint16_t cell = le16(native.data() + at + 10);
    // Codes must rise strictly, which rules out duplicates and makes the end of the map the right
    // place for each insertion. The two metrics are only range-checked here and not kept.
    if ((previous && code <= *previous) || page >= pages || first_metric > 128 || second_metric > 128)
      return fail(invalid());
    previous = code;
    cells.emplace_hint(cells.end(), code, std::pair{page, cell});
  }

  KELVO_TRY(check_reviewed_gzfx(specs, cells));

  const qbf::QbfFont hd = KELVO_TRY(qbf::parse_qbf(hd_bytes));
  GlyphMap glyphs;
  // If the HD font lists a code twice, emplace keeps the first glyph.
  for (const qbf::QbfCharacter& c : hd.characters()) glyphs.emplace(c.code, c.glyph_index);

  Owners owners;
  for (const auto& [code, place] : cells) {
    const auto glyph = glyphs.find(code);
    // Characters without an HD glyph are recorded too, so that a cell they share with others is
    // not redrawn under them.
    owners[place].insert(glyph == glyphs.end() ? kNoHdGlyph : glyph->second);
  }

  const std::optional<FontMetrics> metrics = KELVO_TRY(font_metrics(font, cells, hd, glyphs));

  zip::StoredZip pack;
  JsonArray sheets;
  std::size_t replaced = 0;
  for (std::uint16_t page = 0; page < pages; ++page) {
    const PageSheet sheet = KELVO_TRY(page_sheet_gzfx(font, page));
    const SheetResult built = KELVO_TRY(coverage_sheet_gzfx(font, page, owners, hd, metrics));
    replaced += built.replaced;
    const std::string native_name = "native/" + std::to_string(page) + ".a4";
    const std::string coverage_name = "coverage/" + std::to_string(page) + ".a4";
    // The untouched native sheet is packed beside its coverage sheet, and both are hashed exactly
    // as packed.
    pack.add(native_name, sheet.pixels);
    pack.add(coverage_name, built.coverage);
    JsonObject entry;
    entry.append_new("width", JsonValue(sheet.width));
    entry.append_new("height", JsonValue(sheet.height));
    entry.append_new("density", JsonValue(kDensity));
    entry.append_new("native_file", JsonValue(native_name));
    entry.append_new("coverage_file", JsonValue(coverage_name));
    entry.append_new("native_sha256", JsonValue(kelvo_base::hashing::sha256_hex(sheet.pixels)));
    entry.append_new("coverage_sha256", JsonValue(kelvo_base::hashing::sha256_hex(built.coverage)));
    sheets.push_back(JsonValue(std::move(entry)));
  }
  // The total is judged after all pages, so single pages without a redrawn cell are accepted.
  if (replaced == 0) return fail(KelvoError::invalid("HD font has no compatible MM glyphs"));

  JsonObject manifest;
  manifest.append_new("format", JsonValue("ostrelin_static_font_coverage_v1"));
  manifest.append_new("source_format", JsonValue("MM3D GZFX"));
  manifest.append_new("source_sha256", JsonValue(kelvo_base::hashing::sha256_hex(native)));
  manifest.append_new("coverage_source_sha256", JsonValue(kelvo_base::hashing::sha256_hex(hd_bytes)));
  manifest.append_new("minimum_output_height", JsonValue(480));
  manifest.append_new("native_characters", JsonValue(std::size_t{characters}));
  manifest.append_new("replaced_cells", JsonValue(replaced));
  manifest.append_new("sheets", JsonValue(std::move(sheets)));
  JsonValue value(std::move(manifest));
  kelvo_base::legacy_json::DumpOptions options;
  // Keys stay in the order they were added above.
  options.sort_keys = false;
  options.ensure_ascii = true;
  options.layout = kelvo_base::legacy_json::DumpLayout::Compact;
  // The manifest has to be written before finish closes the pack and before value is moved into
  // the result.
  pack.add("manifest.json", kelvo_base::legacy_json::dumps(value, options));
  return StaticFont{std::move(pack).finish(), std::move(value)};
}

}  // namespace kelvo_assets::mm3d_font
