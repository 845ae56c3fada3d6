/*
 * Wraps the texture data of one CTXB in a Z3AZ container. The CTXB header is checked for its
 * magic, a format pair the table knows and a non-empty image before a single output byte is made.
 * The texel data then goes out as it came, behind little-endian fields that record its size,
 * dimensions, format number and hash.
 */
#include "kelvo_assets/texture_pack.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "kelvo_assets/le_fields.hpp"

namespace kelvo_assets::texture_pack {

namespace {

using kelvo_base::KelvoError;
using kelvo_base::fail;

constexpr std::size_t kCtxbHeaderBytes = 72;

// The (GL format, GL type) pairs the console's GPU samples, and its texture format numbers.
struct PicaFormat {
  std::uint16_t gl_format, gl_type;
  std::uint32_t number;
};
// The number is not the row index: 6 has no row. The lookup goes by the pair, so 0x6754/0x8363
// gives 3.
constexpr PicaFormat kPicaFormats[] = {
    {0x6752, 0x1401, 0}, {0x6754, 0x1401, 1}, {0x6752, 0x8034, 2}, {0x6754, 0x8363, 3}, {0x6752, 0x8033, 4},
    {0x6758, 0x1401, 5}, {0x6757, 0x1401, 7}, {0x6756, 0x1401, 8}, {0x6758, 0x6760, 9}, {0x6757, 0x6761, 10},
    {0x6756, 0x6761, 11}, {0x675A, 0x0000, 12}, {0x675B, 0x0000, 13},
};

// Low byte first, whatever the host's byte order: 0x0102 in 2 bytes gives 02 01. Higher bytes that
// do not fit are dropped, so the caller picks a width that holds the value.
void z3az_put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::uint8_t b : bytes) {
    // The xor comes before the multiplication, which wraps modulo 2^64; empty input returns the
    // start value.
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

kelvo_base::Result<std::vector<std::uint8_t>> build_texture_pack(std::span<const std::uint8_t> ctxb) {
  const std::string key(kUiAtlasKey);
  // The size test has to come first: it covers the magic and the fields read at offsets 44 to 51.
  if (ctxb.size() < kCtxbHeaderBytes || !std::equal(ctxb.begin(), ctxb.begin() + 4, "ctxb"))
    return fail(KelvoError::invalid("invalid profile CTXB: " + key));
  const std::uint16_t width = le16(ctxb.data() + 44), height = le16(ctxb.data() + 46);
  const std::uint16_t gl_format = le16(ctxb.data() + 48), gl_type = le16(ctxb.data() + 50);
  const auto format = std::ranges::find_if(
      kPicaFormats, [&](const PicaFormat& f) { return f.gl_format == gl_format && f.gl_type == gl_type; });
  if (format == std::end(kPicaFormats)) {
    char values[32];
    std::snprintf(values, sizeof values, "0x%04x/0x%04x", static_cast<unsigned>(gl_format), static_cast<unsigned>(gl_type));
    return fail(KelvoError::invalid("unsupported profile CTXB format: " + key + ": " + values));
  }
  if (ctxb.size() == kCtxbHeaderBytes || width == 0 || height == 0)
    return fail(KelvoError::invalid("empty profile CTXB: " + key));
  const std::span<const std::uint8_t> data = ctxb.subspan(kCtxbHeaderBytes);
  // The data size goes into a 4-byte field below, where a larger one would be cut.
  if (data.size() > 0xFFFFFFFFull) return fail(KelvoError::invalid("oversized profile CTXB"));

  std::vector<std::uint8_t> pack;
  // 40 bytes of fields and the 28-byte key make 68, so replacing the 72-byte header leaves the
  // pack 4 bytes shorter than the CTXB.
  pack.reserve(68 + data.size());
  pack.insert(pack.end(), {'Z', '3', 'A', 'Z'});
  z3az_put(pack, 2, 4);  // version
  z3az_put(pack, 0, 4);  // reserved
  z3az_put(pack, 1, 4);  // entry count
  z3az_put(pack, key.size(), 4);
  z3az_put(pack, width, 2);
  z3az_put(pack, height, 2);
  z3az_put(pack, format->number, 4);
  z3az_put(pack, data.size(), 4);
  z3az_put(pack, fnv1a64(data), 8);
  pack.insert(pack.end(), key.begin(), key.end());
  pack.insert(pack.end(), data.begin(), data.end());
  return pack;
}

}  // namespace kelvo_assets::texture_pack
