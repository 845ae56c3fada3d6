// The fingerprint manifest of the other edition's interface layer, as this build carries it.
// The build setting KELVO_MM3D_FINGERPRINTS_FILE names the manifest that ships with the
// package; CMake passes its bytes here as hexadecimal text. Without it, the manifest below
// lists the layout entries without any digest: every check against it refuses.
#include <string>
#include <string_view>

#include "kelvo_assets/mm3d_ui.hpp"

#ifndef KELVO_MM3D_FINGERPRINTS_HEX
// Supplies the fingerprint manifest as text that lives for the whole run. The build's hexadecimal
// text is decoded into a static string when first asked for, and callers get a view of that
// string. When the hexadecimal text is empty, the view points at the literal manifest below
// instead, so a caller receives well-formed layout entries either way and needs no case of its
// own.
#define KELVO_MM3D_FINGERPRINTS_HEX ""
#endif

namespace kelvo_assets::mm3d_ui {
namespace {

// One input may feed several outputs, so entries that share an input must agree in size:
// romfs/layout/Joker.Main.gar is listed three times, each with 499736.
constexpr std::string_view kManifestWithoutDigests = R"({
  "version": 1,
  "private": false,
  "title_id": "0004000000125500",
  "files": [
    {"output": "code.bps", "input_root": "restoration", "input": "code.bps", "size": 602299},
    {"output": "exheader.bin", "input_root": "restoration", "input": "exheader.bin", "size": 2048},
    {"output": "romfs/layout/Joker.Main.New.gar", "input_root": "restoration", "input": "romfs/layout/Joker.Main.New.gar", "size": 169516},
    {"output": "romfs/layout/Joker.Main.New.gar.mm3d-hud-source", "input_root": "restoration", "input": "romfs/layout/Joker.Main.New.gar", "size": 169516},
    {"output": "romfs/layout/Joker.Main.Play.SubMenu.gar", "input_root": "original", "input": "romfs/layout/Joker.Main.Play.SubMenu.gar", "size": 244596},
    {"output": "romfs/layout/Joker.Main.Play.SubMenu.gar.mm3d-inventory-source", "input_root": "original", "input": "romfs/layout/Joker.Main.Play.SubMenu.gar", "size": 244596},
    {"output": "romfs/layout/Joker.Main.Play.gar", "input_root": "restoration", "input": "romfs/layout/Joker.Main.Play.gar", "size": 72048},
    {"output": "romfs/layout/Joker.Main.gar", "input_root": "original", "input": "romfs/layout/Joker.Main.gar", "size": 499736},
    {"output": "romfs/layout/Joker.Main.gar.mm3d-header-source", "input_root": "original", "input": "romfs/layout/Joker.Main.gar", "size": 499736},
    {"output": "romfs/layout/Joker.Main.gar.mm3d-telop-source", "input_root": "original", "input": "romfs/layout/Joker.Main.gar", "size": 499736},
    {"output": "romfs/layout/Joker.gar", "input_root": "original", "input": "romfs/layout/Joker.gar", "size": 12468},
    {"output": "romfs/layout/Joker.gar.mm3d-fade-source", "input_root": "original", "input": "romfs/layout/Joker.gar", "size": 12468},
    {"output": "romfs/layout/Joker.mfpj", "input_root": "restoration", "input": "romfs/layout/Joker.mfpj", "size": 6624}
  ],
  "settings": []
}
)";

// The caller must pass a hexadecimal digit, since whatever is neither 0-9 nor a-f is computed as
// an uppercase letter. 'b' and 'B' both give 11.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Two digits make one byte, the high half first: "7B" gives 7 * 16 + 11 = 123, which is "{".
std::string decode_compiled_manifest(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Testing i + 1 keeps the second digit inside the text; a single digit left over at the end is
  // dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(hex_digit_value(hex[i]) * 16 + hex_digit_value(hex[i + 1]));
  return bytes;
}

}  // namespace

std::string_view embedded_fingerprints() {
  // Being static, the string is built once and outlives the call, which the returned view depends
  // on.
  static const std::string compiled = decode_compiled_manifest(KELVO_MM3D_FINGERPRINTS_HEX);
  // The test looks at the build's text rather than the decoded string, so it is the setting that
  // decides which manifest is used.
  if (std::string_view(KELVO_MM3D_FINGERPRINTS_HEX).empty()) return kManifestWithoutDigests;
  return compiled;
}

}  // namespace kelvo_assets::mm3d_ui
