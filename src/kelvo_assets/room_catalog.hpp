#pragma once
// A publisher's room catalog: the complete scene light catalog of every room, computed in
// advance and carried by the title's recipe ("room_catalog") with the digest of every room file
// it was computed from. It stands in for the tool's own analysis only when the user's RomFS
// holds exactly the room files it covers, byte for byte; then its text is installed unchanged
// into the scene light cache. All or nothing: every defect gives one error.
#include <filesystem>
#include <string_view>

#include "kelvo_assets/report.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::room_catalog {

// <data root>/cache/scene-lights/<key>/scene_lights.json. `romfs` is an image file or an
// extracted folder. The recipe, the catalog and the coverage are checked on every call, also
// when the cached catalog is then reused.
kelvo_base::Result<std::filesystem::path> prepare(const std::filesystem::path& data_root,
                                                  const kelvo_base::JsonValue& recipe,
                                                  const std::filesystem::path& romfs, const Report& report,
                                                  const kelvo_base::CancelToken& cancel);

// The directory, "/", a stem of at least one character, the separator (its last occurrence),
// one or more ASCII digits and the suffix.
bool indexed_name(std::string_view name, std::string_view directory, std::string_view suffix,
                  std::string_view separator);

// A text of exactly 16 lowercase hex digits.
bool hex16(const kelvo_base::JsonValue& value);

// An array of exactly three finite numbers; with `colour`, each from 0 to 4.
bool triple(const kelvo_base::JsonValue& value, bool colour);

// ArtifactIntegrity: "Invalid or uncovered room analysis; regenerate with this title's
// publisher tools".
kelvo_base::KelvoError bad();

}  // namespace kelvo_assets::room_catalog
