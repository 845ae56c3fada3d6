#pragma once
// Reads of an exact count from an open file: the one place that repeats short reads and reads
// the system interrupted, for every reader of a header, a magic number or a known extent.
#include <cstddef>
#include <cstdint>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// Reads `size` bytes from the file's position, repeating short and interrupted reads. The count
// is below `size` only when the file ended first: it tells how many bytes arrived before the end.
OsResult<std::size_t> read_exactly(File& file, void* buffer, std::size_t size);
// The same at `offset`, with File::read_at's rule for the handle's position.
OsResult<std::size_t> read_exactly_at(File& file, std::uint64_t offset, void* buffer, std::size_t size);

}  // namespace kelvo_base::os
