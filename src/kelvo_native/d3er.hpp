#pragma once
// The header of a portable shader pack ("D3ER"), as the runtime reads it: magic, version,
// descriptor schema, module count and a reserved field, followed by 56-byte module entries.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_native::d3er {

inline constexpr std::uint64_t kHeaderSize = 24;
inline constexpr std::uint64_t kModuleEntrySize = 56;
inline constexpr std::uint64_t kMaxPackSize = 4294967296ull;

// The module count of the pack at `path` when its header matches the expected schema.
// ArtifactIntegrity "Invalid portable shader pack size" for a file under 24 bytes or over
// 4 GiB, "Portable shader pack has incompatible header/schema" for any other mismatch
// (the module table must fit in the file); OS failures in the legacy texts.
kelvo_base::Result<std::uint32_t> pack_header(const std::filesystem::path& path, std::uint64_t expected_schema);

// The same checks on the first bytes of a pack of `size` bytes.
kelvo_base::Result<std::uint32_t> check_header(std::string_view first_bytes, std::uint64_t size,
                                               std::uint64_t expected_schema);

}  // namespace kelvo_native::d3er
