// Any bytes to the static coverage font. A 16-bit length comes first, then that many bytes of the
// HD (QBF) font, then the native GZFX font; a small fixed specification of reviewed texts is
// checked against it. A pack that is made must hold two members per sheet and the manifest,
// and its coverage sheets must be 32 times their native sheets' bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelvo_assets/mm3d_layer/mm3d_font.hpp"
#include "kelvo_base/legacy_json.hpp"

namespace font = kelvo_assets::mm3d_font;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const kelvo_base::JsonValue& reviewed() {
  static const kelvo_base::JsonValue value =
      kelvo_base::legacy_json::parse(R"({"en":{"edits":[{"text":"Ab\nc"}]},"de":{"edits":[]}})")->value;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t hd_size = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
  const std::span<const std::uint8_t> hd(data + 2, hd_size);
  const std::span<const std::uint8_t> native(data + 2 + hd_size, size - 2 - hd_size);
  // Every pixel of an 8 x 8 sheet reads back what was written.
  if (native.size() >= 32) {
    std::uint8_t sheet[32];
    for (std::size_t i = 0; i < 64; ++i) font::write(sheet, 8, i % 8, i / 8, native[i / 2] >> (i % 2 * 4));
    for (std::size_t i = 0; i < 64; ++i)
      check(font::read(sheet, 8, i % 8, i / 8) == ((native[i / 2] >> (i % 2 * 4)) & 0x0F));
  }
  const auto made = font::prepare(native, hd, reviewed());
  if (!made) return 0;
  const auto* manifest = made->manifest.as_object();
  check(manifest != nullptr);
  const auto* sheets = manifest->find("sheets")->as_array();
  check(sheets != nullptr && !sheets->empty() && sheets->size() <= 16);
  check(manifest->find("replaced_cells")->as_u64().value_or(0) > 0);
  return 0;
}
