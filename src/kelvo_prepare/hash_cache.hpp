#pragma once
// The persistent hash cache: the SHA-256 of each file hashed before, kept with the file's size
// and last-write time, and given back without reading the file while both are unchanged.
// One install asks for the same digests several times (the data-compatibility measurement,
// then each input's own check), and a repeated install asks again; a game's RomFS is large.
//
// The cache is one JSON file ("ostrelin_kelvo_hash_cache_v1"), read when the cache is made,
// changed in memory, and written back whole by save().
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_prepare::hash_cache {

inline constexpr std::string_view kFormat = "ostrelin_kelvo_hash_cache_v1";

struct FileStat {
  std::uint64_t bytes = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01T00:00:00Z, negative before it
};

// Size and last-write time of a file, links followed. "Cannot read <path>: ..." when the file
// cannot be queried; "<path> has an invalid mtime" when the time lies outside the nanosecond
// range of a signed 64-bit number (before 1677 or after 2262).
kelvo_base::Result<FileStat> stat(const std::filesystem::path& path);

class HashCache {
 public:
  // Loads the cache file when enabled and present; a missing, unreadable, malformed or foreign
  // file is an empty cache. A disabled cache loads, returns, records and saves nothing.
  HashCache(std::filesystem::path file, bool enabled);

  // The file's SHA-256 as 64 lowercase hex digits: the recorded one while the file's size and
  // last-write time are those recorded with it, else hashed now (and recorded when enabled).
  // Keys are the resolved path's text.
  kelvo_base::Result<std::string> digest(const std::filesystem::path& path, const kelvo_base::CancelToken& cancel);

  // Whether the digest recorded for the file is `sha256` with the file's present size and
  // last-write time: none when nothing is recorded for it (or it cannot be queried); false when
  // the file was written since it was hashed, or was hashed to another digest. Reads nothing
  // but the file's metadata, and records nothing.
  std::optional<bool> recorded_as(const std::filesystem::path& path, std::string_view sha256) const;

  // Records a digest the caller already knows for the file as it is now (lowercased).
  kelvo_base::Status remember(const std::filesystem::path& path, std::string_view sha256);

  // Writes every entry, loaded or recorded, to the cache file atomically.
  kelvo_base::Status save() const;

  const std::filesystem::path& file() const { return file_; }
  const kelvo_base::JsonObject& entries() const { return entries_; }
  bool enabled() const { return enabled_; }

 private:
  std::filesystem::path file_;
  kelvo_base::JsonObject entries_;
  bool enabled_ = false;
};

}  // namespace kelvo_prepare::hash_cache
