// Prints what the tool makes of the TopScreen configuration, for topscreen_oracle.py: the
// built-in standard text, the file created where none exists (desktop and Android), and the
// file after a standard-layout reset of each user configuration below. Texts are hex of their
// bytes, one record per line:
//   T  text
//   N  android(0|1)  file
//   R  user file  file afterwards
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "kelvo_core/install/publish.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace publish = kelvo_core::publish;

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Users' files: already standard, values that equal the standard's under other types, HUD
// keys changed or deleted, scales kept or reset, other settings and unknown keys, another
// schema, and no schema at all.
constexpr std::string_view kUserFiles[] = {
    "",  // replaced by the file the tool creates
    R"({"schema": "dir3o_topscreen_ui_v2", "hud_layout": "wide", "hud_scale": 0.5, "minimap_visible": false})",
    R"({"schema": "dir3o_topscreen_ui_v2", "hud_scale": 1, "hud_margin_x": 4.0, "hud_margin_y": true})",
    R"({"schema": "dir3o_topscreen_ui_v2", "hud_scale": 1.0000004, "render_items_hint": false, "extra": [1, {"b": 2}]})",
    R"({"schema": "dir3o_topscreen_ui_v2", "hud_scale": "big", "dpad_child": ["view"], "camera_fov_percent": 80})",
    R"({"schema": "dir3o_topscreen_ui_v2", "hud_scale": true, "hud_layout": "normal", "free_camera_enabled": true})",
    R"({"schema": "dir3o_topscreen_ui_v2", "hud_scale": 0.7000001, "text": "caf\u00e9 \ud83d\ude00"})",
    R"({"schema": "dir3o_topscreen_ui_v1", "hud_layout": "wide", "hud_scale": 0.5})",
    R"({"hud_layout": "wide", "hud_scale": 0.5})",
};

}  // namespace

int main() {
  std::cout << "T " << hex(publish::standard_topscreen_text()) << "\n";
  kelvo_test::TempDir dir;
  for (const bool android : {false, true}) {
    const auto file = dir / (android ? "android.json" : "desktop.json");
    auto made = publish::publish_topscreen_config(file, android, publish::HudLayout::Standard);
    if (!made) {
      std::cerr << made.error().message << "\n";
      return 1;
    }
    std::cout << "N " << (android ? 1 : 0) << " " << hex(kelvo_test::read_file(file)) << "\n";
  }
  for (std::string_view text : kUserFiles) {
    const auto file = dir / "topscreen_ui.json";
    const std::string user = text.empty() ? kelvo_test::read_file(dir / "desktop.json") : std::string(text);
    kelvo_test::write_file(file, user);
    auto reset = publish::publish_topscreen_config(file, false, publish::HudLayout::Standard);
    if (!reset) {
      std::cerr << reset.error().message << "\n";
      return 1;
    }
    std::cout << "R " << hex(user) << " " << hex(kelvo_test::read_file(file)) << "\n";
  }
  return 0;
}
