#pragma once
// Reads of an exact count from an open file: the one place that repeats short reads and reads
// the system interrupted, for every reader of a header, a magic number or a known extent.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// Reads `size` bytes through `read_some(done, out, want)`, which reads up to `want` bytes into
// `out` from `done` bytes past the start and answers 0 at the end of the data, as File::read_at
// does. Repeats short and interrupted reads; the count is below `size` only when the data ended
// first. For readers that are not a File of their own, such as a game image held in memory.
template <class ReadSome>
  requires std::is_invocable_r_v<OsResult<std::size_t>, ReadSome&, std::size_t, void*, std::size_t>
OsResult<std::size_t> read_exactly(void* buffer, std::size_t size, ReadSome read_some) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    auto got = read_some(done, out + done, size - done);
    if (!got) {
      if (got.error().klass == IoClass::Interrupted) continue;
      return std::unexpected(std::move(got).error());
    }
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

// Reads `size` bytes from the file's position, repeating short and interrupted reads. The count
// is below `size` only when the file ended first: it tells how many bytes arrived before the end.
OsResult<std::size_t> read_exactly(File& file, void* buffer, std::size_t size);
// The same at `offset`, with File::read_at's rule for the handle's position.
OsResult<std::size_t> read_exactly_at(File& file, std::uint64_t offset, void* buffer, std::size_t size);

}  // namespace kelvo_base::os
