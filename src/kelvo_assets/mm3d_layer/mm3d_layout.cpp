// The layout archive transform of the other edition's interface layer. Offsets come from the
// files themselves, so every read and write goes through the checked helpers below.
#include "kelvo_assets/mm3d_layer/mm3d_layout.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <set>

#include "kelvo_assets/le_fields.hpp"

namespace kelvo_assets::mm3d_layout {

namespace {

using kelvo_base::fail;
using kelvo_base::Result;
using kelvo_base::Status;

// Written low byte first, the word is the bytes 47 41 52 02, so one u32 comparison checks the
// whole signature.
constexpr std::uint32_t kGarMagicWord = 0x02524147;  // "GAR" 0x02
// A track starts with the node index (u16 at 0), the property (u16 at 2) and the key count (u32 at
// 4). Its keys follow this header, each with its float value in the last four of its 12 bytes.
constexpr std::size_t kTrackHeader = 12;
constexpr std::size_t kKeyBytes = 12;
// Caps one track at 12 + 1024 * 12 = 12300 bytes, so a corrupt count is refused before it is used
// to advance.
constexpr std::uint32_t kMaxKeys = 1024;

// Stores the low byte first whatever the host's byte order. It overwrites four existing bytes and
// never grows the buffer, so the field must already exist.
Status put_u32_layout(Bytes& data, std::size_t offset, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                          static_cast<std::uint8_t>(value >> 16),
                                          static_cast<std::uint8_t>(value >> 24)};
  return put(data, offset, bytes);
}

Status put_u16_layout(Bytes& data, std::size_t offset, std::uint16_t value) {
  const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
  return put(data, offset, bytes);
}

// A length that a u32 field of the archive can hold.
Result<std::uint32_t> length_field_layout(std::size_t size) {
  if (size > 0xFFFFFFFFu) return fail(bad());
  return static_cast<std::uint32_t>(size);
}

// The value is narrowed to a 32-bit float only here, so table entries are computed in double and
// rounded once. For example, 1.0 is stored as the bytes 00 00 80 3F.
Status put_float_layout(Bytes& data, std::size_t offset, double value) {
  return put_u32_layout(data, offset, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

// The 16:9 margin: half of what a 240-pixel-high 16:9 screen adds to a 400-pixel width, with
// the width first rounded to a 32-bit float as the game's own arithmetic does.
double margin_layout() {
  // 240 * 16 / 9 becomes 426.66665649 as a float, so the margin is about 13.33332825 and not
  // 13.33333333. Dropping the inner cast would change values derived from it.
  return (static_cast<double>(static_cast<float>(240.0 * 16.0 / 9.0)) - 400.0) / 2.0;
}

struct FloatWrite {
  std::size_t offset;
  double value;
};

// Offsets count from the start of the whole archive, not from a member, and are tied to one exact
// file arrangement. A name without a table yields an empty list, which floats() turns into an
// unchanged copy.
std::vector<FloatWrite> float_table_layout(std::string_view name) {
  const double m = margin_layout();
  if (name == "Joker.Main.New.gar")
    return {{0x149c, 53.6},     {0x2f70, -23.4},   {0x2f7c, 2.0},     {0x6ae8, 15.0 - 40.0 / 3.0},
            {0x6aec, 49.6},     {0x1388, 0.0 + m}, {0x13cc, 373.0 + m}, {0x1498, 20.0 - m},
            {0x1c4c, 8.0 - m},  {0x1e28, 8.0 - m}, {0x2994, 0.0 - m}, {0x6ee4, 0.0 + m}};
  if (name == "Joker.Main.gar") {
    std::vector<FloatWrite> writes{{0xc3e4, -40.0}, {0xc3f0, 480.0}, {0xc414, -50.0}, {0xc420, 500.0}};
    struct Pane {
      std::size_t base;
      double x;
      double y;
    };
    // Each pane gets four floats, at +0, +4, +12 and +16; the four bytes at +8 keep their value.
    // For base 0xb368 the writes land at 0xb368, 0xb36c, 0xb374 and 0xb378.
    for (const Pane& pane : {Pane{0xb368, -13.209999084472656, 0.5199999809265137},
                             Pane{0xba0c, -13.209999084472656, 0.5199999809265137},
                             Pane{0xba94, -12.949999809265137, 0.5199999809265137},
                             Pane{0xbb1c, 66.54999542236328, -0.570000171661377}}) {
      writes.push_back({pane.base, pane.x});
      writes.push_back({pane.base + 4, pane.y});
      writes.push_back({pane.base + 12, 0.87});
      writes.push_back({pane.base + 16, 0.87});
    }
    return writes;
  }
  // 400 + 80 / 3 is about 426.67, the full width of a 240-pixel-high 16:9 screen.
  if (name == "Joker.gar") return {{0x590, 400.0 + 80.0 / 3.0}};
  return {};
}

bool action_animation_layout(std::string_view name) {
  return name == "action_text_display" || name == "action_text_vanish";
}

// The value a slide track of the dungeon-map sub-menu is pinned to, if any.
std::optional<float> pinned_value_layout(std::string_view animation, std::string_view widget, std::uint16_t property) {
  if (animation == "in_menu_map_anim" || animation == "out_menu_map_anim") {
    if (property > 2) return std::nullopt;
    // Properties 0 to 2 are all held at zero, except property 1 of btn_return_l, which rests at
    // 202.
    return widget == "btn_return_l" && property == 1 ? 202.0f : 0.0f;
  }
  if (animation == "in_bb_map_area" || animation == "out_bb_map_area") {
    if (property == 0) return widget == "bb_map_area_right" ? 256.0f : 0.0f;
    if (property == 18) return 1.0f;
  }
  // No value means the track keeps its own keys; this covers other animations and also other
  // properties of the two area animations.
  return std::nullopt;
}

}  // namespace

kelvo_base::KelvoError bad() { return kelvo_base::KelvoError::invalid("Invalid MM GAR/MFL layout"); }

Result<std::uint16_t> u16at(ByteView data, std::size_t offset) {
  // The offset is tested first so that the subtraction cannot wrap around. With 10 bytes, offset 8
  // is the last one accepted; offset 9 leaves a single byte and is refused.
  if (offset > data.size() || data.size() - offset < 2) return fail(bad());
  return le16(data.data() + offset);
}

Result<std::uint32_t> u32at(ByteView data, std::size_t offset) {
  if (offset > data.size() || data.size() - offset < 4) return fail(bad());
  return le32(data.data() + offset);
}

// Returns a view into the caller's buffer, not a copy, so it is valid only as long as that buffer.
// An empty range exactly at the end is accepted.
Result<ByteView> part(ByteView data, std::size_t offset, std::size_t size) {
  if (offset > data.size() || data.size() - offset < size) return fail(bad());
  return data.subspan(offset, size);
}

Status put(Bytes& data, std::size_t offset, ByteView bytes) {
  if (offset > data.size() || data.size() - offset < bytes.size()) return fail(bad());
  std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

// Reads up to a zero byte, which must lie inside the data; running off the end is an error. An
// empty name is valid, and bytes from 0x80 up are refused.
Result<std::string> string(ByteView data, std::size_t offset) {
  if (offset >= data.size()) return fail(bad());
  std::string name;
  for (std::size_t i = offset; i < data.size(); ++i) {
    if (data[i] == 0) return name;
    if (data[i] >= 0x80) return fail(bad());
    name.push_back(static_cast<char>(data[i]));
  }
  return fail(bad());
}

// Reads the member table through two parallel arrays: 12-byte records holding size and name
// offset, and 4-byte start addresses. Each entry also keeps where its own record and address
// fields lie, so restore_actions can redirect a member without searching again.
Result<Directory> entries(ByteView archive) {
  const std::uint32_t magic = KELVO_TRY(u32at(archive, 0));
  if (magic != kGarMagicWord) return fail(bad());
  const std::uint32_t total = KELVO_TRY(u32at(archive, 4));
  // The stored total must equal the real size, so anything that grows an archive has to update
  // this field before parsing it again.
  if (total != archive.size()) return fail(bad());
  const std::uint16_t count = KELVO_TRY(u16at(archive, 10));
  const std::uint32_t records = KELVO_TRY(u32at(archive, 16));
  const std::uint32_t offsets = KELVO_TRY(u32at(archive, 20));
  Directory directory;
  for (std::size_t i = 0; i < count; ++i) {
    Entry entry;
    entry.record = std::size_t{records} + 12 * i;
    entry.address = std::size_t{offsets} + 4 * i;
    const std::uint32_t size = KELVO_TRY(u32at(archive, entry.record));
    const std::uint32_t name_offset = KELVO_TRY(u32at(archive, entry.record + 8));
    const std::uint32_t start = KELVO_TRY(u32at(archive, entry.address));
    std::string name = KELVO_TRY(string(archive, name_offset));
    if (start > archive.size() || archive.size() - start < size) return fail(bad());
    entry.start = start;
    entry.size = size;
    // Members are looked up by name, so a duplicate would make the lookup ambiguous and is
    // refused.
    if (!directory.emplace(std::move(name), entry).second) return fail(bad());
  }
  return directory;
}

Result<Layout> layout(ByteView data) {
  const ByteView magic = KELVO_TRY(part(data, 0, 4));
  if (std::memcmp(magic.data(), "MFL ", 4) != 0) return fail(bad());
  const std::uint32_t version = KELVO_TRY(u32at(data, 4));
  if (version != 4) return fail(bad());
  const std::uint16_t nodes = KELVO_TRY(u16at(data, 10));
  const std::uint16_t panes = KELVO_TRY(u16at(data, 14));
  const std::uint16_t players = KELVO_TRY(u16at(data, 16));
  const std::uint16_t animation_count = KELVO_TRY(u16at(data, 18));
  const std::uint32_t block = KELVO_TRY(u32at(data, 24));
  const std::uint32_t strings = KELVO_TRY(u32at(data, 28));
  Layout result;
  result.start = block;
  result.strings = strings;

  // The string table: one unused name, the panes, the nodes, the players, the animations.
  std::size_t pos = strings;
  std::vector<std::string> animation_names;
  // With 2 panes, 3 nodes, 1 player and 2 animations there are 9 names: index 0 is unused, 1 and 2
  // are panes, 3 to 5 widgets, 6 the player, 7 and 8 animations.
  const std::size_t names = 1 + std::size_t{panes} + nodes + players + animation_count;
  for (std::size_t i = 0; i < names; ++i) {
    std::string name = KELVO_TRY(string(data, pos));
    pos += name.size() + 1;
    if (i >= 1 + std::size_t{panes} && i < 1 + std::size_t{panes} + nodes)
      result.widgets.push_back(std::move(name));
    else if (i >= 1 + std::size_t{panes} + nodes + players)
      animation_names.push_back(std::move(name));
  }

  // The animation block: one record per animation, back to back, ending at the string table.
  std::set<std::string> seen;
  // The names had to be read first: records carry no name of their own and pair with animation
  // names by order, and each track needs its widget's name.
  pos = block;
  for (std::string& name : animation_names) {
    // restore_layout finds animations by name, so each name may occur only once.
    if (!seen.insert(name).second) return fail(bad());
    Animation animation;
    animation.start = pos;
    const std::uint16_t tracks = KELVO_TRY(u16at(data, pos));
    const std::uint16_t rate = KELVO_TRY(u16at(data, pos + 2));
    if (rate != 30) return fail(bad());
    pos += 8;
    if (pos > strings) return fail(bad());
    for (std::size_t t = 0; t < tracks; ++t) {
      const std::uint16_t node = KELVO_TRY(u16at(data, pos));
      const std::uint32_t keys = KELVO_TRY(u32at(data, pos + 4));
      // This check makes the widget lookup below valid, since exactly one widget name was stored
      // per node.
      if (node >= nodes || keys > kMaxKeys) return fail(bad());
      // The offset is relative to the animation's start, so it can be applied directly to a copied
      // record. The first track is always at 8, after the record header.
      animation.targets.emplace_back(pos - animation.start, result.widgets[node]);
      pos += kTrackHeader + std::size_t{keys} * kKeyBytes;
      if (pos > strings) return fail(bad());
    }
    animation.end = pos;
    animation.name = std::move(name);
    result.animations.push_back(std::move(animation));
  }
  // The records must fill the block exactly; a gap before the string table means the counts were
  // misread. Without animations, block and table must start at the same offset.
  if (pos != strings) return fail(bad());
  return result;
}

// Rebuilds layout_bytes with the action animations taken from own. Everything before the animation
// block is kept, records are appended in their existing order, and the string table follows.
// Because order and count stay the same, the names still match their records.
Result<Bytes> restore_layout(ByteView own, ByteView layout_bytes) {
  const Layout a = KELVO_TRY(layout(own));
  const Layout b = KELVO_TRY(layout(layout_bytes));
  const ByteView head = KELVO_TRY(part(layout_bytes, 0, b.start));
  Bytes out(head.begin(), head.end());
  for (const Animation& animation : b.animations) {
    const ByteView mine = KELVO_TRY(part(layout_bytes, animation.start, animation.end - animation.start));
    if (!action_animation_layout(animation.name)) {
      out.insert(out.end(), mine.begin(), mine.end());
      continue;
    }
    const auto source = std::find_if(a.animations.begin(), a.animations.end(),
                                     [&](const Animation& candidate) { return candidate.name == animation.name; });
    if (source == a.animations.end() || source->targets.empty()) return fail(bad());
    const ByteView original = KELVO_TRY(part(own, source->start, source->end - source->start));
    Bytes copy(original.begin(), original.end());
    for (const auto& [offset, widget] : source->targets) {
      // Node indices differ between layouts, so each track is rebound by widget name. If a widget
      // has index 5 in own but 9 here, the track's node field becomes 9. A missing or repeated
      // name has no single answer and is refused.
      const auto matches = std::count(b.widgets.begin(), b.widgets.end(), widget);
      if (matches != 1) return fail(bad());
      const auto index = std::find(b.widgets.begin(), b.widgets.end(), widget) - b.widgets.begin();
      KELVO_TRY(put_u16_layout(copy, offset, static_cast<std::uint16_t>(index)));
    }
    const std::uint16_t tracks = KELVO_TRY(u16at(mine, 0));
    // Only an animation without tracks, or one already equal to the rebound copy, may be replaced.
    // Running the transform on its own result therefore succeeds and changes nothing.
    if (tracks != 0 && !std::ranges::equal(mine, copy))
      return fail(kelvo_base::KelvoError::invalid("Custom action animation would be overwritten"));
    out.insert(out.end(), copy.begin(), copy.end());
  }
  // Taken before the tail is appended, so the current size is the new offset of the string table.
  const std::uint32_t strings = KELVO_TRY(length_field_layout(out.size()));
  const ByteView tail = KELVO_TRY(part(layout_bytes, b.strings, layout_bytes.size() - b.strings));
  out.insert(out.end(), tail.begin(), tail.end());
  KELVO_TRY(put_u32_layout(out, 28, strings));
  // Parses the result again, so a rebuilt layout that breaks the format is refused here instead of
  // being returned.
  KELVO_TRY(layout(out));
  return out;
}

Result<Bytes> restore_actions(ByteView own, ByteView archive) {
  const Directory own_directory = KELVO_TRY(entries(own));
  const Directory directory = KELVO_TRY(entries(archive));
  Bytes out(archive.begin(), archive.end());
  for (const std::string_view name : {"AActionIcon.mfl", "BActionIcon.mfl"}) {
    const auto own_entry = own_directory.find(std::string(name));
    const auto entry = directory.find(std::string(name));
    if (own_entry == own_directory.end() || entry == directory.end()) return fail(bad());
    const ByteView own_member = KELVO_TRY(part(own, own_entry->second.start, own_entry->second.size));
    const ByteView member = KELVO_TRY(part(archive, entry->second.start, entry->second.size));
    const Bytes restored = KELVO_TRY(restore_layout(own_member, member));
    // An unchanged member stays where it is, so the archive does not grow for it.
    if (std::ranges::equal(restored, member)) continue;
    // The new member goes to the end, at the next multiple of 8; a size of 1003 is padded with 5
    // zeros to 1008. The old bytes stay in place, so no other member moves and the directory read
    // from the input remains valid for out.
    out.resize((out.size() + 7) / 8 * 8, 0);
    const std::uint32_t start = KELVO_TRY(length_field_layout(out.size()));
    const std::uint32_t size = KELVO_TRY(length_field_layout(restored.size()));
    KELVO_TRY(put_u32_layout(out, entry->second.address, start));
    KELVO_TRY(put_u32_layout(out, entry->second.record, size));
    out.insert(out.end(), restored.begin(), restored.end());
  }
  const std::uint32_t total = KELVO_TRY(length_field_layout(out.size()));
  // Must come after both appends and before the check below, which compares this field with the
  // real size.
  KELVO_TRY(put_u32_layout(out, 4, total));
  KELVO_TRY(entries(out));
  return out;
}

// Reads from the input and writes to a copy of the same size. Writing one value into all keys of a
// track holds it still, while the other bytes of each key remain as they were.
Result<Bytes> stop_slides(ByteView archive) {
  const Directory directory = KELVO_TRY(entries(archive));
  const auto entry = directory.find("MenuMapDungeon.mfl");
  if (entry == directory.end()) return fail(bad());
  const ByteView member = KELVO_TRY(part(archive, entry->second.start, entry->second.size));
  const Layout menu = KELVO_TRY(layout(member));
  Bytes out(archive.begin(), archive.end());
  for (const Animation& animation : menu.animations) {
    const ByteView record = KELVO_TRY(part(member, animation.start, animation.end - animation.start));
    const std::uint16_t tracks = KELVO_TRY(u16at(record, 0));
    std::size_t pos = 8;
    for (std::size_t t = 0; t < tracks; ++t) {
      const std::uint16_t node = KELVO_TRY(u16at(record, pos));
      const std::uint16_t property = KELVO_TRY(u16at(record, pos + 2));
      const std::uint32_t keys = KELVO_TRY(u32at(record, pos + 4));
      if (node >= menu.widgets.size()) return fail(bad());
      const std::size_t first_key = pos + kTrackHeader;
      KELVO_TRY(part(record, first_key, std::size_t{keys} * kKeyBytes));
      if (const auto value = pinned_value_layout(animation.name, menu.widgets[node], property)) {
        // Adds up member start, animation start, key position and the value's place inside the
        // key. In an animation's first track the keys begin at 8 + 12 = 20, so the values lie at
        // 28, 40, 52 and so on from the animation's start.
        for (std::size_t k = 0; k < keys; ++k)
          KELVO_TRY(put_float_layout(out, entry->second.start + animation.start + first_key + k * kKeyBytes + 8, *value));
      }
      pos = first_key + std::size_t{keys} * kKeyBytes;
    }
  }
  return out;
}

Result<Bytes> floats(std::string_view name, ByteView data) {
  Bytes out(data.begin(), data.end());
  // Only the bounds are checked: a file too short for an offset fails, but the old value at that
  // place is not compared.
  for (const FloatWrite& write : float_table_layout(name)) KELVO_TRY(put_float_layout(out, write.offset, write.value));
  return out;
}

// Chooses the treatment by archive name. own_action is read only for the first name, and names
// without any rule pass through floats() as a plain copy.
Result<Bytes> transform(std::string_view name, ByteView input, ByteView own_action) {
  if (name == "Joker.Main.Play.gar") return restore_actions(own_action, input);
  if (name == "Joker.Main.Play.SubMenu.gar") {
    Bytes out = KELVO_TRY(stop_slides(input));
    // These fixed offsets still hold because stop_slides never changes the size.
    for (const std::size_t offset : {std::size_t{0x9eec}, std::size_t{0x9f74}}) {
      const std::uint16_t value = KELVO_TRY(u16at(out, offset));
      // Both fields must hold 14 before they become 15. A file arranged differently is refused,
      // and so is one that was already converted.
      if (value != 14) return fail(bad());
      KELVO_TRY(put_u16_layout(out, offset, 15));
    }
    return out;
  }
  return floats(name, input);
}

}  // namespace kelvo_assets::mm3d_layout
