#pragma once
// The other edition's interface layouts: GAR (version 2) archives of MFL layouts, and the fixed
// edits that turn the game's own members into the single-screen layer's members. Everything is
// a pure function of its arguments; every read and write is bounds-checked, and a damaged or
// unexpected archive fails with "Invalid MM GAR/MFL layout" (InvalidInput, nothing else set).
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_assets::mm3d_layout {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One file of a GAR archive: the offsets of its 12-byte record and of its slot in the data
// offset table, and where its data lies.
struct Entry {
  std::size_t record = 0;
  std::size_t address = 0;
  std::size_t start = 0;
  std::size_t size = 0;
};
using Directory = std::map<std::string, Entry>;

// One animation of an MFL layout: its record [start, end) and, per track, the track header's
// offset from the record start and the widget it drives.
struct Animation {
  std::string name;
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<std::pair<std::size_t, std::string>> targets;
};

struct Layout {
  std::vector<std::string> widgets;
  std::vector<Animation> animations;
  std::size_t start = 0;    // the animation block
  std::size_t strings = 0;  // the string table, which ends the animation block
};

kelvo_base::KelvoError bad();

kelvo_base::Result<std::uint16_t> u16at(ByteView data, std::size_t offset);
kelvo_base::Result<std::uint32_t> u32at(ByteView data, std::size_t offset);
kelvo_base::Result<ByteView> part(ByteView data, std::size_t offset, std::size_t size);
kelvo_base::Status put(Bytes& data, std::size_t offset, ByteView bytes);
// A NUL-terminated ASCII name at `offset`.
kelvo_base::Result<std::string> string(ByteView data, std::size_t offset);

kelvo_base::Result<Directory> entries(ByteView archive);
kelvo_base::Result<Layout> layout(ByteView data);

// The new layout with the game's own action-text animations re-targeted to its widgets.
kelvo_base::Result<Bytes> restore_layout(ByteView own, ByteView layout_bytes);
// The new archive with "AActionIcon.mfl" and "BActionIcon.mfl" restored from the own archive.
kelvo_base::Result<Bytes> restore_actions(ByteView own, ByteView archive);
// The archive with the dungeon-map sub-menu's slide animations pinned.
kelvo_base::Result<Bytes> stop_slides(ByteView archive);
// The data with the float table of the member `name` written; names without a table are copied.
kelvo_base::Result<Bytes> floats(std::string_view name, ByteView data);

// The layer form of the member `name` (the last component of its output path). `own_action` is
// the game's own "layout/Joker.Main.Play.gar"; only "Joker.Main.Play.gar" uses it. Names without
// an edit come back unchanged.
kelvo_base::Result<Bytes> transform(std::string_view name, ByteView input, ByteView own_action);

}  // namespace kelvo_assets::mm3d_layout
