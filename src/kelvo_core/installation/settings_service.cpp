/*
 * Reads the texture-pack settings from the runtime's JSON settings file and changes them in place.
 * A change loads the file strictly with load_whole, lets graphics check the schema version, edits
 * the object in memory and writes it back atomically if it differs from what was loaded. It ends
 * in texture_settings, the plain reader, so the caller gets what the file then holds. Content that
 * cannot be accepted is reported through settings_error.
 */
#include "kelvo_core/installation/settings_service.hpp"

#include <system_error>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/installation/path_text.hpp"

namespace kelvo_core::settings_service {

namespace fs = std::filesystem;
using installation_detail::display;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::fail;

namespace {

// Both bounds are accepted: graphics lets 9 and 15 through and refuses 8 and 16, with a different
// message for each side.
constexpr std::uint64_t kOldestSchema = 9;
constexpr std::uint64_t kNewestSchema = 15;

// Null both for a missing member and for one that is not an object; callers that must tell these
// apart look the member up themselves.
const JsonObject* object_member(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? v->as_object() : nullptr;
}

// The whole settings file for a change. A text the reader could take only by settling
// something itself (a repeated member, an integer beyond 64 bits) is refused: writing the
// object back would silently lose what the runtime wrote.
Result<JsonObject> load_whole(const fs::path& path) {
  auto bytes = kelvo_base::fsutil::read_file(path, kelvo_base::fsutil::kDocumentLimit);
  if (!bytes) return fail(settings_error(path, KelvoError::io("Cannot read " + display(path), bytes.error()).message));
  kelvo_base::legacy_json::ParseReport report;
  auto loaded = kelvo_base::legacy_json::load_object(*bytes, report);
  if (!loaded) return fail(settings_error(path, display(path) + " does not contain a JSON object: " + loaded.error()));
  // Such a text loads without an error and is only noted in the report, so these two checks are
  // what stops the change. Examples are {"a": 1, "a": 2}, or 18446744073709551616, one more than
  // 64 bits can hold.
  if (report.repeated_key) {
    return fail(settings_error(path, "the settings name a member more than once; change them in the game's menu"));
  }
  if (report.integer_out_of_range) {
    return fail(settings_error(path, "the settings hold a number too large to keep; change them in the game's menu"));
  }
  return std::move(*loaded);
}

// Used only when the settings have no Azahar object, so it does not replace values the runtime
// wrote.
JsonObject default_azahar() {
  JsonObject o;
  o.append_new("DumpTextures", false);
  o.append_new("LoadCustomTextures", false);
  o.append_new("LoadDirectory", "");
  o.append_new("DumpDirectory", "");
  return o;
}

}  // namespace

JsonValue TextureSettings::to_value() const {
  JsonObject o;
  o.append_new("load_custom_textures", load_custom_textures);
  o.append_new("load_directory", load_directory);
  return o;
}

fs::path runtime_config(const fs::path& data_root, bool android) {
  return data_root / "config" / (android ? "Ostrelin.android.json" : "Ostrelin.json");
}

KelvoError settings_error(const fs::path& path, std::string_view detail) {
  return KelvoError::make(kelvo_base::ErrorKind::InvalidSettings, display(path) + ": " + std::string(detail))
      .with_operation(kelvo_base::ErrorOperation::SettingsSave);
}

// The returned pointer leads into the settings argument and is valid only as long as that object
// lives unchanged.
Result<const JsonObject*> graphics(const JsonObject& settings, const fs::path& path) {
  const JsonObject* g = object_member(settings, "Graphics");
  if (!g) return fail(settings_error(path, "the graphics settings are missing; start the game once"));
  const JsonValue* version = g->find("SchemaVersion");
  // Must come before as_u64 is dereferenced below. A version stored as text, such as "12", is
  // refused like a missing one.
  if (!version || !version->is_uint()) {
    return fail(settings_error(path, "the graphics settings have no schema version"));
  }
  const std::uint64_t v = *version->as_u64();
  if (v < kOldestSchema) {
    return fail(settings_error(path, "the graphics settings are from an older Ostrelin; start the game once"));
  }
  if (v > kNewestSchema) {
    return fail(settings_error(path, "a newer Ostrelin wrote these settings; change them in the game's menu"));
  }
  return g;
}

Result<std::optional<TextureSettings>> texture_settings(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw. A folder, or a path that cannot be examined, also
  // counts as no settings here rather than as an error.
  if (!fs::is_regular_file(path, ec)) return std::optional<TextureSettings>();
  auto loaded = kelvo_base::fsutil::load_json_object(path);
  if (!loaded) return fail(settings_error(path, loaded.error().message));
  const JsonObject* g = KELVO_TRY(graphics(*loaded, path));
  TextureSettings s;
  // Missing or wrongly typed members keep the defaults of TextureSettings. A file with schema
  // version 12 and no TexturePacks gives false and an empty directory.
  const JsonObject* packs = object_member(*g, "TexturePacks");
  const JsonObject* azahar = packs ? object_member(*packs, "Azahar") : nullptr;
  if (azahar) {
    if (const JsonValue* load = azahar->find("LoadCustomTextures"); load && load->is_bool()) {
      s.load_custom_textures = *load->as_bool();
    }
    if (const JsonValue* dir = azahar->find("LoadDirectory"); dir && dir->is_string()) {
      s.load_directory = *dir->as_string();
    }
  }
  return std::optional<TextureSettings>(std::move(s));
}

// Takes no lock itself; session::Quiescence is the guard meant to be held while settings change.
// Unlike texture_settings, it fails when the file does not exist.
Result<TextureSettings> apply_texture_change(const fs::path& path, bool clear_directory,
                                             std::optional<bool> load_custom_textures) {
  JsonObject settings = KELVO_TRY(load_whole(path));
  // Called for its checks alone: once it succeeds, Graphics is known to be an object, and the
  // unchecked dereference below relies on that.
  KELVO_TRY(graphics(settings, path));
  const JsonObject original = settings;
  JsonObject& g = *settings.find("Graphics")->as_object();

  // A missing object is added, one of the wrong type is refused. An addition already makes the
  // settings differ from the original, so the file is then written even if the requested values
  // equal the defaults.
  if (!g.contains("TexturePacks")) g.append_new("TexturePacks", JsonObject{});
  JsonObject* packs = g.find("TexturePacks")->as_object();
  if (!packs) return fail(settings_error(path, "Graphics.TexturePacks is not an object"));
  if (!packs->contains("Azahar")) packs->append_new("Azahar", default_azahar());
  JsonObject* azahar = packs->find("Azahar")->as_object();
  if (!azahar) return fail(settings_error(path, "Graphics.TexturePacks.Azahar is not an object"));

  // Tests whether a value was given, not what it is: a given false is stored, an empty optional
  // leaves the member alone.
  if (load_custom_textures) azahar->insert_or_assign("LoadCustomTextures", *load_custom_textures);
  if (clear_directory) azahar->insert_or_assign("LoadDirectory", "");

  // The runtime's own text stays as it is unless a value really changes.
  if (!(settings == original)) {
    // The settings are moved away here, so nothing after this may use them; the result comes from
    // the file.
    const std::string bytes = kelvo_base::legacy_json::pretty_file_bytes(JsonValue(std::move(settings)));
    auto written = kelvo_base::fsutil::atomic_write_bytes(path, bytes);
    if (!written) {
      KelvoError e = std::move(written).error();
      // A write error keeps its own kind and gets an operation only if it has none.
      if (!e.operation) e.operation = kelvo_base::ErrorOperation::SettingsSave;
      return fail(std::move(e));
    }
  }
  // Also runs when nothing was written, so both paths return values parsed by the same reader.
  auto read_back = KELVO_TRY(texture_settings(path));
  if (!read_back) return fail(settings_error(path, "the settings vanished while they were saved"));
  return std::move(*read_back);
}

}  // namespace kelvo_core::settings_service
