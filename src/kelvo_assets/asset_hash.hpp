#pragma once
// The asset hash that names textures and rooms in the catalogs the runtime reads: 64-bit
// FNV-1a started from 0x14650FB0739D0383 (the runtime's own starting value, not the published
// offset basis).
#include <cstdint>
#include <span>
#include <string>

namespace kelvo_assets {

inline constexpr std::uint64_t kAssetHashStart = 0x14650FB0739D0383ull;

std::uint64_t asset_hash(std::span<const std::uint8_t> bytes);
// 16 lowercase hexadecimal digits, zero-padded.
std::string asset_hash_hex(std::uint64_t hash);

}  // namespace kelvo_assets
