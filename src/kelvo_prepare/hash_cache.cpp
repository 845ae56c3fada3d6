/*
 * Gives SHA-256 digests of files and skips the hashing when a file's size and modification time
 * match a recorded entry. Each lookup resolves the path and queries the file, then uses the
 * resolved path's text as the key into entries_. The constructor fills entries_ from the cache
 * file, digest and remember change it in memory, and nothing reaches the disk until save is
 * called. With the cache disabled, digest still resolves and hashes, while the cache file is
 * neither read nor written.
 */
#include "kelvo_prepare/hash_cache.hpp"

#include <limits>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_prepare::hash_cache {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace py = kelvo_base::pyvalue;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
using kelvo_base::fail;

namespace {

struct Keyed {
  fs::path resolved;
  FileStat stat;
  std::string key;
};

// The steps every lookup and record takes, enabled or not: resolve, query, name.
Result<Keyed> keyed(const fs::path& path) {
  Keyed k;
  k.resolved = KELVO_TRY(paths::resolve(path));
  k.stat = KELVO_TRY(stat(k.resolved));
  k.key = KELVO_TRY(paths::path_string(k.resolved));
  return k;
}

JsonValue entry(const FileStat& s, std::string sha256) {
  return JsonObject{{"bytes", s.bytes}, {"mtime_ns", s.mtime_ns}, {"sha256", std::move(sha256)}};
}

}  // namespace

Result<FileStat> stat(const fs::path& path) {
  auto s = os::status_follow(path);
  if (!s) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(s).error()));
  // Seconds and nanoseconds to one nanosecond count, in 128 bits so that the range check
  // itself cannot overflow.
  const __int128 ns = static_cast<__int128>(s->last_write.seconds) * 1'000'000'000 + s->last_write.nanoseconds;
  // Two seconds and 5 ns give 2000000005. A signed 64-bit count reaches about 292 years either
  // side of zero; a time beyond that is an error, not a wrapped number that could match a wrong
  // entry.
  if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max()) {
    return fail(KelvoError::invalid(os::path_to_utf8(path) + " has an invalid mtime"));
  }
  return FileStat{s->size, static_cast<std::int64_t>(ns)};
}

// A cache file that is missing, damaged or of another format leaves entries_ empty, which costs
// rehashing and is not an error.
HashCache::HashCache(fs::path file, bool enabled) : file_(std::move(file)), enabled_(enabled) {
  if (!enabled_) return;
  auto s = os::status_follow(file_);
  if (!s || s->type != os::FileType::Regular) return;
  auto document = kelvo_base::fsutil::load_json_object(file_);
  if (!document) return;
  const JsonValue* format = document->find("format");
  const JsonValue* entries = document->find("entries");
  if (!format || !format->is_string() || *format->as_string() != kFormat || !entries || !entries->is_object()) return;
  entries_ = *entries->as_object();
}

Result<std::string> HashCache::digest(const fs::path& path, const kelvo_base::CancelToken& cancel) {
  const Keyed k = KELVO_TRY(keyed(path));
  if (enabled_) {
    const JsonValue* value = entries_.find(k.key);
    const JsonObject* recorded = value ? value->as_object() : nullptr;
    if (recorded) {
      const JsonValue* bytes = recorded->find("bytes");
      const JsonValue* mtime = recorded->find("mtime_ns");
      const JsonValue* sha256 = recorded->find("sha256");
      // Only a well-formed digest is an answer: a damaged entry would otherwise fail every
      // verification of an intact file until the file happened to be touched.
      if (bytes && py::py_eq(*bytes, JsonValue(k.stat.bytes)) && mtime &&
          py::py_eq(*mtime, JsonValue(k.stat.mtime_ns)) && sha256 && py::is_hex_digest(*sha256)) {
        return *sha256->as_string();
      }
    }
  }
  // Hashing comes after the size and time were read. If the file is modified meanwhile, the entry
  // holds the older stamp, so the next lookup sees the new one differ and hashes again.
  const auto id = KELVO_TRY(kelvo_base::hashing::sha256_file(k.resolved, cancel));
  std::string hex = kelvo_base::hashing::hex(id.digest);
  if (enabled_) entries_.insert_or_assign(k.key, entry(k.stat, hex));
  return hex;
}

// Answers without hashing: no value means the cache cannot tell (disabled, path not readable, no
// entry), while false means an entry exists but its size, time or digest does not fit.
std::optional<bool> HashCache::recorded_as(const fs::path& path, std::string_view sha256) const {
  if (!enabled_) return std::nullopt;
  auto k = keyed(path);
  if (!k) return std::nullopt;
  const JsonValue* value = entries_.find(k->key);
  const JsonObject* recorded = value ? value->as_object() : nullptr;
  if (!recorded) return std::nullopt;
  const JsonValue* bytes = recorded->find("bytes");
  const JsonValue* mtime = recorded->find("mtime_ns");
  const JsonValue* digest = recorded->find("sha256");
  return bytes && py::py_eq(*bytes, JsonValue(k->stat.bytes)) && mtime &&
         py::py_eq(*mtime, JsonValue(k->stat.mtime_ns)) && digest && py::is_hex_digest(*digest) &&
         kelvo_base::unicode::lowercase(*digest->as_string()) == kelvo_base::unicode::lowercase(sha256);
}

// Records the caller's digest without reading the file's content, together with the size and time
// the file has now.
Status HashCache::remember(const fs::path& path, std::string_view sha256) {
  if (!enabled_) return {};
  const Keyed k = KELVO_TRY(keyed(path));
  entries_.insert_or_assign(k.key, entry(k.stat, kelvo_base::unicode::lowercase(sha256)));
  return {};
}

// Writes entries_ whole and merges nothing from the file on disk, so the last of several saves
// decides its content.
Status HashCache::save() const {
  if (!enabled_) return {};
  const JsonValue document = JsonObject{{"format", kFormat}, {"entries", entries_}};
  // Installs into one data root may save at once; the temporaries that a stopped one left
  // beside the cache are removed by the next save that finds no other one writing.
  const fs::path folder = file_.parent_path();
  if (!folder.empty()) (void)os::create_directories(folder);
  // The lock object lives until the function returns, so the write below happens while it is held.
  const auto writing = KELVO_TRY(kelvo_base::leftovers::WriterLock::enter(
      kelvo_base::leftovers::mark_path(file_), [&folder] { kelvo_base::leftovers::remove_write_temporaries(folder); }));
  return kelvo_base::fsutil::atomic_write_bytes(file_, kelvo_base::legacy_json::pretty_file_bytes(document));
}

}  // namespace kelvo_prepare::hash_cache
