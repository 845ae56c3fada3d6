/*
 * Both functions only supply the source of the bytes to the template's loop: the File's own
 * position for one, an explicit offset advanced by the count already read for the other.
 */
#include "kelvo_base/os/read_exactly.hpp"

namespace kelvo_base::os {

OsResult<std::size_t> read_exactly(File& file, void* buffer, std::size_t size) {
  return read_exactly(buffer, size, [&file](std::size_t, void* out, std::size_t want) { return file.read(out, want); });
}

OsResult<std::size_t> read_exactly_at(File& file, std::uint64_t offset, void* buffer, std::size_t size) {
  return read_exactly(buffer, size, [&file, offset](std::size_t done, void* out, std::size_t want) {
    return file.read_at(offset + done, out, want);
  });
}

}  // namespace kelvo_base::os
