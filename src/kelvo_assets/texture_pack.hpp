#pragma once
// The texture-override pack ("Z3AZ") of the single-screen interface: one entry under a fixed
// key that carries the profile CTXB's texture data unchanged, in the console's own format.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_assets::texture_pack {

inline constexpr std::string_view kUiAtlasKey = "dir3o/topscreen/3.0/ui_atlas";

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

// The pack of the profile CTXB, n - 4 bytes for a CTXB of n; refusals are InvalidInput.
kelvo_base::Result<std::vector<std::uint8_t>> build_texture_pack(std::span<const std::uint8_t> ctxb);

}  // namespace kelvo_assets::texture_pack
