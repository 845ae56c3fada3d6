/*
 * Byte-wise loads give the same value on any host byte order and need no alignment, but leave
 * bounds to the caller.
 */
#pragma once
// Little-endian field access and overflow-checked arithmetic for offsets read from images.
#include <cstdint>
#include <optional>

namespace kelvo_rom {

inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}

// An empty result means the sum passed 64 bits: 0xFFFFFFFFFFFFFFFF plus 1 yields none, not 0.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace kelvo_rom
