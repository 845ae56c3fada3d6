#pragma once
// The private game module of a prepared title: packaged once per cache key into the title's
// "modules" folder as an OVM container, re-checked when it is already there, recorded in the
// title state; and the active-title file, which names the one prepared title in use.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_prepare::ovm {
class Ovm;
}

namespace kelvo_prepare::module {

inline constexpr std::string_view kActiveTitleFormat = "ostrelin_active_title_v1";
inline constexpr std::string_view kDamagedCacheEntry = "existing private module cache entry is corrupted";

struct PackageResult {
  std::string status;  // "packaged" (written now) or "reused" (an identical container was there)
  std::filesystem::path directory;
  std::filesystem::path module;
  std::string module_sha256;
  std::string native_image_sha256;
  std::optional<std::string> title_aot_image_sha256;
  std::optional<std::filesystem::path> active_title;

  // {"status", "directory", "module", "module_sha256", "native_image_sha256",
  // "title_aot_image_sha256", and "active_title" when there is one}
  kelvo_base::Result<kelvo_base::JsonObject> as_json() const;
};

struct ActivationResult {
  std::filesystem::path path;  // the active-title file, resolved
  kelvo_base::JsonObject document;
};

// Packages the module of a prepared title (its code input proved unchanged first) and, when
// an active-title file is given, makes the title the active one. The container's metadata
// records `tool_version`, this tool's own when none is given.
kelvo_base::Result<PackageResult> package_private_module(const std::filesystem::path& title,
                                                         const std::filesystem::path& native_image,
                                                         const std::optional<std::filesystem::path>& title_aot_image,
                                                         std::string_view target_triple,
                                                         std::string_view translator_identity,
                                                         const std::optional<std::filesystem::path>& active_title_file,
                                                         const kelvo_base::CancelToken& cancel,
                                                         std::string_view tool_version = {});

// Whether packaging failed on a container already stored under its key that is not the one it
// would write (another size or content, a link, a FIFO): the error's one path is that entry.
// Packaging never changes such an entry itself; the install and the repair remove it.
bool is_damaged_cache_entry(const kelvo_base::KelvoError& error);

// SHA-256 of "ostrelin-private-module-v1", target triple, translator identity, native image
// digest, title image digest (or nothing) and the digest of the container's metadata section,
// NUL-separated. The first 32 digits name the file. With the metadata digest in the key, a
// container that differs only in what else the metadata records (tool version, recipe, source
// identity, regions) gets a new file beside the old one: a tool update packages afresh instead
// of finding a mismatch under the old name, and the file an earlier record names stays as it
// was.
std::string module_cache_key(std::string_view target_triple, std::string_view translator_identity,
                             std::string_view native_image_sha256, std::string_view title_aot_image_sha256,
                             std::string_view metadata_sha256);

// Writes the container through a flushed temporary sibling that replaces the target at once;
// gives the container's SHA-256.
kelvo_base::Result<std::string> write_module(const std::filesystem::path& container, const ovm::Ovm& ovm,
                                             const kelvo_base::CancelToken& cancel);

// Writes the active-title file for a title whose module is packaged.
kelvo_base::Result<ActivationResult> activate_prepared_title(const std::filesystem::path& title,
                                                             const std::filesystem::path& active_title_file,
                                                             const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_prepare::module
