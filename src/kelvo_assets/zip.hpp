#pragma once
// The uncompressed ZIP archives of the coverage font packs. Members are stored as they are,
// with no time stamps, extra fields or comments, so the same members in the same order always
// give the same bytes. The archive is built in memory; callers publish it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_assets::zip {

// The classic format's limits: 32-bit sizes and offsets, 16-bit name lengths and counts.
inline constexpr std::uint64_t kMaxArchiveBytes = 0xFFFFFFFFull;
inline constexpr std::uint64_t kMaxMemberBytes = 0xFFFFFFFFull;
inline constexpr std::size_t kMaxNameBytes = 0xFFFF;
inline constexpr std::size_t kMaxMembers = 0xFFFF;

class StoredZip {
 public:
  StoredZip() = default;

  // Appends the member's local header and bytes. Names are written exactly as given: callers
  // choose the order and keep names unique. A member that breaks the format's limits (a name
  // that is not ASCII or too long, 4 GiB of data, an archive already 4 GiB long, too many
  // members) is a programming error of the caller: it throws std::logic_error.
  void add(std::string_view name, std::span<const std::uint8_t> data);
  void add(std::string_view name, std::string_view data);

  // Appends the central directory and the end record and hands the archive over.
  std::vector<std::uint8_t> finish() &&;

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Entry> entries_;
};

// The refusal `add` would raise for a member of this name and size added to an archive of
// this length with this many members, or none. Exposed so that the limits can be tested
// without gigabytes of data.
std::optional<std::string> add_limit_fault(std::string_view name, std::uint64_t data_size, std::uint64_t archive_size,
                                           std::size_t members);

// The ZIP CRC-32 of the bytes (0 for none).
std::uint32_t crc32(std::span<const std::uint8_t> data);

}  // namespace kelvo_assets::zip
