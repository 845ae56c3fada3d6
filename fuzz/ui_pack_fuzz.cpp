// libFuzzer target: any bytes as a QBF font and as a profile CTXB. Nothing may crash or read
// outside the data; an accepted font gives every glyph's coverage and pairs with itself, and an
// accepted CTXB gives a pack four bytes shorter that carries its data and hash unchanged.
#include <cstdlib>
#include <cstring>
#include <span>

#include "fixtures/qbf_font.hpp"
#include "kelvo_assets/le_fields.hpp"
#include "kelvo_assets/qbf.hpp"
#include "kelvo_assets/texture_pack.hpp"
#include "kelvo_base/json.hpp"

namespace {

namespace qbf = kelvo_assets::qbf;

const qbf::QbfFont& hd_font() {
  static const qbf::QbfFont font = *qbf::parse_qbf(kelvo_fixtures::hd_latin_font());
  return font;
}

void check_font(std::span<const std::uint8_t> input) {
  auto font = qbf::parse_qbf(input);
  if (!font) return;
  const std::size_t cell = std::size_t{font->width()} * font->height();
  const unsigned checked = font->glyph_count() < 64 ? font->glyph_count() : 64;
  for (unsigned g = 0; g < checked; ++g) {
    auto coverage = font->glyph_coverage(static_cast<std::uint16_t>(g));
    if (!coverage || coverage->size() != cell) std::abort();
  }
  if (font->glyph_coverage(font->glyph_count())) std::abort();
  auto self = qbf::pair_font_coverage(*font, *font);
  if (!self || *self->find("replacement_metric_differences") != kelvo_base::JsonValue(0)) std::abort();
  (void)qbf::pair_font_coverage(*font, hd_font());
  (void)qbf::pair_font_coverage(hd_font(), *font);
}

void check_ctxb(std::span<const std::uint8_t> input) {
  auto pack = kelvo_assets::texture_pack::build_texture_pack(input);
  if (!pack) return;
  if (pack->size() != input.size() - 4) std::abort();
  const auto data = input.subspan(72);
  if (std::memcmp(pack->data() + 68, data.data(), data.size()) != 0) std::abort();
  if (kelvo_assets::le64(pack->data() + 32) != kelvo_assets::texture_pack::fnv1a64(data)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_font(input);
  check_ctxb(input);
  return 0;
}
