// libFuzzer target: the HTTPS client's readings of outside texts. Any bytes as a base address
// and a redirect's Location (split at the first NUL, else in half): the resolved address never
// crashes, keeps no fragment, keeps an absolute Location as it is, and otherwise keeps the
// base's origin. The same bytes as a proxy variable's value: a proxy it accepts names a host.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/os/https.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t cut = all.find('\0');
  const std::size_t skip = cut == std::string_view::npos ? 0 : 1;
  if (cut == std::string_view::npos) cut = size / 2;
  const std::string_view location = all.substr(cut + skip);
  const std::string_view path = all.substr(0, cut);
  const std::string base = "https://h.example:8443" + std::string(path.starts_with('/') ? "" : "/") + std::string(path);

  const std::string target = kelvo_base::os::https_redirect_target(base, location);
  if (target.find('#') != std::string::npos) std::abort();
  const std::string_view before_fragment = location.substr(0, location.find('#'));
  const bool absolute = target == before_fragment;
  if (!absolute && before_fragment.rfind("//", 0) != 0 && target.rfind("https://h.example:8443/", 0) != 0) std::abort();

  const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return std::string(all);
    if (name == "NO_PROXY") return std::string(location);
    return std::nullopt;
  };
  const auto proxy = kelvo_base::os::https_environment_proxy(path, lookup);
  if (proxy && *proxy && ((*proxy)->host.empty() || (*proxy)->port == 0)) std::abort();
  return 0;
}
