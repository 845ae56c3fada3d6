#pragma once
// Decompression of an ExeFS ".code" section stored in the backward LZ format.
#include <cstdint>
#include <span>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_rom::blz {

// The most output a section may declare.
inline constexpr std::uint64_t kMaxOutputSize = 0x20000000;

// The plain code of a compressed section. The footer is checked before anything is
// allocated; every token is checked against both buffers.
kelvo_base::Result<std::vector<std::uint8_t>> decompress_exefs_code(std::span<const std::uint8_t> compressed,
                                                                    const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_rom::blz
