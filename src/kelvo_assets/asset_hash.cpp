/*
 * Folds bytes into a 64-bit hash, where unsigned overflow simply wraps, and writes such a hash as
 * fixed-width text.
 */
#include "kelvo_assets/asset_hash.hpp"

namespace kelvo_assets {

std::uint64_t asset_hash(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = kAssetHashStart;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

std::string asset_hash_hex(std::uint64_t hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  // Takes the lowest four bits first and places them last.
  for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
  return text;
}

}  // namespace kelvo_assets
