#pragma once
// The scene light catalog: one list of light emitters per room of the game, from a publisher's
// room catalog when the recipe carries one, else from the release's precomputed table for the
// rooms it covers and the tool's own analysis of every other room; kept in the receipt-guarded
// cache <data root>/cache/scene-lights/<identity key>/scene_lights.json.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_assets/report.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::scene_lights {

// The path of "scene_lights.json"; nothing when the recipe has neither "room_catalog" nor a
// RomFS SHA-256. `romfs` is an image file or an extracted folder; `table` the release's
// scene-lights table, when it ships one.
kelvo_base::Result<std::optional<std::filesystem::path>> prepare_scene_lights(
    const std::filesystem::path& data_root, const kelvo_base::JsonValue& recipe, const std::filesystem::path& romfs,
    const std::optional<std::filesystem::path>& table, const Report& report, const kelvo_base::CancelToken& cancel);

struct BuiltCatalog {
  std::string bytes;                // the compact document
  kelvo_base::JsonObject summary;   // "rooms", "emitters", maybe "precomputed_rooms", "ambiguous_rooms"
};

// The catalog of every room file of the RomFS. `precomputed` is the table's "rooms" object
// (room file SHA-256 -> emitter records); an empty one counts as none.
kelvo_base::Result<BuiltCatalog> build_catalog(const std::filesystem::path& romfs,
                                               const kelvo_base::JsonObject* precomputed,
                                               const kelvo_base::CancelToken& cancel);

using RoomFileVisitor = std::function<kelvo_base::Status(std::string_view name, std::span<const std::uint8_t> bytes)>;

// Calls `visit` with ("scene/<file name>", bytes) for every room file of the RomFS's "scene"
// folder: in an extracted folder in the order of lowercased names, in an image in its own
// order. The first failure of the listing, a read or the visitor ends the walk.
kelvo_base::Status romfs_room_files(const std::filesystem::path& romfs, const kelvo_base::CancelToken& cancel,
                                    const RoomFileVisitor& visit);

struct RoomFileName {
  std::string scene;
  std::int64_t room = 0;
  bool master_quest = false;
};

// "scene/<scene>_<digits>_info.zsi" (Master Quest: "_dd_info.zsi"), the first such split
// after at least one character of scene name; nothing otherwise or for a room number beyond
// 64 bits.
std::optional<RoomFileName> parse_room_file(std::string_view name);

// The scene number of a room-file scene name, compared exactly; nothing for an unknown name.
std::optional<std::int64_t> scene_number(std::string_view scene_name);

// The asset hash of bytes 16 to 143 of a room file (fewer when it is shorter), as 16 hex digits.
std::string room_fingerprint(std::span<const std::uint8_t> bytes);

}  // namespace kelvo_assets::scene_lights
