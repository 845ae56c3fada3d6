#pragma once
// What an install, refresh or repair changed in a data root's "config" folder: snapshots of
// the folder before and after, the changed files with the kind of change, and a preview of
// the HUD settings that a reset to the standard layout would change.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::config_report {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// A file's whole bytes (at most 1 MiB), or a text: the SHA-256 of a larger file, or
// "unreadable: " and why.
struct SnapshotEntry {
  enum class Kind { Content, Digest };
  Kind kind = Kind::Content;
  std::string data;
  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

inline constexpr std::uint64_t kContentLimit = 1'048'576;

// Files of a config folder by their "/"-separated name inside it, in byte order.
class ConfigSnapshot {
 public:
  // Never fails: an unreadable folder records nothing, an unreadable file its reason. Links
  // are passed over.
  static ConfigSnapshot take(const std::filesystem::path& data_root);
  // The file's content as a JSON object, when it was recorded whole and is one.
  std::optional<JsonObject> json(const std::string& name) const;

  std::map<std::string, SnapshotEntry> entries;
};

enum class ChangeKind { Created, StandardHudLayout, LanguageSelected, Removed, Unexpected };
std::string_view code(ChangeKind kind);

struct ConfigChange {
  std::string file;  // "config/" + the name
  ChangeKind change = ChangeKind::Unexpected;
  std::vector<std::string> fields;  // StandardHudLayout only: the changed settings, sorted

  // {"file", "change"} and, for the standard HUD layout, "fields".
  JsonValue to_value() const;
};

std::vector<ConfigChange> config_changes(const ConfigSnapshot& before, const ConfigSnapshot& after,
                                         bool standard_hud_layout, bool game_language);

struct LayoutField {
  std::string name;
  JsonValue yours;
  JsonValue standard;
};

// The top-level members of two objects that differ, sorted by name.
std::vector<std::string> changed_fields(const JsonObject& a, const JsonObject& b);

// The settings of the user's TopScreen configuration that the standard layout would change;
// empty when there is no such file or it is no JSON object.
kelvo_base::Result<std::vector<LayoutField>> hud_layout_preview(const std::filesystem::path& data_root);
// {"differs": ..., "fields": [{"name", "yours", "standard"}, ...]}
JsonValue preview_value(const std::vector<LayoutField>& fields);

}  // namespace kelvo_core::config_report
