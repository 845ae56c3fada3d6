#pragma once
// The static coverage font of the other edition's interface layer. The game draws text with a
// GZFX font: sheets of 4-bit coverage pixels stored tile by tile in Z-order, and a character
// table that places every character in a cell of a sheet. The pack keeps each sheet unchanged
// and adds a coverage sheet of four times its resolution in each direction, in which every cell
// the HD font can draw is redrawn from the HD glyph and every other cell is the native cell
// enlarged. The font file itself, its table and its metrics are never changed.
//
// Failures are InvalidInput without stage or path: "Invalid MM GZFX font contract" for any
// broken rule of the font or of the reviewed texts, "Native MM font lacks reviewed character
// U+XXXX", "HD font has no compatible MM glyphs", or the HD font reader's own refusal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvo_assets/qbf.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::mm3d_font {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxFontBytes = 33554432;
inline constexpr std::size_t kDensity = 4;

kelvo_base::KelvoError invalid();
kelvo_base::Result<std::uint16_t> u16at(ByteView font, std::size_t offset);
kelvo_base::Result<std::uint32_t> u32at(ByteView font, std::size_t offset);

// One 4-bit pixel of a sheet `width` pixels wide (a multiple of 8); (x, y) counted from the top
// left and inside the sheet. Writing keeps the other pixel of the byte; the value is cut to
// four bits.
std::uint8_t read(ByteView sheet, std::size_t width, std::size_t x, std::size_t y);
void write(std::span<std::uint8_t> sheet, std::size_t width, std::size_t x, std::size_t y, std::uint8_t value);

// The smallest box (x0, y0, x1, y1), right and bottom exclusive, holding every value above 0 of
// `values` (rows from the top); none without any.
std::optional<std::array<std::size_t, 4>> bounds(ByteView values, std::size_t width, std::size_t height);
// The element at n div 2 of the sorted counts; none for none.
std::optional<std::int64_t> median(std::vector<std::int64_t> counts);

// How HD pixels map onto coverage pixels for the whole font.
struct FontMetrics {
  double scale = 0;            // coverage pixels per HD pixel
  double native_baseline = 0;  // in coverage pixels
  double hd_baseline = 0;      // in HD pixels
};

// The checked header of a native font.
struct NativeFont {
  ByteView bytes;
  std::size_t header_size = 0;
  std::size_t page_record = 0;
  std::size_t pages = 0;
  std::size_t table_end = 0;  // end of the character table
  std::size_t cell_width = 0;
  std::size_t cell_height = 0;
};
// Code point -> (page, cell).
using CellMap = std::map<std::uint32_t, std::pair<std::uint16_t, std::uint16_t>>;
// Code point -> HD glyph index.
using GlyphMap = std::map<std::uint32_t, std::uint16_t>;

// Medians of the ink of flat-bottomed and flat-topped letters both fonts have; none when a list
// is empty, and each glyph is then fitted on its own.
kelvo_base::Result<std::optional<FontMetrics>> font_metrics(const NativeFont& font, const CellMap& cells,
                                                            const qbf::QbfFont& hd, const GlyphMap& glyphs);

struct StaticFont {
  Bytes pack;                 // stored ZIP: native/N.a4, coverage/N.a4 per page, manifest.json
  kelvo_base::JsonValue manifest;
};

// The pack of the native GZFX font, redrawn from the HD QBF font; every non-control character
// of every reviewed text ({"<language>": {"edits": [{"text": ...}]}}) must be in the native font.
kelvo_base::Result<StaticFont> prepare(ByteView native, ByteView hd, const kelvo_base::JsonValue& specs);

}  // namespace kelvo_assets::mm3d_font
