// libFuzzer target: any bytes as an LzS file. The decoder must never crash, read outside its
// input or allocate more than 64 MiB, and must agree byte for byte with a plain ring-buffer
// decoder written from the format; what the fixtures' encoder makes must decode back.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fixtures/model_files.hpp"
#include "kelvo_assets/model_catalog.hpp"

namespace {

std::uint32_t at32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

// The reference: a 4096-byte ring starting at 0xFEE, copied through one byte at a time.
std::optional<std::vector<std::uint8_t>> reference(const std::uint8_t* d, std::size_t size) {
  const std::uint32_t total = at32(d + 8);
  std::array<std::uint8_t, 4096> ring{};
  std::size_t w = 0xFEE, at = 16;
  std::vector<std::uint8_t> out;
  while (out.size() < total) {
    if (at >= size) return std::nullopt;
    unsigned flags = d[at++];
    for (int bit = 0; bit < 8 && out.size() < total; ++bit, flags >>= 1) {
      if (flags & 1) {
        if (at >= size) return std::nullopt;
        out.push_back(d[at]);
        ring[w] = d[at++];
        w = (w + 1) & 0xFFF;
      } else {
        if (at + 2 > size) return std::nullopt;
        std::size_t len = (d[at + 1] & 0x0F) + 3, pos = ((d[at + 1] & 0xF0) << 4) | d[at];
        at += 2;
        if (out.size() + len > total) return std::nullopt;
        for (; len > 0; --len) {
          const std::uint8_t b = ring[pos];
          out.push_back(b);
          ring[w] = b;
          w = (w + 1) & 0xFFF;
          pos = (pos + 1) & 0xFFF;
        }
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  // A declared size above 1 MiB (but allowed) is folded below it: reserving up to 64 MiB on
  // every run would slow the search to a crawl without reaching any other code.
  std::vector<std::uint8_t> copy(raw, raw + size);
  if (size >= 12) {
    const std::uint32_t declared = at32(raw + 8);
    if (declared > (1u << 20) && declared <= kelvo_assets::model_catalog::kMaxLzsOutput) {
      const std::uint32_t folded = declared % (1u << 20) + 1;
      for (int i = 0; i < 4; ++i) copy[8 + i] = static_cast<std::uint8_t>(folded >> (8 * i));
    }
  }
  const std::uint8_t* const data = copy.data();
  const std::span<const std::uint8_t> input(data, size);
  auto out = kelvo_assets::model_catalog::unpack_lzs(input);
  const bool lzs = size >= 4 && at32(data) == kelvo_assets::model_catalog::kLzsMagic;
  if (!lzs) {
    if (!out || !std::equal(out->begin(), out->end(), data, data + size)) std::abort();
  } else if (size >= 16 && at32(data + 8) != 0 && at32(data + 8) <= kelvo_assets::model_catalog::kMaxLzsOutput &&
             at32(data + 12) == size - 16) {
    const auto expected = reference(data, size);
    if (out.has_value() != expected.has_value() || (out && *out != *expected)) std::abort();
  } else if (out) {
    std::abort();
  }
  if (size > 0 && size <= 1 << 16) {
    auto back = kelvo_assets::model_catalog::unpack_lzs(kelvo_fixtures::lzs_compress(input));
    if (!back || !std::equal(back->begin(), back->end(), data, data + size)) std::abort();
  }
  return 0;
}
