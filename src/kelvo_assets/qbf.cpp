/*
 * Parses QBF fonts and pairs a native font with a denser replacement. The parser settles sizes,
 * order and glyph references before it fills the font, and the later steps lean on those
 * guarantees instead of checking again. Pairing first compares the cells, then matches characters
 * by code, then looks at glyphs that several characters share, and finally builds the JSON entry.
 * The first violation ends either process with an error.
 */
#include "kelvo_assets/qbf.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>

#include "kelvo_assets/le_fields.hpp"
#include "kelvo_base/hashing.hpp"

namespace kelvo_assets::qbf {

namespace {

using kelvo_base::KelvoError;
using kelvo_base::fail;

constexpr std::size_t kQbfHeaderBytes = 16;
// Two bytes of code, two of glyph index and four of metrics.
constexpr std::size_t kQbfDirectoryEntryBytes = 8;

KelvoError qbf_glyph_outside() { return KelvoError::invalid("QBF glyph index outside bitmap table"); }

}  // namespace

// The span points into the font's own bytes, so it must not outlive the font. With 8x8 cells and
// two characters, glyphs take 32 bytes and start at 16 + 2 * 8 = 32, so glyph 1 covers bytes 64 to
// 95.
kelvo_base::Result<std::span<const std::uint8_t>> QbfFont::glyph_bitmap(std::uint16_t index) const {
  const std::size_t size = glyph_bytes();
  const std::size_t start = bitmap_start_ + std::size_t{index} * size;
  if (index >= glyph_count_ || start + size > bytes_.size()) return fail(qbf_glyph_outside());
  return std::span<const std::uint8_t>(bytes_.data() + start, size);
}

kelvo_base::Result<std::vector<std::uint8_t>> QbfFont::glyph_coverage(std::uint16_t index) const {
  const std::span<const std::uint8_t> packed = KELVO_TRY(glyph_bitmap(index));
  std::vector<std::uint8_t> out;
  out.reserve(packed.size() * 2);
  for (std::uint8_t b : packed) {
    // Multiplying by 17 spreads 0..15 evenly over 0..255: the byte 0xA3 becomes 170 and 51, and a
    // nibble of 15 becomes 255.
    out.push_back(static_cast<std::uint8_t>((b >> 4) * 17));
    out.push_back(static_cast<std::uint8_t>((b & 0x0F) * 17));
  }
  return out;
}

kelvo_base::Result<QbfFont> parse_qbf(std::span<const std::uint8_t> bytes) {
  // The size test comes first, because the comparison and the header reads below need those bytes
  // to exist.
  if (bytes.size() < kQbfHeaderBytes || bytes.size() > kMaxQbfBytes || !std::equal(bytes.begin(), bytes.begin() + 4, "QBF1"))
    return fail(KelvoError::invalid("invalid QBF header or size"));
  const std::uint8_t* h = bytes.data();
  const std::uint16_t character_count = le16(h + 4);
  const std::uint16_t glyph_count = le16(h + 6);
  const std::uint16_t fallback = le16(h + 8);
  const std::uint8_t depth = h[12], width = h[13], height = h[14], format = h[15];
  if (depth != 4 || format != 2)
    return fail(KelvoError::invalid("unsupported QBF coverage encoding (expected format 2/A4)"));
  // Nonzero sides also keep the divisions by the native cell in the pairing defined, and multiples
  // of eight make the halved pixel count exact.
  if (width == 0 || height == 0 || width % 8 != 0 || height % 8 != 0)
    return fail(KelvoError::invalid("QBF cell dimensions must be nonzero multiples of eight"));
  const std::size_t bitmap_start = kQbfHeaderBytes + kQbfDirectoryEntryBytes * character_count;
  const std::size_t glyph_size = std::size_t{width} * height / 2;
  // The size must match exactly, so trailing bytes are refused too. One character and one 8x8
  // glyph need 16 + 8 + 32 = 56 bytes.
  if (character_count == 0 || glyph_count == 0 || bytes.size() != bitmap_start + glyph_size * glyph_count)
    return fail(KelvoError::invalid("QBF directory/bitmap size mismatch"));

  QbfFont font;
  font.characters_.reserve(character_count);
  bool fallback_found = false;
  for (std::size_t i = 0; i < character_count; ++i) {
    const std::uint8_t* e = h + kQbfHeaderBytes + i * kQbfDirectoryEntryBytes;
    QbfCharacter c{le16(e), le16(e + 2), le32(e + 4)};
    // Strict order also rules out duplicate codes, so a code names at most one character when
    // fonts are paired.
    if (i > 0 && c.code <= font.characters_.back().code)
      return fail(KelvoError::invalid("QBF character directory is not strictly ordered"));
    // After this check, the glyph index of any directory entry is valid for the bitmap accessors.
    if (c.glyph_index >= glyph_count) return fail(KelvoError::invalid("QBF character references an absent glyph"));
    fallback_found = fallback_found || c.code == fallback;
    font.characters_.push_back(c);
  }
  if (!fallback_found) return fail(KelvoError::invalid("QBF fallback character is absent"));
  font.bytes_.assign(bytes.begin(), bytes.end());
  font.bitmap_start_ = bitmap_start;
  font.glyph_count_ = glyph_count;
  font.fallback_code_ = fallback;
  font.width_ = width;
  font.height_ = height;
  return font;
}

kelvo_base::Result<kelvo_base::JsonObject> pair_font_coverage(const QbfFont& native, const QbfFont& hd) {
  using kelvo_base::JsonArray;
  using kelvo_base::JsonObject;
  using kelvo_base::JsonValue;
  // Both sides must grow by the same whole factor: 8x16 to 16x32 has density 2, while 8x8 to 16x8
  // is refused because 2 differs from 1. Equal cells pass with density 1.
  if (hd.width() % native.width() != 0 || hd.height() % native.height() != 0 ||
      hd.width() / native.width() != hd.height() / native.height())
    return fail(KelvoError::invalid("QBF replacement needs a uniform integral coverage density"));
  const unsigned density = hd.width() / native.width();

  // The map holds pointers into the characters of `hd`, which stay in place during this call.
  std::unordered_map<std::uint16_t, const QbfCharacter*> hd_by_code;
  for (const QbfCharacter& c : hd.characters()) hd_by_code.emplace(c.code, &c);

  JsonArray characters;
  characters.reserve(native.characters().size());
  std::vector<std::pair<const QbfCharacter*, const QbfCharacter*>> pairs;
  pairs.reserve(native.characters().size());
  // Skips the header and the code and glyph index of an entry, so the metrics of character i lie
  // at 20 + 8 * i. This works because the parser keeps the characters in file order.
  const std::size_t metrics_offset = 16 + 4;
  for (std::size_t i = 0; i < native.characters().size(); ++i) {
    const QbfCharacter& n = native.characters()[i];
    const auto found = hd_by_code.find(n.code);
    // Only native codes are looked up; extra characters in the HD font do not matter.
    if (found == hd_by_code.end()) {
      char code[8];
      std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(n.code));
      return fail(KelvoError::invalid(std::string("QBF replacement is missing native character U+") + code));
    }
    const std::uint8_t* stored = native.bytes().data() + metrics_offset + i * 8;
    characters.emplace_back(JsonObject{
        {"code", JsonValue(n.code)},
        {"native_glyph", JsonValue(n.glyph_index)},
        {"coverage_glyph", JsonValue(found->second->glyph_index)},
        {"native_metrics_hex", JsonValue(kelvo_base::hashing::hex(std::span<const std::uint8_t>(stored, 4)))},
    });
    pairs.emplace_back(&n, found->second);
  }

  // A native glyph that several characters share must get one and the same HD bitmap.
  std::map<std::uint16_t, std::span<const std::uint8_t>> chosen;
  // Bitmaps are compared by content, not by index. If two codes share native glyph 5 and map to HD
  // glyphs 7 and 9, the pair passes as long as those two hold the same bytes.
  for (const auto& [n, h] : pairs) {
    const std::span<const std::uint8_t> bitmap = KELVO_TRY(hd.glyph_bitmap(h->glyph_index));
    const auto [it, fresh] = chosen.emplace(n->glyph_index, bitmap);
    if (!fresh && !std::ranges::equal(it->second, bitmap))
      return fail(KelvoError::invalid("QBF native glyph alias maps to conflicting HD coverage"));
  }
  // Differing metrics are counted for the entry but do not refuse the pairing; the entry carries
  // the native metric bytes.
  std::uint64_t metric_differences = 0;
  for (const auto& [n, h] : pairs) metric_differences += n->metrics != h->metrics ? 1 : 0;

  return JsonObject{
      {"native_sha256", JsonValue(kelvo_base::hashing::sha256_hex(native.bytes()))},
      {"coverage_sha256", JsonValue(kelvo_base::hashing::sha256_hex(hd.bytes()))},
      {"logical_cell", JsonValue(JsonArray{JsonValue(native.width()), JsonValue(native.height())})},
      {"coverage_cell", JsonValue(JsonArray{JsonValue(hd.width()), JsonValue(hd.height())})},
      {"density", JsonValue(density)},
      {"fallback_code", JsonValue(native.fallback_code())},
      {"characters", JsonValue(std::move(characters))},
      {"replacement_metric_differences", JsonValue(metric_differences)},
  };
}

}  // namespace kelvo_assets::qbf
