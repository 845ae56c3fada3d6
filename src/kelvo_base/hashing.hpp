#pragma once
// Identities of files and streams: size and SHA-256, computed in one pass while copying.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_base::hashing {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kChunkSize = 4 * 1024 * 1024;

// A byte source: reads up to `size` bytes, 0 at the end. An error of the interrupted class
// is repeated by the caller.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual os::OsResult<std::size_t> read(void* buffer, std::size_t size) = 0;
};

// A byte sink that takes every byte it is given or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual os::OsResult<void> write_all(const void* data, std::size_t size) = 0;
};

// Adapters over an open file; the caller keeps the file.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(os::File& file) : file_(file) {}
  os::OsResult<std::size_t> read(void* buffer, std::size_t size) override { return file_.read(buffer, size); }

 private:
  os::File& file_;
};

// Every few MiB it asks the system to start writing the file back (os::File::start_writeback),
// so that the flush callers make at the end of a long copy finds little left to write.
class FileWriter final : public ByteWriter {
 public:
  explicit FileWriter(os::File& file) : file_(file) {}
  os::OsResult<void> write_all(const void* data, std::size_t size) override;

 private:
  os::File& file_;
  std::uint64_t since_writeback_ = 0;
};

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Digest finish();

 private:
  void* state_;
};

struct Identity {
  std::uint64_t size = 0;
  Digest digest{};
};

Digest sha256_bytes(std::span<const std::uint8_t> bytes);
Digest sha256_bytes(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string hex(std::span<const std::uint8_t> bytes);
inline std::string hex(const Digest& d) { return hex(std::span<const std::uint8_t>(d.data(), d.size())); }

// Size and digest of a file's whole content, read in 4 MiB chunks with a token check before
// every read.
Result<Identity> sha256_file(const std::filesystem::path& path, const CancelToken& cancel);
// The same over an already open file, from its current position to the end.
Result<Identity> sha256_open_file(os::File& file, const CancelToken& cancel);

// Copies at most `limit` bytes from the reader to the writer (or only hashes them when the
// writer is null) and returns the number copied and their digest. The token is checked before
// every read and no read asks for more than kChunkSize bytes. With a writer, a source that
// ends within its first slice (256 KiB) is hashed and written on the caller's thread; for a
// larger one the chunk buffer is a ring of slices: the caller's thread reads (so a reader that reports progress does so
// on the caller's thread) while earlier slices are hashed and written on two threads of the
// call's own; the writer is called from one of those, never concurrently with itself. A
// write failure is reported before a read failure that came after it. When the system cannot
// start those threads, the copy fails with "Cannot start a copy thread: <OS text>".
Result<Identity> copy_hashing(ByteReader& reader, ByteWriter* writer, std::uint64_t limit,
                              const CancelToken& cancel);

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace kelvo_base::hashing
