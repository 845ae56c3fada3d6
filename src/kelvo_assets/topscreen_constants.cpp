// The top-screen pack's constants as this build was configured (CMake passes each as the
// hexadecimal text of its bytes). Kept in a source of its own so that the values reach one
// compile line only.
#include <string>
#include <string_view>

#include "kelvo_assets/topscreen.hpp"

#ifndef KELVO_TOPSCREEN_UI_ATLAS_SHA256_HEX
#define KELVO_TOPSCREEN_UI_ATLAS_SHA256_HEX ""
#endif
#ifndef KELVO_TOPSCREEN_LINK_ANIMATIONS_SHA256_HEX
#define KELVO_TOPSCREEN_LINK_ANIMATIONS_SHA256_HEX ""
#endif
#ifndef KELVO_TOPSCREEN_HD_FONT_SHA256_HEX
#define KELVO_TOPSCREEN_HD_FONT_SHA256_HEX ""
#endif
#ifndef KELVO_TOPSCREEN_ATTRIBUTION_HEX
#define KELVO_TOPSCREEN_ATTRIBUTION_HEX ""
#endif
#ifndef KELVO_TOPSCREEN_SOURCE_URL_HEX
#define KELVO_TOPSCREEN_SOURCE_URL_HEX ""
#endif
#ifndef KELVO_TOPSCREEN_HD_ATLAS_ATTRIBUTION_HEX
#define KELVO_TOPSCREEN_HD_ATLAS_ATTRIBUTION_HEX ""
#endif

namespace kelvo_assets::topscreen {
namespace {

int topscreen_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string topscreen_setting(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(topscreen_hex_digit(hex[i]) * 16 + topscreen_hex_digit(hex[i + 1]));
  return out;
}

}  // namespace

const PackConstants& PackConstants::compiled() {
  static const PackConstants constants{
      .ui_atlas_sha256 = topscreen_setting(KELVO_TOPSCREEN_UI_ATLAS_SHA256_HEX),
      .link_animations_sha256 = topscreen_setting(KELVO_TOPSCREEN_LINK_ANIMATIONS_SHA256_HEX),
      .hd_font_sha256 = topscreen_setting(KELVO_TOPSCREEN_HD_FONT_SHA256_HEX),
      .attribution = topscreen_setting(KELVO_TOPSCREEN_ATTRIBUTION_HEX),
      .source_url = topscreen_setting(KELVO_TOPSCREEN_SOURCE_URL_HEX),
      .ui_atlas_hd_attribution = topscreen_setting(KELVO_TOPSCREEN_HD_ATLAS_ATTRIBUTION_HEX),
  };
  return constants;
}

}  // namespace kelvo_assets::topscreen
