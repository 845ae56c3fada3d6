#pragma once
// The GPU pipeline prewarm of an installation by the release's device helper, the renderer
// cache folder rules it shares with the adoption of an existing renderer cache, and that
// adoption.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_native/services.hpp"

namespace kelvo_native::device {

using kelvo_base::Result;
using Path = std::filesystem::path;

inline constexpr std::string_view kDevicePreparationFormat = "ostrelin_device_pipeline_preparation_v1";
inline constexpr std::string_view kPipelineCacheName = "nri_pipeline_cache.bin";
inline constexpr double kDeviceTimeout = 600;
inline constexpr double kDeviceStartupTimeout = 1800;
inline constexpr std::size_t kDiagnosticTail = 4000;

// The runtime's own, shared renderer cache folder: OSTRELIN_RENDERER_CACHE_DIR when it is set
// (it must be absolute); else, on Windows, APPDATA\dir3o_native_vulkan\shader_cache; elsewhere
// the user's data folder as the host layout finds it (XDG_DATA_HOME when absolute, else
// HOME/.local/share) joined with dir3o_native_vulkan/shader_cache. InvalidSettings when none
// of these gives an absolute folder.
Result<Path> renderer_cache_directory();
Result<Path> renderer_cache_directory(const kelvo_base::os::EnvLookup& env, kelvo_base::os::HostFamily host);

// An installation's own renderer cache folder: the resolved root, "cache", "renderer".
Result<Path> installation_cache_directory(const Path& root);

// The cache file name for a namespace: "nri_pipeline_cache.bin" and "dir3o" give
// "nri_pipeline_cache.dir3o.bin"; the empty namespace leaves the name as it is. None for a
// namespace over 32 bytes or with a byte other than a-z, 0-9, "_" and "-".
std::optional<std::string> title_cache_filename(std::string_view base, std::string_view name_space);

// The file's SHA-256 as 64 lowercase hex digits.
Result<std::string> file_sha256(const Path& path);

// The text by which two paths are compared: lowercased, so letter case never tells two
// places apart.
std::string path_key(const Path& path);

// Whether the path itself is a symbolic link or another name-surrogate reparse point
// (a junction); false when its attributes cannot be read.
bool is_symlink(const Path& path);

// A refusal of the package's contract: kind ArtifactIntegrity and nothing else set.
kelvo_base::KelvoError contract(std::string message);

// The helper's result document, accepted when the run completed with the expected cache file
// (then with "cache_sha256" added) or was cancelled; else PreparationFailed.
Result<kelvo_base::JsonObject> evaluate(const services::DeviceJob& job, std::int64_t exit_code);

// Runs the release's device helper once for an installation and keeps its receipt as
// "shader-seeds/device-preparation/latest.json" in the data root. None when the title entry
// has no "device_pipeline_preparation"; a failed helper run is a receipt, not an error.
Result<std::optional<kelvo_base::JsonObject>> prepare_installed_device_pipelines(
    std::string_view name_space, const services::NativeServices& services, const Path& package_root,
    const Path& data_root, const kelvo_base::JsonObject& entry, const std::optional<Path>& pack,
    const std::optional<Path>& cache_dir, const std::optional<Path>& runtime, const services::ProgressFn& progress,
    const kelvo_base::CancelToken& cancel);

// Seeds a new installation's renderer cache from the runtime's existing one (the given source,
// else renderer_cache_directory), once: an existing target is never touched. Copies the two
// pipeline caches and the compiled shader programs of "spirv-v2" within the per-file limits and
// a 128 MiB budget. Reports its outcome as progress at the stage "shaders" and never fails:
// gives the number of files copied, 0 after a failure.
inline constexpr std::uint64_t kAdoptionBudget = 128ull * 1024 * 1024;
inline constexpr std::uint64_t kAdoptedProgramLimit = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kAdoptedCacheLimit = 64ull * 1024 * 1024 + 56;
inline constexpr std::size_t kAdoptionListingLimit = 10000;
std::uint64_t adopt_existing_cache(const Path& target, const std::optional<Path>& source,
                                   const services::ProgressFn& progress);

// Where a source file lands below the target: its place relative to the source; none for a
// file whose place would not be a plain path below the target.
std::optional<Path> adoption_destination(const Path& target, const Path& source, const Path& file);

// Whether a name in "spirv-v2" is a compiled shader program: lowercase hex, "_", lowercase
// hex, ".spvc".
bool is_shader_program_name(std::string_view name);

}  // namespace kelvo_native::device
