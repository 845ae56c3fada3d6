#include "kelvo_native/device.hpp"

#include <algorithm>

#include "kelvo_base/os/process.hpp"

namespace kelvo_native::device {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

KelvoError settings_error(std::string message) {
  return KelvoError::make(ErrorKind::InvalidSettings, std::move(message));
}

std::optional<Path> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return os::path_from_utf8(*value);
}

Path cache_below(const Path& base) { return base / "dir3o_native_vulkan" / "shader_cache"; }

bool same_name(std::string_view a, std::string_view b, bool fold_case) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (fold_case) {
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    }
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  const bool fold = os::host_family() == os::HostFamily::Windows;
  std::optional<std::string> found;
  for (const auto& [n, v] : os::environment_pairs()) {
    if (same_name(os::os_string_to_utf8(n), name, fold)) found = os::os_string_to_utf8(v);
  }
  return found;
}

Result<Path> renderer_cache_directory(const EnvLookup& env, os::HostFamily host) {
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
  return renderer_cache_directory(process_environment, os::host_family());
}

}  // namespace kelvo_native::device
