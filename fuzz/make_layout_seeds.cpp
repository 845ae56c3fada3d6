// Writes seeds for mm3d_layout_fuzz: layouts and archives of the fixtures' own writer, an action
// archive with the game's own one in front, a sub-menu archive and buffers for the float
// tables; and for gzfx_fuzz: small GZFX fonts with an HD font in front. Usage:
// make_layout_seeds FOLDER (creates FOLDER/mm3d_layout and FOLDER/gzfx).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/gzfx_font.hpp"
#include "fixtures/mm3d_layout_files.hpp"
#include "fixtures/qbf_font.hpp"

namespace fx = kelvo_fixtures::mm3d_layout;

namespace {

// Puts the choice byte in front of the member. Choices here stay below 0x80, because with_own uses
// that bit to announce an own archive.
fx::Bytes with_choice(std::uint8_t choice, const fx::Bytes& member) {
  fx::Bytes out{choice};
  out.insert(out.end(), member.begin(), member.end());
  return out;
}

// Layout: the choice with bit 7 set, the own archive's length as two bytes, low byte first, then
// the own archive and the member. A length of 0x1234 is written as 0x34, 0x12. The own archive
// must stay below 65536 bytes, since higher length bits are dropped.
fx::Bytes with_own(std::uint8_t choice, const fx::Bytes& own, const fx::Bytes& member) {
  fx::Bytes out{static_cast<std::uint8_t>(choice | 0x80), static_cast<std::uint8_t>(own.size()),
                static_cast<std::uint8_t>(own.size() >> 8)};
  out.insert(out.end(), own.begin(), own.end());
  out.insert(out.end(), member.begin(), member.end());
  return out;
}

// Numbering starts again at seed0 on each call, so every list needs its own folder; a second call
// on the same folder would overwrite the first one's files.
void write_seeds(const std::filesystem::path& folder, const std::vector<fx::Bytes>& seeds) {
  std::filesystem::create_directories(folder);
  int n = 0;
  for (const auto& s : seeds) {
    std::ofstream out(folder / ("seed" + std::to_string(n++)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  }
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
  // Shares the own button's three widgets but in another order and with "frame" added, so
  // positions do not carry over: "btn" is at 0 there and at 2 here. The two action_text animations
  // are empty here, "idle" is absent and "wobble" has no counterpart in the own layout.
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
  // The first layout differs from the own archive's and the second is identical, so one seed has
  // both cases.
  const fx::Bytes member = fx::build_gar({{"AActionIcon.mfl", new_mfl}, {"BActionIcon.mfl", own_mfl}});
  // The padding of 0xA000 bytes makes the archive long enough for the two bytes set below, the
  // further of which is at 0x9f74. They are set in the finished archive, so rebuilding it would
  // lose them.
  fx::Bytes sub_menu = fx::build_gar({{"MenuMapDungeon.mfl", fx::build_mfl(map)}, {"Pad.bin", fx::Bytes(0xA000, 0)}});
  sub_menu[0x9eec] = 14;
  sub_menu[0x9f74] = 14;

  // Choice 0 appears with and without an own archive in front. Choice 5 gets a bare layout instead
  // of an archive, and the last two get zero-filled buffers.
  std::vector<fx::Bytes> seeds{
      with_own(0, own, member),
      with_choice(0, own),
      with_choice(1, sub_menu),
      with_choice(5, own_mfl),
      with_choice(5, new_mfl),
      with_choice(4, fx::Bytes(0x594, 0)),
      with_choice(2, fx::Bytes(0x6ee8, 0)),
  };
  write_seeds(folder, seeds);

  // Fonts: the Latin letters with an HD font of the same cell, one of twice the cell, and a
  // font of two pages whose cells share glyphs.
  std::vector<fx::Bytes> fonts;
  // Same two-byte length, low byte first, as in with_own, but with no choice byte; the HD font
  // must therefore also stay below 65536 bytes.
  const auto with_hd = [](const fx::Bytes& hd, const fx::Bytes& native) {
    fx::Bytes out{static_cast<std::uint8_t>(hd.size()), static_cast<std::uint8_t>(hd.size() >> 8)};
    out.insert(out.end(), hd.begin(), hd.end());
    out.insert(out.end(), native.begin(), native.end());
    return out;
  };
  const fx::Bytes hd1 = kelvo_fixtures::build_qbf(kelvo_fixtures::latin_qbf(1, kelvo_fixtures::LatinRegion::Europe));
  const fx::Bytes hd2 = kelvo_fixtures::build_qbf(kelvo_fixtures::latin_qbf(2, kelvo_fixtures::LatinRegion::America));
  namespace gz = kelvo_fixtures::gzfx;
  fonts.push_back(with_hd(hd1, gz::build(gz::latin())));
  fonts.push_back(with_hd(hd2, gz::build(gz::latin(8, 8))));
  gz::Spec shared = gz::latin();
  // The second page has to exist before character 5 can name it as page 1.
  shared.pages.push_back(gz::Page{16, 16});
  shared.chars[5].page = 1;
  shared.chars[5].column = 1;
  // Character 6 takes both the column and the row of character 7, so the two point at one cell.
  shared.chars[6].column = shared.chars[7].column;
  shared.chars[6].row = shared.chars[7].row;
  fonts.push_back(with_hd(hd1, gz::build(shared)));
  write_seeds(std::filesystem::path(argv[1]) / "gzfx", fonts);
  return 0;
}
