#include "kelvo_native/device.hpp"


namespace kelvo_native::device {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

KelvoError settings_error(std::string message) {
  return KelvoError::make(ErrorKind::InvalidSettings, std::move(message));
}

std::optional<Path> non_empty(const os::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return os::path_from_utf8(*value);
}

Path cache_below(const Path& base) { return base / "dir3o_native_vulkan" / "shader_cache"; }

}  // namespace

Result<Path> renderer_cache_directory(const os::EnvLookup& env, os::HostFamily host) {
  if (auto chosen = non_empty(env, "OSTRELIN_RENDERER_CACHE_DIR")) {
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
  if (auto home = non_empty(env, "HOME"); home && home->is_absolute()) {
    return cache_below(*home / ".local" / "share");
  }
  return kelvo_base::fail(settings_error("Renderer cache directory needs an absolute XDG_DATA_HOME or HOME"));
}

Result<Path> renderer_cache_directory() {
  return renderer_cache_directory(os::EnvLookup::process(), os::host_family());
}

}  // namespace kelvo_native::device
