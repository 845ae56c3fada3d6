#pragma once
// Receipt-guarded catalog caches in the data root: <data root>/cache/<cache name>/<key>/ holds
// the catalog file and "receipt.json" ({"catalog_sha256", "source", "summary"}). The key is the
// identity's key, so different identities live side by side. A catalog is reused only while its
// receipt names the same source and the file still has the recorded digest; otherwise the
// producer builds it again and the file is written before its receipt, each replaced atomically.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::catalog_cache {

// What a producer makes: the catalog file's bytes and the receipt's summary.
struct Produced {
  std::string bytes;
  kelvo_base::JsonValue summary;
};

// Called at most once, only on a rebuild; it reports its own progress first, so a reuse prints
// nothing. Its error is returned unchanged and nothing is written then.
using Producer = std::function<kelvo_base::Result<Produced>()>;

// The most a cached catalog file is read to for its digest. The catalog is the tool's own
// derived data: anything larger, or anything at the name that is not a regular file, is refused
// by the bounded read unread and counts as stale, so that it is rebuilt over instead of blocking
// every later install and repair. The water texture catalog is a line of at most 40 bytes per texture of the game, a few
// thousand of them: 16 MiB is far above it.
inline constexpr std::uint64_t kCatalogLimit = std::uint64_t{16} << 20;
// The scene light catalog holds a publisher's room catalog (at most 16 MiB) unchanged, or the
// rooms of a precomputed table (at most 16 MiB) with the tool's own analysis of the others.
inline constexpr std::uint64_t kSceneLightsLimit = std::uint64_t{64} << 20;

// The path of the catalog file. `tolerate_unreadable_receipt` makes a receipt that cannot be
// loaded (not a JSON object, too large, not a regular file) count as stale instead of failing;
// every cache of the tool's own asks for it, since a receipt is data it derived itself.
// `max_catalog_bytes` bounds the cached file's read.
kelvo_base::Result<std::filesystem::path> prepare_impl(const std::filesystem::path& data_root,
                                                       std::string_view cache_name, std::string_view file_name,
                                                       kelvo_base::JsonObject identity, const Producer& producer,
                                                       bool tolerate_unreadable_receipt,
                                                       std::uint64_t max_catalog_bytes = kCatalogLimit);

}  // namespace kelvo_assets::catalog_cache
