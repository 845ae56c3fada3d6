#include "kelvo_base/os/read_exactly.hpp"

#include <utility>

namespace kelvo_base::os {

namespace {

// Calls `read_some(done, out, want)` until `size` bytes arrived or it reports the end (0).
template <class ReadSome>
OsResult<std::size_t> read_until_full(void* buffer, std::size_t size, ReadSome read_some) {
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

}  // namespace

OsResult<std::size_t> read_exactly(File& file, void* buffer, std::size_t size) {
  return read_until_full(buffer, size, [&file](std::size_t, void* out, std::size_t want) { return file.read(out, want); });
}

OsResult<std::size_t> read_exactly_at(File& file, std::uint64_t offset, void* buffer, std::size_t size) {
  return read_until_full(buffer, size, [&file, offset](std::size_t done, void* out, std::size_t want) {
    return file.read_at(offset + done, out, want);
  });
}

}  // namespace kelvo_base::os
