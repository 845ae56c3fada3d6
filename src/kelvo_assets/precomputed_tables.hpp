#pragma once
// The release's precomputed tables named by the title's recipe ("precomputed_tables"): the
// interior-sun mask table and the scene-lights table, located through a resolver that verifies
// package files, and the strict reader of a scene-lights table.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::precomputed_tables {

// Both paths or neither.
struct TitleTables {
  std::optional<std::filesystem::path> interior_sun_masks;
  std::optional<std::filesystem::path> scene_lights;
};

// Verifies one package-file record and gives the file's path; its errors pass through unchanged.
using Resolver = std::function<kelvo_base::Result<std::filesystem::path>(const kelvo_base::JsonValue& record)>;

// Nothing when the recipe has no truthy "precomputed_tables"; else the entry must be an object
// of the format "ostrelin_precomputed_tables_v1" naming both tables ("Incompatible precomputed
// tables" otherwise), resolved masks first.
kelvo_base::Result<TitleTables> title_tables(const kelvo_base::JsonValue& recipe, const Resolver& resolve);
// The same for a title whose tables may be named by its recipe, by its catalog entry, or by
// both: when both name tables they must be equal (legacy value equality), else "Incompatible
// precomputed tables"; the recipe's entry is used when it has one, else the catalog entry's.
kelvo_base::Result<TitleTables> title_tables(const kelvo_base::JsonValue& recipe,
                                             const kelvo_base::JsonValue& catalog_entry, const Resolver& resolve);

// The most a scene-lights table file may hold.
inline constexpr std::uint64_t kSceneLightsTableLimit = std::uint64_t{16} << 20;

// The table document ("ostrelin.scene-lights-rooms") after every check, members in file order.
// The file must be a regular file of at most 16 MiB and not a link.
kelvo_base::Result<kelvo_base::JsonObject> read_scene_lights_table(const std::filesystem::path& path);

// An ArtifactIntegrity error carrying only the message.
kelvo_base::KelvoError table_error(std::string message);

}  // namespace kelvo_assets::precomputed_tables
