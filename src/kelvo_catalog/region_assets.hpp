#pragma once
// Region asset normalization: a USA RomFS of the game turned into a service view that carries the
// European resource names (two resource folders, three hint movies and the message container
// renamed, three language slots of every message record filled from three others). Payloads
// never move: only names, hash chains and the message record table change, in place, and the
// result is always a bare Level-3 image.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_base {
class JsonValue;
}

namespace kelvo_catalog::region_assets {

inline constexpr std::uint32_t kMaxQmRecords = 100000;
inline constexpr std::size_t kQmHeaderBytes = 16;
inline constexpr std::size_t kQmRecordBytes = 96;

// The message container's header and record table (its first 16 + 96 x count bytes) with slot 2
// filled from slot 1, slot 4 from slot 5 and slot 6 from slot 7 in every record; a new buffer
// of the same length. `container_size` bounds the payloads the slots point at.
kelvo_base::Result<std::vector<std::uint8_t>> adapt_qm_table(std::span<const std::uint8_t> table,
                                                             std::uint64_t container_size);

// Writes the service view of the USA RomFS image `source` (IVFC or bare Level 3) as the new
// file `output`, through a ".partial" sibling renamed at the end. Gives the report
// {"files", "renamed_directories", "renamed_files", "qm_records", "language_slots",
// "hint_movies", "output_format", "payloads_replaced"}.
kelvo_base::Result<kelvo_base::JsonValue> normalize_romfs(const std::filesystem::path& source,
                                                          const std::filesystem::path& output,
                                                          const kelvo_base::CancelToken& cancel);

// A record name that cannot be one path component: "/", "\", NUL, "." or "..".
bool bad_name(std::string_view name);

// A child's path: the folder's path, "/" and the name; just the name under the root ("").
std::string join(std::string_view folder, std::string_view name);

// The refusal of every check here: InvalidInput with the message and nothing else.
kelvo_base::KelvoError invalid(const char* message);

}  // namespace kelvo_catalog::region_assets
