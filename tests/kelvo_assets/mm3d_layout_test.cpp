/*
 * Checks the reading and rewriting of GAR archives and MFL layouts on small files built in memory.
 * One call gives an archive's directory, another parses a member into widgets and animations, and
 * transform chooses an edit by archive name: fixed float writes, slides held still in the
 * sub-menu, or action animations restored from a second archive. The tests build a valid file,
 * compare the result with offsets worked out by hand, then alter one thing and expect a refusal.
 * Where an edit succeeds, the bytes around it are checked too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/mm3d_layout_files.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_layout.hpp"

namespace {

namespace layout = kelvo_assets::mm3d_layout;
namespace layout_fx = kelvo_fixtures::mm3d_layout;
using assets_test::fails_plainly;
using kelvo_base::ErrorKind;
using Bytes = std::vector<std::uint8_t>;

// Nearly all refusals here share this message, so a match does not tell which rule fired. The
// cases therefore change one thing in a file that otherwise reads well.
constexpr const char* kBad = "Invalid MM GAR/MFL layout";

// Puts four bytes together lowest first, so 78 56 34 12 gives 0x12345678. The top byte becomes
// unsigned before its shift, because 0x80 or more shifted by 24 does not fit in a signed int.
// There is no bounds check: at + 3 must lie inside b.
std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Overwrites four bytes in place, lowest first, in the order le32_at reads. It does not grow b,
// which must already reach at + 4.
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The game's own action button: the action-text animations drive "txt_action" and "txt_shadow".
layout_fx::Mfl own_button() {
  layout_fx::Mfl mfl;
  mfl.widgets = {"btn", "txt_action", "txt_shadow"};
  // A track is a node, a property and its key values. The node is an index into widgets, so the
  // first track here drives txt_action with two keys.
  mfl.animations = {{"action_text_display", {{1, 0, {1.0f, 2.0f}}, {2, 18, {0.5f}}}},
                    {"idle", {{0, 1, {3.0f}}}},
                    {"action_text_vanish", {{2, 0, {4.0f}}}}};
  return mfl;
}

// The layer's button: the same widgets in another order, the action-text animations emptied.
layout_fx::Mfl new_button() {
  layout_fx::Mfl mfl;
  // The order matters: txt_action moves from index 1 to 3 and txt_shadow from 2 to 0, so tracks
  // copied from own_button without mapping the names would drive the wrong widgets.
  mfl.widgets = {"txt_shadow", "frame", "btn", "txt_action"};
  mfl.filler = 4;
  // "wobble" sits between the two emptied animations. It must survive the restoration, although it
  // moves when the one before it grows.
  mfl.animations = {{"action_text_display", {}}, {"wobble", {{1, 2, {7.0f}}}}, {"action_text_vanish", {}}};
  return mfl;
}

TEST(MmLayoutTest, ZeroBytesFailEveryReaderWithoutReadingPastTheEnd) {
  // Lengths from 0 to 127 cover headers that are cut short as well as complete ones holding only
  // zeros; a layout's first animation, for example, starts at byte 40.
  for (std::size_t n = 0; n < 128; ++n) {
    const Bytes zeros(n, 0);
    EXPECT_TRUE(fails_plainly(layout::entries(zeros), ErrorKind::InvalidInput, kBad)) << n;
    EXPECT_TRUE(fails_plainly(layout::layout(zeros), ErrorKind::InvalidInput, kBad)) << n;
    for (const char* name : {"Joker.Main.gar", "Joker.Main.New.gar", "Joker.gar", "Joker.Main.Play.gar",
                             "Joker.Main.Play.SubMenu.gar"})
      EXPECT_TRUE(fails_plainly(layout::transform(name, zeros, zeros), ErrorKind::InvalidInput, kBad)) << name << n;
    // This name has no edit, so its bytes are not parsed and even zeros come back as they are.
    EXPECT_EQ(*layout::transform("Joker.mfpj", zeros, {}), zeros);
  }
}

TEST(MmLayoutTest, ArchiveDirectoryAndItsRefusals) {
  const Bytes a = layout_fx::build_mfl(own_button());
  // B is stored first although the directory is ordered by name, so the entry for A must lead to
  // the second record and the second address.
  const Bytes archive = layout_fx::build_gar({{"B.mfl", Bytes{1, 2, 3}}, {"A.mfl", a}});
  const auto directory = layout::entries(archive);
  ASSERT_TRUE(directory) << directory.error().message;
  ASSERT_EQ(directory->size(), 2u);
  EXPECT_EQ(directory->begin()->first, "A.mfl");  // ordered by name
  const layout::Entry& entry = directory->at("A.mfl");
  // Records are 12 bytes long and start after a 24-byte header, so the second is at 24 + 12 = 36.
  EXPECT_EQ(entry.record, 24u + 12);
  // The address table follows the two records, at 24 + 24 = 48, and the second four-byte slot is
  // at 52.
  EXPECT_EQ(entry.address, 24u + 24 + 4);
  EXPECT_EQ(entry.start, layout_fx::gar_data_offset(archive, 1));
  EXPECT_EQ(entry.size, a.size());

  struct Spoil {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture and must work from the bytes
    // they are given.
    void (*apply)(Bytes&);
  };
  // Byte 4 holds the archive's size and byte 10 the file count. A record starts with the member's
  // size and has its name offset at byte 8; addresses start at 48. The row for data past the end
  // sets A's size to b.size() - start + 1, which ends the member exactly one byte beyond the file.
  // The offset near 2^32 would wrap if start and size were added in 32 bits.
  const Spoil spoils[] = {
      {"size field one more", [](Bytes& b) { set32(b, 4, le32_at(b, 4) + 1); }},
      {"size field one less", [](Bytes& b) { set32(b, 4, le32_at(b, 4) - 1); }},
      {"version 3", [](Bytes& b) { b[3] = 3; }},
      {"same name twice", [](Bytes& b) { set32(b, 24 + 8, le32_at(b, 24 + 12 + 8)); }},
      {"non-ASCII name", [](Bytes& b) { b[le32_at(b, 24 + 8)] = 0xC3; }},
      {"data one byte past the end", [](Bytes& b) { set32(b, 24 + 12, le32_at(b, 24 + 12) + static_cast<std::uint32_t>(b.size() - layout::entries(b)->at("A.mfl").start - layout::entries(b)->at("A.mfl").size) + 1); }},
      {"data offset near 2^32", [](Bytes& b) { set32(b, 48 + 4, 0xFFFFFFF0u); }},
      {"file count past the tables", [](Bytes& b) { set16(b, 10, 0xFFFF); }},
      {"name without NUL", [](Bytes& b) { set32(b, 24 + 8, static_cast<std::uint32_t>(b.size() - 1)); b.back() = 'x'; }},
  };
  for (const Spoil& spoil : spoils) {
    Bytes spoiled = archive;
    spoil.apply(spoiled);
    EXPECT_TRUE(fails_plainly(layout::entries(spoiled), ErrorKind::InvalidInput, kBad)) << spoil.what;
  }
}

TEST(MmLayoutTest, LayoutParseAndItsRefusals) {
  const layout_fx::Mfl source = own_button();
  const Bytes bytes = layout_fx::build_mfl(source);
  const auto parsed = layout::layout(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->widgets, source.widgets);
  EXPECT_EQ(parsed->start, 40u);
  ASSERT_EQ(parsed->animations.size(), 3u);
  const layout::Animation& display = parsed->animations[0];
  EXPECT_EQ(display.name, "action_text_display");
  EXPECT_EQ(display.start, 40u);
  // An animation header takes 8 bytes, a track header 12 and a key 12. With two keys in the first
  // track and one in the second, the block is 68 bytes long and ends at 108.
  EXPECT_EQ(display.end, 40u + 8 + 12 + 24 + 12 + 12);
  ASSERT_EQ(display.targets.size(), 2u);
  EXPECT_EQ(display.targets[0], (std::pair<std::size_t, std::string>{8, "txt_action"}));
  // Target offsets count from the start of the animation and not of the file: the second track
  // comes after the header, the first track's header and its two keys, at 44.
  EXPECT_EQ(display.targets[1], (std::pair<std::size_t, std::string>{8 + 12 + 24, "txt_shadow"}));
  // The last animation must end exactly where the string table begins; the shifted offsets below
  // break this rule.
  EXPECT_EQ(parsed->animations[2].end, parsed->strings);

  struct Case {
    const char* what;
    void (*apply)(layout_fx::Mfl&);
  };
  // These change the description before the file is built, so only the altered value is at fault.
  // The node row uses 3, the first index out of range with three widgets.
  const Case cases[] = {
      {"version 5", [](layout_fx::Mfl& m) { m.version = 5; }},
      {"rate 29", [](layout_fx::Mfl& m) { m.animations[1].rate = 29; }},
      {"same animation name", [](layout_fx::Mfl& m) { m.animations[2].name = "idle"; }},
      {"node index not below the node count", [](layout_fx::Mfl& m) { m.animations[1].tracks[0].node = 3; }},
      {"1025 keys", [](layout_fx::Mfl& m) { m.animations[1].tracks[0].values.assign(1025, 0.0f); }},
      {"non-ASCII widget name", [](layout_fx::Mfl& m) { m.widgets[0] = "b\xC3\xA9"; }},
  };
  for (const Case& c : cases) {
    layout_fx::Mfl spoiled = source;
    c.apply(spoiled);
    EXPECT_TRUE(fails_plainly(layout::layout(layout_fx::build_mfl(spoiled)), ErrorKind::InvalidInput, kBad)) << c.what;
  }
  // 1024 keys is the largest count accepted; together with the 1025 row above, this fixes the
  // limit from both sides.
  layout_fx::Mfl most = source;
  most.animations[1].tracks[0].values.assign(1024, 0.0f);
  EXPECT_TRUE(layout::layout(layout_fx::build_mfl(most)));

  // Bytes left between the last animation and the string table, or a block that overruns it.
  for (const std::int32_t shift : {-4, 4, 1}) {
    Bytes spoiled = bytes;
    // Header byte 28 holds the string table's offset. Moving it back by 4 makes the last animation
    // overrun the table, and moving it on by 4 or 1 leaves bytes between them. The sum is signed
    // so that -4 subtracts.
    set32(spoiled, 28, static_cast<std::uint32_t>(static_cast<std::int32_t>(parsed->strings) + shift));
    EXPECT_TRUE(fails_plainly(layout::layout(spoiled), ErrorKind::InvalidInput, kBad)) << shift;
  }
  // Cut anywhere, the layout fails plainly.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_TRUE(fails_plainly(layout::layout(std::span(bytes).first(n)), ErrorKind::InvalidInput, kBad)) << n;
}

TEST(MmLayoutTest, FloatTablesWriteBitExactValues) {
  // Expected bytes are the 32-bit forms given by Python's struct.pack('<f', value).
  struct Write {
    std::size_t offset;
    // Eight hex digits in file order, lowest byte first: 00000040 stands for the bytes 00 00 00
    // 40, which are the float 2.0.
    const char* hex;
  };
  struct Table {
    const char* name;
    // Must reach the end of the furthest write. For Joker.gar that is 0x590 + 4 = 0x594, its whole
    // length.
    std::size_t size;
    std::vector<Write> writes;
  };
  const Table tables[] = {
      {"Joker.Main.New.gar",
       0x7000,
       {{0x149c, "66665642"}, {0x2f70, "3333bbc1"}, {0x2f7c, "00000040"}, {0x6ae8, "5555d53f"},
        {0x6aec, "66664642"}, {0x1388, "50555541"}, {0x13cc, "aa2ac143"}, {0x1498, "6055d540"},
        {0x1c4c, "a0aaaac0"}, {0x1e28, "a0aaaac0"}, {0x2994, "505555c1"}, {0x6ee4, "50555541"}}},
      {"Joker.Main.gar",
       0xc424,  // the last write ends exactly at the end
       {{0xc3e4, "000020c2"}, {0xc3f0, "0000f043"}, {0xc414, "000048c2"}, {0xc420, "0000fa43"},
        {0xb368, "285c53c1"}, {0xb36c, "b81e053f"}, {0xb374, "52b85e3f"}, {0xb378, "52b85e3f"},
        {0xba0c, "285c53c1"}, {0xba10, "b81e053f"}, {0xba18, "52b85e3f"}, {0xba1c, "52b85e3f"},
        {0xba94, "33334fc1"}, {0xba98, "b81e053f"}, {0xbaa0, "52b85e3f"}, {0xbaa4, "52b85e3f"},
        {0xbb1c, "99198542"}, {0xbb20, "88eb11bf"}, {0xbb28, "52b85e3f"}, {0xbb2c, "52b85e3f"}}},
      {"Joker.gar", 0x594, {{0x590, "5555d543"}}},
  };
  for (const Table& table : tables) {
    Bytes input(table.size);
    // Neighbouring bytes differ by 7, so a misplaced write shows up. The pattern is not a valid
    // archive, so success also means these edits do not read a directory.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes expected = input;
    // Byte k comes from hex digits 2k and 2k + 1: for 5555d543, k = 2 gives d5.
    for (const Write& write : table.writes)
      for (std::size_t k = 0; k < 4; ++k)
        expected[write.offset + k] = static_cast<std::uint8_t>(std::stoi(std::string(write.hex + 2 * k, 2), nullptr, 16));
    const auto out = layout::transform(table.name, input, {});
    ASSERT_TRUE(out) << table.name << out.error().message;
    // Compares the whole file, so a stray write fails the test just as a wrong value does.
    EXPECT_EQ(*out, expected) << table.name;
  }
  // One byte short of the last write fails.
  EXPECT_TRUE(fails_plainly(layout::transform("Joker.gar", Bytes(0x593), {}), ErrorKind::InvalidInput, kBad));
  EXPECT_TRUE(fails_plainly(layout::transform("Joker.Main.gar", Bytes(0xc423), {}), ErrorKind::InvalidInput, kBad));
  // Any other name comes back byte for byte.
  const Bytes mfpj{'M', 'F', 'P', 'J', 0, 1, 2};
  EXPECT_EQ(*layout::transform("Joker.mfpj", mfpj, {}), mfpj);
  // Archive names are matched with case. If this one were taken for Joker.gar, seven bytes would
  // be too short for its write and the call would fail.
  EXPECT_EQ(*layout::transform("joker.gar", mfpj, {}), mfpj);
}

// A sub-menu archive: the dungeon map layout, and a second member whose bytes cover the two
// 16-bit values the transform raises from 14 to 15.
Bytes sub_menu(std::uint16_t first, std::uint16_t second) {
  layout_fx::Mfl map;
  map.widgets = {"btn_return_l", "btn_other", "bb_map_area_right", "bb_map_area_left"};
  // Properties 3 and 5 are there to show that they are left alone. "other_anim" drives the same
  // widget and property as the first map track, so an edit that ignored the animation's name would
  // change it.
  map.animations = {
      {"in_menu_map_anim", {{0, 1, {5.0f, 6.0f}}, {1, 1, {7.0f}}, {1, 2, {8.0f}}, {0, 3, {9.0f}}}},
      {"in_bb_map_area", {{2, 0, {1.5f}}, {3, 0, {2.5f}}, {3, 18, {3.5f, 4.5f}}, {2, 5, {6.5f}}}},
      {"out_bb_map_area", {{2, 0, {1.5f}}}},
      {"other_anim", {{0, 1, {9.5f}}}},
  };
  // 0xA000 bytes placed after the small map layout, so that offsets 0x9eec and 0x9f74 both fall
  // inside this filler and setting them does not damage the layout.
  Bytes filler(0xA000, 0x11);
  Bytes archive = layout_fx::build_gar({{"MenuMapDungeon.mfl", layout_fx::build_mfl(map)}, {"Pad.bin", filler}});
  set16(archive, 0x9eec, first);
  set16(archive, 0x9f74, second);
  return archive;
}

TEST(MmLayoutTest, SubMenuSlidesArePinnedAndCountsRaised) {
  const Bytes input = sub_menu(14, 14);
  const auto out = layout::transform("Joker.Main.Play.SubMenu.gar", input, {});
  ASSERT_TRUE(out) << out.error().message;
  // Offsets in a parsed layout count from the layout's own start, so this base must be added to
  // reach the same bytes in the archive.
  const std::size_t base = layout_fx::gar_data_offset(input, 0);
  const auto map = *layout::layout(std::span(input).subspan(base, layout::entries(input)->at("MenuMapDungeon.mfl").size));
  // The value (byte 8) of every key of every track, in order, before and after.
  std::vector<float> before, after;
  for (const auto& animation : map.animations)
    for (std::size_t t = 0; t < animation.targets.size(); ++t) {
      const std::size_t track = base + animation.start + animation.targets[t].first;
      // The key count is at byte 4 of the 12-byte track header and the keys follow, 12 bytes each
      // with the value at byte 8. The value of key 0 is thus at track + 20 and that of key 1 at
      // track + 32.
      const std::uint32_t keys = le32_at(input, track + 4);
      for (std::uint32_t k = 0; k < keys; ++k) {
        before.push_back(std::bit_cast<float>(le32_at(input, track + 12 + 12 * k + 8)));
        after.push_back(std::bit_cast<float>(le32_at(*out, track + 12 + 12 * k + 8)));
      }
    }
  // Both keys of btn_return_l, 5 and 6, become 202, so nothing moves between them; btn_other goes
  // to 0 in properties 1 and 2. In the area animations bb_map_area_right is held at 256 and
  // bb_map_area_left at 0, with both keys of property 18 at 1.
  EXPECT_EQ(after, (std::vector<float>{202.0f, 202.0f, 0.0f, 0.0f, 9.0f,  // menu map: property 3 kept
                                       256.0f, 0.0f, 1.0f, 1.0f, 6.5f,    // area: property 5 kept
                                       256.0f, 9.5f}));                   // other animations kept
  EXPECT_EQ(before[0], 5.0f);
  // Besides the keys' values only the two counts change.
  Bytes expected = input;
  set16(expected, 0x9eec, 15);
  set16(expected, 0x9f74, 15);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (expected[i] != (*out)[i]) ++differing;
  // Nine of the twelve values change at four bytes each, so at most 36 bytes may differ, within
  // this bound. The two counts are already raised in expected and do not add to it.
  EXPECT_LE(differing, 4u * 10);
  EXPECT_EQ((*out)[0x9eec], 15);
  EXPECT_EQ((*out)[0x9f74], 15);

  // Both counts must be 14 on input. The finished value 15 in one of the two places is refused as
  // well.
  for (const auto& [first, second] : {std::pair{15, 14}, std::pair{14, 15}, std::pair{0, 14}})
    EXPECT_TRUE(fails_plainly(
        layout::transform("Joker.Main.Play.SubMenu.gar", sub_menu(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(second)), {}),
        ErrorKind::InvalidInput, kBad))
        << first << " " << second;
  const Bytes no_map = layout_fx::build_gar({{"Other.mfl", layout_fx::build_mfl(own_button())}});
  // Called directly because transform could also refuse this small archive for not reaching the
  // two counts, with the same message, and that would hide the missing map layout.
  EXPECT_TRUE(fails_plainly(layout::stop_slides(no_map), ErrorKind::InvalidInput, kBad));
}

TEST(MmLayoutTest, ActionAnimationsAreRestoredAndRetargeted) {
  const Bytes own_a = layout_fx::build_mfl(own_button());
  const Bytes own = layout_fx::build_gar({{"AActionIcon.mfl", own_a}, {"BActionIcon.mfl", own_a}});
  const Bytes new_a = layout_fx::build_mfl(new_button());
  layout_fx::Mfl same_b = own_button();  // B already holds the game's own animations: left alone
  const Bytes new_b = layout_fx::build_mfl(same_b);
  // The five bytes of Joker.mfl are not a layout, so success shows that members other than the two
  // action icons are not parsed.
  const Bytes input = layout_fx::build_gar({{"AActionIcon.mfl", new_a}, {"BActionIcon.mfl", new_b}, {"Joker.mfl", Bytes(5, 9)}});

  const auto out = layout::transform("Joker.Main.Play.gar", input, own);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_GT(out->size(), input.size());
  // The old bytes stay but A's slot and record; the restored layout is appended at a multiple of 8 after zero padding.
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + 4, out->begin()));
  const auto directory = layout::entries(*out);
  ASSERT_TRUE(directory);
  const layout::Entry a = directory->at("AActionIcon.mfl");
  EXPECT_EQ(a.start % 8, 0u);
  EXPECT_GE(a.start, input.size());
  // Padding is at most 7 bytes: an input of 1001 bytes would put the layout at 1008.
  EXPECT_LT(a.start, input.size() + 8);
  for (std::size_t i = input.size(); i < a.start; ++i) EXPECT_EQ((*out)[i], 0) << i;
  EXPECT_EQ(a.start + a.size, out->size());
  // The size field must grow with the file, since entries refuses an archive whose field is off by
  // even one.
  EXPECT_EQ(le32_at(*out, 4), out->size());
  EXPECT_EQ(directory->at("BActionIcon.mfl").start, layout_fx::gar_data_offset(input, 1));

  // The restored layout is the new one with the own animations, their node indexes re-targeted.
  layout_fx::Mfl expected = new_button();
  expected.animations[0].tracks = {{3, 0, {1.0f, 2.0f}}, {0, 18, {0.5f}}};
  expected.animations[2].tracks = {{0, 0, {4.0f}}};
  // The restored layout is the last thing in the file, as checked above, so the slice can run to
  // the end.
  Bytes restored(out->begin() + static_cast<std::ptrdiff_t>(a.start), out->end());
  // Frames and the skipped header bytes come from the own layout's record; compare the structure
  // through the parser and the keys byte for byte.
  const auto parsed = layout::layout(restored);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->widgets, expected.widgets);
  ASSERT_EQ(parsed->animations.size(), 3u);
  const auto own_parsed = *layout::layout(own_a);
  // Only the first and third animations are restored; index 1 is "wobble", compared on its own
  // below.
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    const auto& got = parsed->animations[i];
    const auto& source = own_parsed.animations[i];
    // The parser turns node indexes into names through the new widget list, so equal names here
    // mean that the indexes were mapped and not copied.
    EXPECT_EQ(got.targets, source.targets);  // same widgets by name, in the own order
    ASSERT_EQ(got.end - got.start, source.end - source.start);
    for (std::size_t k = 0; k < got.end - got.start; ++k) {
      // The node index is the first two bytes of a track and the only part allowed to differ from
      // the own animation. For the first animation these are bytes 8, 9, 44 and 45.
      const bool node_field = std::any_of(got.targets.begin(), got.targets.end(), [&](const auto& target) {
        return k == target.first || k == target.first + 1;
      });
      if (!node_field) {
        EXPECT_EQ(restored[got.start + k], own_a[source.start + k]) << i << " " << k;
      }
    }
  }
  const auto& wobble = parsed->animations[1];
  const auto new_parsed = *layout::layout(new_a);
  // The animation before this one has grown, so it starts at a different offset on each side and
  // is located through each side's own parse.
  EXPECT_TRUE(std::equal(restored.begin() + static_cast<std::ptrdiff_t>(wobble.start),
                         restored.begin() + static_cast<std::ptrdiff_t>(wobble.end),
                         new_a.begin() + static_cast<std::ptrdiff_t>(new_parsed.animations[1].start)));
  // The form with four iterators compares lengths as well, so the string table may neither grow
  // nor shrink.
  EXPECT_TRUE(std::equal(restored.begin() + static_cast<std::ptrdiff_t>(parsed->strings), restored.end(),
                         new_a.begin() + static_cast<std::ptrdiff_t>(new_parsed.strings), new_a.end()));

  // Once restored, a second pass leaves the archive byte for byte.
  const auto again = layout::transform("Joker.Main.Play.gar", *out, own);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
}

TEST(MmLayoutTest, ActionRestorationRefusals) {
  const Bytes own_a = layout_fx::build_mfl(own_button());
  const Bytes own = layout_fx::build_gar({{"AActionIcon.mfl", own_a}, {"BActionIcon.mfl", own_a}});
  // Varies A only. B is the own layout, which needs no change, so a refusal can be put down to A.
  const auto with_a = [&](const layout_fx::Mfl& a) {
    return layout_fx::build_gar({{"AActionIcon.mfl", layout_fx::build_mfl(a)}, {"BActionIcon.mfl", own_a}});
  };

  layout_fx::Mfl custom = new_button();
  // This track is neither empty nor the game's own, so replacing it would lose content. That has
  // its own message, unlike the structural faults below.
  custom.animations[0].tracks = {{0, 0, {9.0f}}};
  EXPECT_TRUE(fails_plainly(layout::transform("Joker.Main.Play.gar", with_a(custom), own), ErrorKind::InvalidInput,
                            "Custom action animation would be overwritten"));

  struct Case {
    const char* what;
    void (*apply)(layout_fx::Mfl&);
  };
  // The first row replaces "frame", so txt_action matches both index 1 and index 3; the second
  // replaces txt_shadow, so that name matches none. Either way a track has no single node to point
  // to.
  const Case cases[] = {
      {"widget named twice", [](layout_fx::Mfl& m) { m.widgets[1] = "txt_action"; }},
      {"widget missing", [](layout_fx::Mfl& m) { m.widgets[0] = "txt_other"; }},
  };
  for (const Case& c : cases) {
    layout_fx::Mfl spoiled = new_button();
    c.apply(spoiled);
    EXPECT_TRUE(fails_plainly(layout::transform("Joker.Main.Play.gar", with_a(spoiled), own), ErrorKind::InvalidInput, kBad))
        << c.what;
  }
  // The own animation missing or without tracks.
  layout_fx::Mfl own_empty = own_button();
  // An own animation without tracks is refused as a source; it does not mean that the layer's
  // animation may stay empty.
  own_empty.animations[0].tracks.clear();
  const Bytes own_spoiled =
      layout_fx::build_gar({{"AActionIcon.mfl", layout_fx::build_mfl(own_empty)}, {"BActionIcon.mfl", own_a}});
  EXPECT_TRUE(fails_plainly(layout::transform("Joker.Main.Play.gar", with_a(new_button()), own_spoiled),
                            ErrorKind::InvalidInput, kBad));
  // A member missing on either side.
  const Bytes only_a = layout_fx::build_gar({{"AActionIcon.mfl", own_a}});
  EXPECT_TRUE(fails_plainly(layout::transform("Joker.Main.Play.gar", with_a(new_button()), only_a), ErrorKind::InvalidInput, kBad));
  // The A in this input already equals the own one and needs no work, so the refusal comes from
  // the missing B.
  EXPECT_TRUE(fails_plainly(layout::transform("Joker.Main.Play.gar", only_a, own), ErrorKind::InvalidInput, kBad));
  // When both restored layouts equal the new members, the output is the input.
  const Bytes unchanged = layout_fx::build_gar({{"AActionIcon.mfl", own_a}, {"BActionIcon.mfl", own_a}});
  // With nothing to restore there is no padding and no new size either.
  EXPECT_EQ(*layout::transform("Joker.Main.Play.gar", unchanged, own), unchanged);
}

}  // namespace
