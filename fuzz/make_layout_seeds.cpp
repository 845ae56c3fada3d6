// Writes seeds for mm3d_layout_fuzz: layouts and archives of the fixtures' own writer, an action
// archive with the game's own one in front, a sub-menu archive and buffers for the float
// tables. Usage: make_layout_seeds FOLDER (creates FOLDER/mm3d_layout).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/mm3d_layout_files.hpp"

namespace fx = kelvo_fixtures::mm3d_layout;

namespace {

fx::Bytes with_choice(std::uint8_t choice, const fx::Bytes& member) {
  fx::Bytes out{choice};
  out.insert(out.end(), member.begin(), member.end());
  return out;
}

fx::Bytes with_own(std::uint8_t choice, const fx::Bytes& own, const fx::Bytes& member) {
  fx::Bytes out{static_cast<std::uint8_t>(choice | 0x80), static_cast<std::uint8_t>(own.size()),
                static_cast<std::uint8_t>(own.size() >> 8)};
  out.insert(out.end(), own.begin(), own.end());
  out.insert(out.end(), member.begin(), member.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_layout_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "mm3d_layout";
  std::filesystem::create_directories(folder);
  fx::Mfl own_button;
  own_button.widgets = {"btn", "txt_action", "txt_shadow"};
  own_button.animations = {{"action_text_display", {{1, 0, {1.0f, 2.0f}}, {2, 18, {0.5f}}}},
                           {"idle", {{0, 1, {3.0f}}}},
                           {"action_text_vanish", {{2, 0, {4.0f}}}}};
  fx::Mfl new_button;
  new_button.widgets = {"txt_shadow", "frame", "btn", "txt_action"};
  new_button.animations = {{"action_text_display", {}}, {"wobble", {{1, 2, {7.0f}}}}, {"action_text_vanish", {}}};
  fx::Mfl map;
  map.widgets = {"btn_return_l", "bb_map_area_right", "other"};
  map.animations = {{"in_menu_map_anim", {{0, 1, {5.0f}}, {2, 0, {6.0f}}}},
                    {"out_bb_map_area", {{1, 0, {1.5f}}, {2, 18, {2.5f}}}}};

  const fx::Bytes own_mfl = fx::build_mfl(own_button);
  const fx::Bytes new_mfl = fx::build_mfl(new_button);
  const fx::Bytes own = fx::build_gar({{"AActionIcon.mfl", own_mfl}, {"BActionIcon.mfl", own_mfl}});
  const fx::Bytes member = fx::build_gar({{"AActionIcon.mfl", new_mfl}, {"BActionIcon.mfl", own_mfl}});
  fx::Bytes sub_menu = fx::build_gar({{"MenuMapDungeon.mfl", fx::build_mfl(map)}, {"Pad.bin", fx::Bytes(0xA000, 0)}});
  sub_menu[0x9eec] = 14;
  sub_menu[0x9f74] = 14;

  std::vector<fx::Bytes> seeds{
      with_own(0, own, member),
      with_choice(0, own),
      with_choice(1, sub_menu),
      with_choice(5, own_mfl),
      with_choice(5, new_mfl),
      with_choice(4, fx::Bytes(0x594, 0)),
      with_choice(2, fx::Bytes(0x6ee8, 0)),
  };
  int n = 0;
  for (const auto& s : seeds) {
    std::ofstream out(folder / ("seed" + std::to_string(n++)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  }
  return 0;
}
