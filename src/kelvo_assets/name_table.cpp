/*
 * Measures and hashes the names once, in the constructor, so that a lookup is just a binary
 * search. The hash is a polynomial in a per-process base, modulo a prime, which lets a name's hash
 * be joined from its own leading bytes and the hash of a later name it runs into. Offsets and
 * names are parallel arrays and must keep the same order.
 */
#include "kelvo_assets/name_table.hpp"

#include <algorithm>

#include "kelvo_base/random.hpp"

namespace kelvo_assets::name_table {

namespace {

constexpr std::uint64_t kNameHashModulus = (std::uint64_t{1} << 61) - 1;

// Since 2^61 is 1 modulo 2^61 - 1, the bits above 61 are added to the low ones. With both factors
// below the modulus that sum is less than twice the modulus, so one subtraction reduces it.
std::uint64_t name_hash_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kNameHashModulus) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kNameHashModulus) r -= kNameHashModulus;
  return r;
}

std::uint64_t name_hash_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  if (r >= kNameHashModulus) r -= kNameHashModulus;
  return r;
}

std::uint64_t name_hash_pow(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t result = 1;
  for (; exponent != 0; exponent >>= 1, base = name_hash_mul(base, base)) {
    if (exponent & 1u) result = name_hash_mul(result, base);
  }
  return result;
}

// A base drawn once per process, so that no crafted file can aim at collisions.
std::uint64_t name_hash_base() {
  static const std::uint64_t base = [] {
    std::uint64_t b = 0;
    kelvo_base::random::fill(&b, sizeof b);
    // The base lies in [256, modulus - 1], already reduced as the multiply requires.
    return b % (kNameHashModulus - 256) + 256;
  }();
  return base;
}

}  // namespace

NameTable::NameTable(std::span<const std::uint8_t> data, std::span<const std::uint64_t> offsets) {
  for (std::uint64_t o : offsets) {
    if (o < data.size()) offsets_.push_back(o);
  }
  std::sort(offsets_.begin(), offsets_.end());
  // Distinct offsets make each walk's stop lie beyond its start.
  offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
  names_.resize(offsets_.size());
  const std::uint64_t base = name_hash_base();
  // From the last offset back: each walk stops at a NUL or at the next offset, whose name
  // (already known) is then this one's tail.
  for (std::size_t i = offsets_.size(); i-- > 0;) {
    const std::size_t start = static_cast<std::size_t>(offsets_[i]);
    const std::size_t stop = i + 1 < offsets_.size() ? static_cast<std::size_t>(offsets_[i + 1]) : data.size();
    Name& name = names_[i];
    std::uint64_t h = 0;
    bool ascii = true;
    std::size_t j = start;
    for (; j < stop && data[j] != 0; ++j) {
      h = name_hash_add(name_hash_mul(h, base), data[j] + 1u);
      ascii = ascii && data[j] < 0x80;
    }
    if (j < stop) {
      name = Name{true, j - start, ascii, h};
    } else if (i + 1 < offsets_.size() && names_[i + 1].terminated) {
      const Name& tail = names_[i + 1];
      // For "abc" and a NUL with offsets 0 and 1, the name at 1 has length 2; the one at 0 walks
      // only "a" and gets 1 + 2 = 3. Multiplying by base^2 shifts its hash past the tail's two
      // bytes.
      name = Name{true, (stop - start) + tail.length, ascii && tail.ascii,
                  name_hash_add(name_hash_mul(h, name_hash_pow(base, tail.length)), tail.hash)};
    } else {
      name = Name{false, 0, ascii, 0};
    }
  }
}

// An offset that was dropped or never given yields the unterminated default.
const Name& NameTable::at(std::uint64_t offset) const {
  const auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
  if (it == offsets_.end() || *it != offset) return beyond_;
  return names_[static_cast<std::size_t>(it - offsets_.begin())];
}

}  // namespace kelvo_assets::name_table
