#pragma once
// NUL-terminated names that begin at given offsets of one buffer, measured in a single walk
// over the buffer however many names share their bytes. An archive whose thousands of name
// offsets all point into one long stretch without a NUL then costs one pass over that
// stretch, not one per name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo_assets::name_table {

struct Name {
  bool terminated = false;  // a NUL follows the offset inside the buffer
  std::size_t length = 0;   // bytes before that NUL
  bool ascii = true;        // none of those bytes is 0x80 or above
  std::uint64_t hash = 0;   // a keyed hash of those bytes, for telling names apart quickly
};

class NameTable {
 public:
  NameTable(std::span<const std::uint8_t> data, std::span<const std::uint64_t> offsets);
  // The name at `offset`, which must be one of the offsets given; an offset at or beyond the
  // end of the buffer is not terminated.
  const Name& at(std::uint64_t offset) const;

 private:
  std::vector<std::uint64_t> offsets_;  // sorted, distinct
  std::vector<Name> names_;
  Name beyond_;
};

}  // namespace kelvo_assets::name_table
