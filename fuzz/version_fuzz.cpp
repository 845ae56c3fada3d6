// libFuzzer target: any bytes as two package version texts (split at the first NUL, else in
// half). The comparison never crashes, agrees with itself in both directions, puts a text that
// parses level with itself, and ignores build information appended after "+".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvo_core/install/versions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t cut = all.find('\0');
  const std::size_t skip = cut == std::string_view::npos ? 0 : 1;
  if (cut == std::string_view::npos) cut = size / 2;
  const std::string_view a = all.substr(0, cut);
  const std::string_view b = all.substr(cut + skip);

  const auto forward = kelvo_core::refresh::compare_versions(a, b);
  const auto backward = kelvo_core::refresh::compare_versions(b, a);
  if (forward.has_value() != backward.has_value()) std::abort();
  if (forward && ((*forward < 0) != (*backward > 0) || (*forward == 0) != (*backward == 0))) std::abort();
  const bool parses = kelvo_core::refresh::parse_version(a).has_value();
  const auto self = kelvo_core::refresh::compare_versions(a, a);
  if (parses != self.has_value() || (self && *self != 0)) std::abort();
  const char last = a.empty() ? '\0' : a.back();
  const bool plain_end = (last >= '0' && last <= '9') || (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z');
  if (parses && plain_end && a.find('+') == std::string_view::npos) {
    const std::string built = std::string(a) + "+build.1";
    const auto with_build = kelvo_core::refresh::compare_versions(built, a);
    if (!with_build || *with_build != 0) std::abort();
  }
  return 0;
}
