/*
 * Checks the fixed header of a portable shader pack and returns the module count it declares.
 * pack_header works from a path: it takes the file's size, reads exactly the header and hands both
 * to check_header, which does the validation and needs no file access. Malformed packs are
 * reported through shader::contract, failed system calls through pyerr.
 */
#include "kelvo_native/d3er.hpp"

#include <cstring>

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_native/pyerr.hpp"
#include "kelvo_native/shader.hpp"

namespace kelvo_native::d3er {

namespace {

namespace os = kelvo_base::os;

// Reads four bytes, lowest first, whatever the machine's byte order: 01 02 00 00 gives 0x0201, or
// 513. The caller must ensure that at + 4 bytes exist.
std::uint32_t pack_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

kelvo_base::Result<std::uint32_t> check_header(std::string_view first_bytes, std::uint64_t size,
                                               std::uint64_t expected_schema) {
  if (size < kHeaderSize || size > kMaxPackSize) {
    return kelvo_base::fail(shader::contract("Invalid portable shader pack size"));
  }
  // `size` describes the whole pack, so the bytes at hand may still be too few; the fixed offsets
  // below rely on this test.
  if (first_bytes.size() < kHeaderSize) {
    return kelvo_base::fail(shader::contract("Portable shader pack has incompatible header/schema"));
  }
  // The length is given explicitly because the magic ends in a NUL byte, which the constructor
  // from a plain C string would drop.
  constexpr std::string_view kMagic("O3PSAOT\0", 8);
  const std::uint32_t version = pack_u32(first_bytes, 8);
  const std::uint32_t schema = pack_u32(first_bytes, 12);
  const std::uint32_t modules = pack_u32(first_bytes, 16);
  const std::uint32_t reserved = pack_u32(first_bytes, 20);
  // The count is widened before multiplying, so a huge one cannot wrap round to a small table that
  // seems to fit. A table ending exactly at the end of the pack is accepted.
  const bool fits = kHeaderSize + kModuleEntrySize * static_cast<std::uint64_t>(modules) <= size;
  if (first_bytes.substr(0, 8) != kMagic || version != 1 || schema != expected_schema || modules == 0 ||
      reserved != 0 || !fits) {
    return kelvo_base::fail(shader::contract("Portable shader pack has incompatible header/schema"));
  }
  return modules;
}

kelvo_base::Result<std::uint32_t> pack_header(const std::filesystem::path& path, std::uint64_t expected_schema) {
  auto status = os::status_follow(path);
  if (!status) return kelvo_base::fail(pyerr::io_failure(status.error(), pyerr::os_error(status.error(), path)));
  const std::uint64_t size = status->size;
  // Repeats the test in check_header so that a pack of impossible size is refused before it is
  // opened.
  if (size < kHeaderSize || size > kMaxPackSize) {
    return kelvo_base::fail(shader::contract("Invalid portable shader pack size"));
  }
  auto file = os::File::open_read_regular(path);
  if (!file) return kelvo_base::fail(pyerr::io_failure(file.error(), pyerr::open_error(file.error(), path)));
  char header[kHeaderSize];
  auto got = os::read_exactly(*file, header, kHeaderSize);
  if (!got) return kelvo_base::fail(pyerr::io_failure(got.error(), pyerr::os_error(got.error())));
  if (*got != kHeaderSize) {
    // The file shrank since its size was read.
    const auto short_read = os::OsError::custom(os::IoClass::UnexpectedEof, "failed to fill whole buffer");
    return kelvo_base::fail(pyerr::io_failure(short_read, pyerr::os_error(short_read)));
  }
  return check_header(std::string_view(header, kHeaderSize), size, expected_schema);
}

}  // namespace kelvo_native::d3er
