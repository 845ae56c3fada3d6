#pragma once
// The manifest of a backup ZIP ("manifest.json", "ostrelin_backup_v1"): what game and revision
// the backup belongs to, its units and every stored file with its size and SHA-256. The parser
// is strict: a backup is outside input, and a restore recreates its paths on disk, so anything
// it does not fully understand is refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/installation/inventory.hpp"

namespace kelvo_core::backup {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_core::inventory::InventoryPlatform;

inline constexpr std::string_view kManifestFormat = "ostrelin_backup_v1";
inline constexpr std::uint64_t kManifestSchema = 1;
inline constexpr std::string_view kManifestMember = "manifest.json";
inline constexpr std::size_t kMaxManifestEntries = 200000;

enum class UnitKind : std::uint8_t { File, Directory, Json };

// "file", "directory" or "json".
std::string_view code(UnitKind kind);
// The kind of a code, compared exactly; none for any other text.
std::optional<UnitKind> unit_kind_from_code(std::string_view text);
// The installation platform of one of its six codes, compared exactly; none otherwise.
std::optional<InventoryPlatform> platform_from_code(std::string_view text);

struct ManifestUnit {
  std::string name;  // 1 to 64 of "a" to "z" and "_"; unique within a backup
  UnitKind kind = UnitKind::File;
  std::string category;
  std::string origin;
  bool managed = false;
  std::string source;  // the native path the unit was read from, as text
  // Of a texture unit: the title whose textures it holds (16 hexadecimal digits), "title_id";
  // none in backups that did not record it.
  std::optional<std::string> title_id;
};

struct ManifestEntry {
  std::string unit;
  std::string path;  // "/"-separated below a directory unit's folder; empty for file and JSON units
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
};

struct Manifest {
  std::string created;
  std::string engine_version;
  std::optional<std::string> package_version;
  std::string game;
  std::optional<std::string> recipe;
  InventoryPlatform platform = InventoryPlatform::WindowsPortable;
  std::vector<ManifestUnit> units;
  std::vector<ManifestEntry> entries;

  // The manifest document, members in the order the backup writer gives them (the file form
  // sorts them when written).
  JsonValue to_value() const;
  // The short description that the restore preview and journal embed: "created",
  // "engine_version", "package_version", "game", "recipe", "platform", "files", "bytes", "units".
  JsonValue summary() const;
};

// The ZIP member that holds an entry's bytes: "files/" + unit, then "/" + path when the path is
// not empty.
std::string member_name(std::string_view unit, std::string_view path);

// Whether a stored "/"-separated relative path can be recreated below a folder on every
// supported system: no empty, "." or ".." component, no absolute or drive form, no backslash,
// no component that Windows would change (trailing dot or space) or treat as a device (CON,
// NUL, COM1, ...), no control or reserved character, and within the length limits.
bool safe_relative(std::string_view path);

// The parser's reading operations, over one object of the document.
// A required text member; missing or of another type: "The backup manifest has no <key>".
Result<std::string> text(const JsonObject& object, std::string_view key);
// Absent or null: none; text: the text; another type: "The backup manifest's <key> is not text".
Result<std::optional<std::string>> optional_text(const JsonObject& object, std::string_view key);
// A refusal of a backup: kind ArtifactIntegrity, subject SelectedInput, operation Restore.
KelvoError refused(std::string message);

// Reads a manifest's bytes. `game` must equal the manifest's game; when `supported_recipes` is
// given, a manifest naming a revision outside it is refused. Every refusal has subject
// SelectedInput, operation Restore and a reason: NewerSchema for a later schema, OtherGame for
// another game or revision, InvalidBackup for everything else.
Result<Manifest> parse_manifest(std::string_view bytes, std::string_view game,
                                std::optional<std::span<const std::string>> supported_recipes);

}  // namespace kelvo_core::backup
