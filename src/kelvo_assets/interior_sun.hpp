#pragma once
// Offline interior-sun caches: shadow-shell files per room model and side that the runtime
// computes from the user's RomFS. This module reuses caches prepared for the same inputs (also
// after the data root moved), otherwise has the runtime build them through an injected
// service, checks every file the runtime reports, and records the outcome in a state file in
// <data root>/interior-sun named by the SHA-256 of the cache identity.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_assets/report.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::interior_sun {

using kelvo_base::JsonObject;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using Path = std::filesystem::path;

// What the runtime's prebuild is asked to do; every path already resolved.
struct PrebuildCommand {
  Path romfs;
  Path renderer_cache_directory;
  Path manifest;  // where the runtime writes its prebuild manifest
  std::optional<Path> mask_table;
};

struct PrebuildOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t status = 0;  // 0 means success
};

// The runtime as the install side provides it. This module starts no process itself.
class InteriorSunService {
 public:
  virtual ~InteriorSunService() = default;
  // The SHA-256 text of the program that prebuild runs; part of the cache identity.
  virtual Result<std::string> runtime_sha256() = 0;
  // Runs the runtime's prebuild for the command and waits for it. An error means it could not
  // be started, timed out or was cancelled; a failing run is a non-zero status.
  virtual Result<PrebuildOutput> prebuild(const PrebuildCommand& command, const kelvo_base::CancelToken& cancel) = 0;
};

inline constexpr std::string_view kStage = "interior-sun";
inline constexpr std::string_view kManifestFormat = "ostrelin_interior_sun_v1";
inline constexpr std::uint32_t kCriterionVersion = 3;
inline constexpr std::uint64_t kMaxRooms = 4096;
inline constexpr std::size_t kMaxRoomResults = 69632;
inline constexpr std::uint64_t kMinShellSize = 48;
inline constexpr std::uint64_t kMaxShellSize = 28000048;
inline constexpr std::uint32_t kMaxShellRecordsA = 1500000;
inline constexpr std::uint32_t kMaxShellRecordsB = 500000;
// The most the runtime's manifest and a state file are read to. With the most room results a
// manifest may list, a state file in the indented file form (the manifest plus a digest per
// cache file) comes to about 20 MB, beyond the 16 MiB of other documents: 64 MiB leaves room for
// long fallback reasons and a deeper indentation of the runtime's own writing.
inline constexpr std::uint64_t kStateLimit = std::uint64_t{64} << 20;

// The manifest with "receipt_reused" added: true when caches were reused (directly or after a
// move of the data root), false after a build.
Result<JsonObject> prepare_interior_sun(InteriorSunService& service, const Path& data_root, const Path& romfs,
                                        std::string_view romfs_sha256, const Path& renderer_cache_directory,
                                        const std::optional<Path>& mask_table, const Report& report,
                                        const kelvo_base::CancelToken& cancel);

// The one check of a prebuild manifest against the (resolved) renderer cache folder: for each
// cache file it names, its path relative to the folder mapped to its SHA-256. Sizes and headers
// are checked before any file is hashed.
Result<JsonObject> outputs(const JsonObject& manifest, const Path& cache_directory,
                           const kelvo_base::CancelToken& cancel);

// Absolute, with the longest existing leading part in its canonical form; never fails.
Path resolve(const Path& p);
// The comparison key of a path under the host's rule: on Windows the path of its lowercased
// (lossy) text, so that paths compare without regard to case; on a host whose file names are
// case-sensitive the path's own text, so that only the same folder compares equal.
Path path_key(const Path& p);
// A manifest value in its legacy text form: absent "0", null "None", booleans "True"/"False",
// numbers as written, texts themselves, arrays and objects as compact JSON.
std::string py_str(const kelvo_base::JsonValue* value);
// PreparationFailed with the message and nothing else set.
KelvoError invalid(std::string message);

// The path a room result must name for its fingerprint and side.
std::string shell_path(std::string_view fingerprint, bool interior);

}  // namespace kelvo_assets::interior_sun
