#pragma once
// Positioned reads from a game image, whether it is an open file or bytes in memory, so that
// the format code runs the same over both.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_rom {

namespace os = kelvo_base::os;

// A callback of two texts, a stage word and a short message ending in "...".
using Progress = std::function<void(std::string_view stage, std::string_view message)>;

class RomSource {
 public:
  virtual ~RomSource() = default;
  // Reads up to `size` bytes at `offset`; 0 means the end of the data. An error of the
  // interrupted class is repeated by the caller.
  virtual os::OsResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// An open file; the caller keeps it open and closes it.
class FileSource final : public RomSource {
 public:
  explicit FileSource(os::File& file) : file_(file) {}
  os::OsResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override;

 private:
  os::File& file_;
};

// Borrowed bytes.
class MemorySource final : public RomSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  os::OsResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads a source sequentially from a start offset, as a byte stream for copy_hashing. When a
// progress callback is given, it hears of every whole percent of `expected` bytes read.
class RegionReader final : public kelvo_base::hashing::ByteReader {
 public:
  RegionReader(RomSource& source, std::uint64_t offset) : source_(source), position_(offset) {}
  void report_to(const Progress* progress, std::string_view stage, std::string what, std::uint64_t expected);
  os::OsResult<std::size_t> read(void* buffer, std::size_t size) override;

 private:
  RomSource& source_;
  std::uint64_t position_;
  const Progress* progress_ = nullptr;
  std::string_view stage_;
  std::string what_;
  std::uint64_t expected_ = 0;
  std::uint64_t done_ = 0;
  int last_percent_ = -1;
};

}  // namespace kelvo_rom
