/*
 * Reads a backup manifest from JSON bytes into a Manifest, and turns a Manifest back into a full
 * document or a short summary. Reading goes from the outside in: format, schema, game and recipe
 * decide whether the backup applies at all, then the units are read, and then the entries, which
 * are checked against the units they name. The first problem ends the reading with an error, so a
 * caller gets a whole Manifest or none. Names and paths are checked while they are read, because
 * member_name later joins them without looking at them.
 */
#include "kelvo_core/data/backup_manifest.hpp"

#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include "kelvo_base/debug_text.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_native/installed_runtime.hpp"

namespace kelvo_core::backup {

using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::Subject;

namespace {

// The three limits count bytes, not characters, so a name in a non-Latin script reaches them with
// fewer characters.
constexpr std::size_t kManifestMaxUnitNameBytes = 64;
constexpr std::size_t kManifestMaxRelativeBytes = 1024;
constexpr std::size_t kManifestMaxComponentBytes = 255;

// Builds an error that already carries its reason. parse_manifest leaves such a reason alone,
// whereas errors from refused have none and get InvalidBackup there.
KelvoError manifest_refusal(ErrorKind kind, ErrorReason reason, std::string message) {
  return KelvoError::make(kind, std::move(message))
      .with_subject(Subject::SelectedInput)
      .with_operation(ErrorOperation::Restore)
      .with_reason(reason);
}

// With only a to z and "_" allowed, a unit name holds no separator or dot and stays a single path
// component in member_name: "save_data" passes, "Saves" and "slot2" do not.
bool manifest_unit_name_well_formed(std::string_view name) {
  if (name.empty() || name.size() > kManifestMaxUnitNameBytes) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// A SHA-256 digest is 32 bytes, hence 64 digits. Capital digits are refused, so one digest has one
// spelling and can be compared as text.
bool manifest_lowercase_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Works on ASCII alone and does not depend on the locale; bytes of multibyte characters pass
// through unchanged.
char manifest_ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device instead of a file for these names, whatever extension follows.
bool manifest_device_name(std::string_view component) {
  // Cut at the first dot, not the last: "con.tar.gz" has the stem "con" and is caught. Without a
  // dot, find gives npos and substr takes the whole component.
  const std::string_view stem = component.substr(0, component.find('.'));
  std::string upper;
  upper.reserve(stem.size());
  for (char c : stem) upper += manifest_ascii_upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // "com7.txt" is a device name by its fourth character; "com10" has a stem of five characters and
  // "comb" ends in a letter, so both are ordinary names.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")))
    return upper[3] >= '0' && upper[3] <= '9';
  return false;
}

bool manifest_safe_component(std::string_view component) {
  if (component.empty() || component.size() > kManifestMaxComponentBytes) return false;
  if (component == "." || component == "..") return false;
  // Windows drops trailing spaces and dots, so "a." would land on the file "a" although the two
  // names differ here.
  if (component.back() == ' ' || component.back() == '.') return false;
  return !manifest_device_name(component);
}

// Refuses the control characters and those that Windows does not allow in a file name or reads as
// a separator, drive or stream mark. "/" is not listed because safe_relative splits the path on
// it.
bool manifest_forbidden_character(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case U'\\':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
      return true;
    default:
      return false;
  }
}

// The unit objects of the document, in order, with the names seen so far.
Result<std::vector<ManifestUnit>> read_manifest_units(const JsonObject& document) {
  const JsonValue* units_value = document.find("units");
  // A missing "units" and one that is not an array both end as a null pointer and get the same
  // refusal.
  const JsonArray* units = units_value ? units_value->as_array() : nullptr;
  if (units == nullptr) return kelvo_base::fail(refused("The backup has no units"));
  std::vector<ManifestUnit> out;
  out.reserve(units->size());
  std::map<std::string, std::size_t, std::less<>> seen;
  for (const JsonValue& element : *units) {
    const JsonObject* object = element.as_object();
    if (object == nullptr) return kelvo_base::fail(refused("A backup unit is not an object"));
    ManifestUnit unit;
    unit.name = KELVO_TRY(text(*object, "name"));
    const std::string kind = KELVO_TRY(text(*object, "kind"));
    const auto parsed_kind = unit_kind_from_code(kind);
    if (!parsed_kind) return kelvo_base::fail(refused("A backup unit has an unknown kind"));
    unit.kind = *parsed_kind;
    // Names must be unique because entries refer to their unit by name alone. debug_form is used
    // in the message since the name may hold anything at this point.
    if (!manifest_unit_name_well_formed(unit.name) || seen.contains(unit.name))
      return kelvo_base::fail(
          refused("The backup names the unit " + kelvo_base::debug_text::debug_form(unit.name) + " badly or twice"));
    unit.category = KELVO_TRY(text(*object, "category"));
    unit.origin = KELVO_TRY(text(*object, "origin"));
    const JsonValue* managed = object->find("managed");
    // Unlike the text members, a missing or non-boolean "managed" does not refuse the backup; it
    // reads as false.
    unit.managed = managed != nullptr && managed->as_bool().value_or(false);
    unit.source = KELVO_TRY(text(*object, "source"));
    unit.title_id = KELVO_TRY(optional_text(*object, "title_id"));
    if (unit.title_id && !kelvo_native::installed_runtime::title_id_form(*unit.title_id))
      return kelvo_base::fail(refused("The backup names the title of the unit " +
                                      kelvo_base::debug_text::debug_form(unit.name) + " badly"));
    // Has to come before the move, which takes the name out of unit; out.size() is the index the
    // unit is about to get.
    seen.emplace(unit.name, out.size());
    out.push_back(std::move(unit));
  }
  return out;
}

Result<std::vector<ManifestEntry>> read_manifest_entries(const JsonObject& document,
                                                         std::span<const ManifestUnit> units) {
  const JsonValue* entries_value = document.find("entries");
  const JsonArray* entries = entries_value ? entries_value->as_array() : nullptr;
  if (entries == nullptr) return kelvo_base::fail(refused("The backup has no entries"));
  // Checked before the containers below reserve room for the entries, so an oversized list costs
  // no further memory.
  if (entries->size() > kMaxManifestEntries) return kelvo_base::fail(refused("The backup lists too many files"));

  // The keys are views into the names held by units, so units must stay alive and unchanged during
  // this call.
  std::map<std::string_view, UnitKind, std::less<>> kinds;
  for (const ManifestUnit& unit : units) kinds.emplace(unit.name, unit.kind);
  // Holds the lowercased member names seen so far. In a directory unit "saves", the paths
  // "Slot1.bin" and "slot1.BIN" both become "files/saves/slot1.bin", and the second is refused.
  std::unordered_set<std::string> members;
  members.reserve(entries->size());
  std::vector<ManifestEntry> out;
  out.reserve(entries->size());
  for (const JsonValue& element : *entries) {
    const JsonObject* object = element.as_object();
    if (object == nullptr) return kelvo_base::fail(refused("A backup entry is not an object"));
    ManifestEntry entry;
    entry.unit = KELVO_TRY(text(*object, "unit"));
    entry.path = KELVO_TRY(text(*object, "path"));
    const auto kind = kinds.find(entry.unit);
    if (kind == kinds.end()) return kelvo_base::fail(refused("A backup entry names no unit: " + entry.unit));
    // An entry of a directory unit names a file below it and needs a path that passes
    // safe_relative. A file or json unit is itself the one file, so its entry must have an empty
    // path; a second entry for it then fails as a duplicate.
    const bool path_fits = kind->second == UnitKind::Directory ? safe_relative(entry.path) : entry.path.empty();
    if (!path_fits)
      return kelvo_base::fail(refused("The backup names an unsafe path: " + entry.unit + "/" + entry.path));
    // Two names that differ only in case would land on one file where names ignore case.
    if (!members.insert(kelvo_base::unicode::lowercase(member_name(entry.unit, entry.path))).second)
      return kelvo_base::fail(refused("The backup lists a file twice: " + entry.unit + "/" + entry.path));
    const JsonValue* size = object->find("size");
    const auto size_value = size ? size->as_u64() : std::nullopt;
    if (!size_value) return kelvo_base::fail(refused("A backup entry has no size"));
    entry.size = *size_value;
    entry.sha256 = KELVO_TRY(text(*object, "sha256"));
    if (!manifest_lowercase_hex_digest(entry.sha256))
      return kelvo_base::fail(refused("A backup entry has no valid SHA-256"));
    out.push_back(std::move(entry));
  }
  return out;
}

// The order of the checks decides which message a user sees. A foreign file is called no backup
// before its other members are looked at, and a newer schema is named before members whose form it
// may have changed are read. An absent supported_recipes turns the recipe check off.
Result<Manifest> parse_manifest_document(std::string_view bytes, std::string_view game,
                                         std::optional<std::span<const std::string>> supported_recipes) {
  auto loaded = kelvo_base::legacy_json::load_object(bytes);
  if (!loaded) return kelvo_base::fail(refused("The backup manifest is not readable: " + loaded.error()));
  const JsonObject& document = *loaded;

  const JsonValue* format = document.find("format");
  const std::string* format_text = format ? format->as_string() : nullptr;
  if (format_text == nullptr || *format_text != kManifestFormat)
    return kelvo_base::fail(manifest_refusal(ErrorKind::UnsupportedFormat, ErrorReason::InvalidBackup,
                                             "This file is not a Ostrelin backup"));

  const JsonValue* schema = document.find("schema");
  const auto schema_value = schema ? schema->as_u64() : std::nullopt;
  // Only a readable, higher number counts as newer. A missing, malformed or lower schema falls
  // through to the comparison below, where an empty optional also differs from kManifestSchema.
  if (schema_value && *schema_value > kManifestSchema)
    return kelvo_base::fail(manifest_refusal(ErrorKind::UnsupportedFormat, ErrorReason::NewerSchema,
                                             "This backup was made by a newer Kelvo (schema " +
                                                 std::to_string(*schema_value) + ")"));
  if (schema_value != kManifestSchema) return kelvo_base::fail(refused("The backup manifest has no valid schema"));

  Manifest manifest;
  manifest.game = KELVO_TRY(text(document, "game"));
  if (manifest.game != game)
    return kelvo_base::fail(manifest_refusal(ErrorKind::IncompatibleTarget, ErrorReason::OtherGame,
                                             "This backup belongs to another game (" + manifest.game + ")"));

  manifest.recipe = KELVO_TRY(optional_text(document, "recipe"));
  // A manifest without a recipe passes even when a list is given. An empty list, by contrast,
  // refuses every manifest that names one.
  if (supported_recipes && manifest.recipe) {
    bool supported = false;
    for (const std::string& id : *supported_recipes) supported = supported || id == *manifest.recipe;
    if (!supported)
      return kelvo_base::fail(manifest_refusal(
          ErrorKind::IncompatibleTarget, ErrorReason::OtherGame,
          "This backup belongs to a game revision this package does not support (" + *manifest.recipe + ")"));
  }

  const std::string platform = KELVO_TRY(text(document, "platform"));
  const auto platform_value = platform_from_code(platform);
  if (!platform_value) return kelvo_base::fail(refused("The backup manifest names an unknown platform"));
  manifest.platform = *platform_value;

  // Units come first: the entries need their names and kinds to be checked.
  manifest.units = KELVO_TRY(read_manifest_units(document));
  manifest.entries = KELVO_TRY(read_manifest_entries(document, manifest.units));

  manifest.created = KELVO_TRY(text(document, "created"));
  manifest.engine_version = KELVO_TRY(text(document, "engine_version"));
  manifest.package_version = KELVO_TRY(optional_text(document, "package_version"));
  return manifest;
}

JsonValue manifest_optional_value(const std::optional<std::string>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

}  // namespace

std::string_view code(UnitKind kind) {
  switch (kind) {
    case UnitKind::File: return "file";
    case UnitKind::Directory: return "directory";
    case UnitKind::Json: return "json";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so that compilers
  // can warn when a new kind is left out.
  return "file";
}

// The inverse of code(UnitKind). The match is exact, so "File" gives nothing and the caller
// refuses the unit.
std::optional<UnitKind> unit_kind_from_code(std::string_view text) {
  if (text == "file") return UnitKind::File;
  if (text == "directory") return UnitKind::Directory;
  if (text == "json") return UnitKind::Json;
  return std::nullopt;
}

std::optional<InventoryPlatform> platform_from_code(std::string_view text) {
  return inventory::inventory_platform_from_code(text);
}

// Joins the parts without checking them: "saves" with "a/b.bin" gives "files/saves/a/b.bin", and
// "config" with an empty path gives "files/config". The duplicate check relies on this form.
std::string member_name(std::string_view unit, std::string_view path) {
  std::string name = "files/";
  name += unit;
  if (!path.empty()) {
    name += '/';
    name += path;
  }
  return name;
}

// Accepts a relative path with "/" between its parts only if it is well-formed UTF-8, holds no
// forbidden character and each part passes manifest_safe_component. An empty path is refused.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.size() > kManifestMaxRelativeBytes) return false;
  // Text that is not UTF-8 has no one name on a system that stores names as UTF-16.
  if (kelvo_base::legacy_json::check_utf8(path)) return false;
  // next_code_point moves pos on, which is why the loop has no step of its own. The UTF-8 check
  // above must come first, as this loop has no handling for broken sequences.
  for (std::size_t pos = 0; pos < path.size();) {
    if (manifest_forbidden_character(kelvo_base::legacy_json::next_code_point(path, pos))) return false;
  }
  std::size_t start = 0;
  for (;;) {
    // "a/b" is read as "a" from 0 and then "b" from 2, where no further slash ends the walk. A
    // leading, doubled or trailing slash yields an empty component, so "/a", "a//b" and "a/" are
    // all refused.
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!manifest_safe_component(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A missing member and one of another type give the same error. An empty string is accepted;
// callers that need more check it themselves.
Result<std::string> text(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  const std::string* s = value ? value->as_string() : nullptr;
  if (s == nullptr) return kelvo_base::fail(refused("The backup manifest has no " + std::string(key)));
  return *s;
}

// A missing member and a null both read as empty, which is a success; any other non-text value is
// an error and not treated as absent.
Result<std::optional<std::string>> optional_text(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  const std::string* s = value->as_string();
  if (s == nullptr) return kelvo_base::fail(refused("The backup manifest's " + std::string(key) + " is not text"));
  return std::optional<std::string>(*s);
}

// Leaves the reason unset on purpose for parse_manifest, which fills it in.
KelvoError refused(std::string message) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity, std::move(message))
      .with_subject(Subject::SelectedInput)
      .with_operation(ErrorOperation::Restore);
}

Result<Manifest> parse_manifest(std::string_view bytes, std::string_view game,
                                std::optional<std::span<const std::string>> supported_recipes) {
  auto parsed = parse_manifest_document(bytes, game, supported_recipes);
  // Fills only an empty reason, so that NewerSchema and OtherGame reach the caller unchanged.
  if (!parsed && !parsed.error().reason) parsed.error().reason = ErrorReason::InvalidBackup;
  return parsed;
}

// Writes the members that parse_manifest reads, without checking them again. An absent
// package_version or recipe is written as null while an absent title_id is left out; optional_text
// reads both forms back as empty.
JsonValue Manifest::to_value() const {
  JsonArray unit_values;
  unit_values.reserve(units.size());
  for (const ManifestUnit& unit : units) {
    JsonObject value{
        {"name", unit.name},
        {"category", unit.category},
        {"kind", code(unit.kind)},
        {"origin", unit.origin},
        {"managed", unit.managed},
        {"source", unit.source},
    };
    if (unit.title_id) value.append_new("title_id", *unit.title_id);
    unit_values.emplace_back(std::move(value));
  }
  JsonArray entry_values;
  entry_values.reserve(entries.size());
  for (const ManifestEntry& entry : entries) {
    entry_values.emplace_back(JsonObject{
        {"unit", entry.unit},
        {"path", entry.path},
        {"size", entry.size},
        {"sha256", entry.sha256},
    });
  }
  return JsonObject{
      {"format", kManifestFormat},
      {"schema", kManifestSchema},
      {"created", created},
      {"engine_version", engine_version},
      {"package_version", manifest_optional_value(package_version)},
      {"game", game},
      {"recipe", manifest_optional_value(recipe)},
      {"platform", inventory::code(platform)},
      {"units", std::move(unit_values)},
      {"entries", std::move(entry_values)},
  };
}

// Shortens the manifest for display: units shrink to their names, entries to a count and a total
// size.
JsonValue Manifest::summary() const {
  // A manifest may claim sizes whose sum does not fit; the total then stays at the largest
  // value instead of wrapping round to a small one that a space check would accept.
  std::uint64_t bytes = 0;
  // Compares with the room left instead of adding first, since the sum itself could wrap. If the
  // largest value were 255, a total of 200 and a size of 100 would leave room for 55, so the total
  // becomes 255 and stays there for all later entries.
  for (const ManifestEntry& entry : entries)
    bytes = entry.size > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                            : bytes + entry.size;
  JsonArray names;
  names.reserve(units.size());
  for (const ManifestUnit& unit : units) names.emplace_back(unit.name);
  return JsonObject{
      {"created", created},
      {"engine_version", engine_version},
      {"package_version", manifest_optional_value(package_version)},
      {"game", game},
      {"recipe", manifest_optional_value(recipe)},
      {"platform", inventory::code(platform)},
      {"files", static_cast<std::uint64_t>(entries.size())},
      {"bytes", bytes},
      {"units", std::move(names)},
  };
}

}  // namespace kelvo_core::backup
