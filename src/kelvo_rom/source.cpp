#include "kelvo_rom/source.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace kelvo_rom {
namespace {

// Pieces that stay in the processor's cache, so that each is hashed and written while it is
// still there. copy_hashing with a writer asks for no more than this anyway; the cap keeps
// any other reader of a region to the same pieces, with a cancellation check before each.
constexpr std::size_t kPieceSize = 256 * 1024;

}  // namespace

os::OsResult<std::size_t> FileSource::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  return file_.read_at(offset, buffer, size);
}

os::OsResult<std::size_t> MemorySource::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  if (offset >= bytes_.size()) return std::size_t{0};
  std::size_t n = std::min<std::size_t>(size, bytes_.size() - static_cast<std::size_t>(offset));
  if (n > 0) std::memcpy(buffer, bytes_.data() + offset, n);
  return n;
}

void RegionReader::report_to(const Progress* progress, std::string_view stage, std::string what,
                             std::uint64_t expected) {
  progress_ = (progress && *progress) ? progress : nullptr;
  stage_ = stage;
  what_ = std::move(what);
  expected_ = expected;
  done_ = 0;
  last_percent_ = -1;
}

os::OsResult<std::size_t> RegionReader::read(void* buffer, std::size_t size) {
  auto got = source_.read_at(position_, buffer, std::min(size, kPieceSize));
  if (!got) return got;
  position_ += *got;
  if (progress_ && expected_ > 0) {
    done_ += *got;
    int percent = static_cast<int>(std::min<std::uint64_t>(done_, expected_) * 100 / expected_);
    if (percent != last_percent_) {
      last_percent_ = percent;
      std::string message;
      message.append(what_).append(": ").append(std::to_string(percent)).append("%...");
      (*progress_)(stage_, message);
    }
  }
  return got;
}

}  // namespace kelvo_rom
