/*
 * Settles where renderer caches live and what their files are called, and gives the small path and
 * error helpers that the cache adoption uses. The folder choice takes its environment and host as
 * arguments, and the overload without arguments supplies those of the running process. Hashing and
 * contract errors are handed to the shader module, so both places give the same results.
 */
#include "kelvo_native/device.hpp"

#include <utility>

#include "kelvo_base/unicode_case.hpp"
#include "kelvo_native/shader.hpp"
#include "kelvo_native/utf8.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_native::device {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

KelvoError settings_error(std::string message) {
  return KelvoError::make(ErrorKind::InvalidSettings, std::move(message));
}

// An empty variable counts as unset, so the caller moves on to its next choice.
std::optional<Path> non_empty(const os::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return os::path_from_utf8(*value);
}

Path cache_below(const Path& base) { return base / "dir3o_native_vulkan" / "shader_cache"; }

}  // namespace

Result<Path> renderer_cache_directory(const os::EnvLookup& env, os::HostFamily host) {
  if (auto chosen = non_empty(env, "OSTRELIN_RENDERER_CACHE_DIR")) {
    // A relative override is an error, not a reason to try the next choice; the folder is used as
    // given, with no subfolders added.
    if (!chosen->is_absolute()) return kelvo_base::fail(settings_error("OSTRELIN_RENDERER_CACHE_DIR must be absolute"));
    return *chosen;
  }
  if (host == os::HostFamily::Windows) {
    auto appdata = non_empty(env, "APPDATA");
    if (!appdata) return kelvo_base::fail(settings_error("Windows roaming application-data directory is unavailable"));
    if (!appdata->is_absolute()) return kelvo_base::fail(settings_error("Renderer cache directory must be absolute"));
    return cache_below(*appdata);
  }
  // Other hosts keep the runtime's data where the host layout keeps an installation's:
  // XDG_DATA_HOME when it is absolute, else HOME's .local/share.
  if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && xdg->is_absolute()) return cache_below(*xdg);
  // A relative XDG_DATA_HOME is passed over and HOME tried; "/home/u" gives
  // "/home/u/.local/share/dir3o_native_vulkan/shader_cache".
  if (auto home = non_empty(env, "HOME"); home && home->is_absolute()) {
    return cache_below(*home / ".local" / "share");
  }
  return kelvo_base::fail(settings_error("Renderer cache directory needs an absolute XDG_DATA_HOME or HOME"));
}

Result<Path> renderer_cache_directory() {
  return renderer_cache_directory(os::EnvLookup::process(), os::host_family());
}

Result<Path> installation_cache_directory(const Path& root) {
  return KELVO_TRY(kelvo_prepare::paths::resolve(root)) / "cache" / "renderer";
}

std::optional<std::string> title_cache_filename(std::string_view base, std::string_view name_space) {
  if (name_space.size() > 32) return std::nullopt;
  if (name_space.empty()) return std::string(base);
  for (const char c : name_space) {
    // Dots and path separators are refused too, so a namespace cannot lead the file name into
    // another folder.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return std::nullopt;
  }
  // The last dot counts: "a.b.bin" with "x" gives "a.b.x.bin", while a base without a dot,
  // "cache", gives "cache.x".
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string(base) + "." + std::string(name_space);
  return std::string(base.substr(0, dot)) + "." + std::string(name_space) + std::string(base.substr(dot));
}

Result<std::string> file_sha256(const Path& path) { return shader::file_sha256(path); }

// For comparison only: on a case-sensitive file system the lowercased text may name a different
// file.
std::string path_key(const Path& path) {
  return kelvo_base::unicode::lowercase(utf8::lossy(os::path_to_utf8(path)));
}

// A path that does not exist gives false, which lets the adoption check destination folders that
// are yet to be created.
bool is_symlink(const Path& path) {
  auto attributes = os::attributes_nofollow(path);
  return attributes && attributes->is_link;
}

KelvoError contract(std::string message) { return shader::contract(std::move(message)); }

}  // namespace kelvo_native::device
