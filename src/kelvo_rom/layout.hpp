#pragma once
// Finds the one usable, decrypted application partition of a card image (NCSD) or bare NCCH
// by reading its headers only.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_rom/source.hpp"

namespace kelvo_rom::layout {

inline constexpr std::uint64_t kMediaUnit = 0x200;

// Where the usable partition's parts lie, in absolute byte offsets of the file. Every region
// lies inside [partition_offset, partition_end], and partition_end is within the file size.
struct TitleLayout {
  std::uint64_t partition_offset = 0;
  std::uint64_t partition_end = 0;
  std::uint64_t program_id = 0;
  std::uint64_t code_offset = 0;
  std::uint64_t code_size = 0;  // as stored (compressed size when code_compressed)
  std::uint64_t exheader_offset = 0;
  std::uint64_t romfs_offset = 0;
  std::uint64_t romfs_size = 0;
  std::uint32_t partition_index = 0;
  bool bare_ncch = false;
  bool code_compressed = false;
};

// The partition that parse_ncch examines, in bytes.
struct PartitionEntry {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t index = 0;
  bool bare_ncch = false;
};

// Unusable: this partition cannot be used and a card image may try its next one.
// Fatal: stop at once (OS errors, cancellation, memory).
enum class FailureMark { Unusable, Fatal };

struct LayoutFailure {
  kelvo_base::KelvoError error;
  FailureMark mark = FailureMark::Unusable;
};

template <class T>
using LayoutResult = std::expected<T, LayoutFailure>;

// The largest single read the layout code is ever asked for: a whole code section. Longer
// requests are refused before anything is reserved.
inline constexpr std::uint64_t kMaxReadLength = 0x20000000;

// Exactly `length` bytes at `offset`, read in chunks of at most 4 MiB with a cancellation
// check before each.
LayoutResult<std::vector<std::uint8_t>> read_at(RomSource& file, std::uint64_t offset, std::uint64_t length,
                                                std::string_view context, const kelvo_base::CancelToken& cancel);

// The end of a non-empty region [start, start + size) that must lie inside [lower, upper].
LayoutResult<std::uint64_t> checked_region(std::uint64_t start, std::uint64_t size, std::uint64_t lower,
                                           std::uint64_t upper, std::string_view name);

// Checks one partition.
LayoutResult<TitleLayout> parse_ncch(RomSource& file, std::uint64_t file_size, const PartitionEntry& entry,
                                     const kelvo_base::CancelToken& cancel);

// The usable partition of a card image or bare NCCH of `file_size` bytes.
kelvo_base::Result<TitleLayout> find_title_layout(RomSource& file, std::uint64_t file_size,
                                                  const kelvo_base::CancelToken& cancel);
kelvo_base::Result<TitleLayout> find_title_layout(os::File& file, std::uint64_t file_size,
                                                  const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_rom::layout
