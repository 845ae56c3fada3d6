#pragma once
// QBF bitmap fonts: a character directory (code, glyph index, four metric bytes) and 4-bit
// coverage glyphs on a fixed cell. The reader checks every field against the file's size
// before it reads, and the pairing proves that an HD font can stand in for a native one.
#include <cstdint>
#include <span>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::qbf {

inline constexpr std::size_t kMaxQbfBytes = 33554432;  // 32 MiB

struct QbfCharacter {
  std::uint16_t code = 0;
  std::uint16_t glyph_index = 0;
  std::uint32_t metrics = 0;  // the four bytes as stored, read little-endian
};

// A parsed font; it owns a copy of the file. Only parse_qbf makes one, so its fields always
// agree with its bytes.
class QbfFont {
 public:
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::vector<QbfCharacter>& characters() const { return characters_; }
  std::size_t bitmap_start() const { return bitmap_start_; }
  std::uint16_t glyph_count() const { return glyph_count_; }
  std::uint16_t fallback_code() const { return fallback_code_; }
  std::uint8_t width() const { return width_; }
  std::uint8_t height() const { return height_; }
  std::size_t glyph_bytes() const { return std::size_t{width_} * height_ / 2; }

  // The packed bitmap of a glyph (two pixels a byte, high nibble first), or the refusal
  // "QBF glyph index outside bitmap table".
  kelvo_base::Result<std::span<const std::uint8_t>> glyph_bitmap(std::uint16_t index) const;
  // One byte per pixel, rows from the top: each 4-bit value v becomes v * 17.
  kelvo_base::Result<std::vector<std::uint8_t>> glyph_coverage(std::uint16_t index) const;

 private:
  friend kelvo_base::Result<QbfFont> parse_qbf(std::span<const std::uint8_t> bytes);
  QbfFont() = default;
  std::vector<std::uint8_t> bytes_;
  std::vector<QbfCharacter> characters_;
  std::size_t bitmap_start_ = 0;
  std::uint16_t glyph_count_ = 0;
  std::uint16_t fallback_code_ = 0;
  std::uint8_t width_ = 0;
  std::uint8_t height_ = 0;
};

// Reads and checks a QBF file; every refusal is InvalidInput with a fixed sentence.
kelvo_base::Result<QbfFont> parse_qbf(std::span<const std::uint8_t> bytes);

// Checks that `hd` can replace `native` character by character (a whole, uniform density;
// every native code present; glyphs that the native font shares stay identical) and
// describes the pairing as one entry of the coverage font manifest.
kelvo_base::Result<kelvo_base::JsonObject> pair_font_coverage(const QbfFont& native, const QbfFont& hd);

}  // namespace kelvo_assets::qbf
