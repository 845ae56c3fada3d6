/*
 * Locates the two precomputed tables of a title and loads the scene-lights one under strict
 * checks. Choosing between recipe and catalog entry comes first and then hands over to the
 * two-argument lookup, which passes each record to the resolver. Reading goes from the file's type
 * and size to the document's header and then to each room and emitter. The small predicates only
 * answer yes or no; the public functions turn a no into an error. Later checks dereference values
 * without testing them because earlier ones settled their type, so the order matters.
 */
#include "kelvo_assets/precomputed_tables.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "kelvo_assets/scene_lights/emitters.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"

namespace kelvo_assets::precomputed_tables {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {


// Upper-case digits fail, so a given value has one accepted spelling.
bool table_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Accepts 1 to 64 ASCII letters, digits, hyphens, dots and underscores; a slash, a space or a
// non-ASCII byte fails.
bool table_texture_name(const JsonValue& value) {
  const std::string* text = value.as_string();
  if (text == nullptr || text->empty() || text->size() > 64) return false;
  for (char c : *text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An empty list passes, as do one or two strings of 16 hexadecimal digits; a third entry fails the
// list.
bool table_surfaces(const JsonValue& value) {
  const JsonArray* list = value.as_array();
  if (list == nullptr || list->size() > 2) return false;
  for (const auto& item : *list) {
    const std::string* text = item.as_string();
    if (text == nullptr || !table_lower_hex(*text, 16)) return false;
  }
  return true;
}

bool table_finite(const JsonValue& value) {
  // Integers are accepted as they are; only a float can be infinite or NaN and needs the test
  // below.
  if (value.is_integer()) return true;
  const auto f = value.as_float();
  return f && std::isfinite(*f);
}

// The value must already be known to be an array: the pointer is not tested here, and neither is
// the count of three. table_emitter checks both first.
bool table_three_finite(const JsonValue& value) {
  for (const auto& item : *value.as_array())
    if (!table_finite(item)) return false;
  return true;
}

// Five members are required, while texture and surfaces may be absent but are checked when
// present. A key outside the list fails the emitter, so a new member must be added to the list
// before tables may carry it.
bool table_emitter(const JsonValue& value) {
  static constexpr std::string_view known[] = {"category", "position", "radius", "gain", "colour", "texture", "surfaces"};
  const JsonObject* emitter = value.as_object();
  if (emitter == nullptr) return false;
  for (const auto& [key, member] : *emitter)
    if (std::find(std::begin(known), std::end(known), key) == std::end(known)) return false;
  const JsonValue* category = emitter->find("category");
  const JsonValue* position = emitter->find("position");
  const JsonValue* radius = emitter->find("radius");
  const JsonValue* gain = emitter->find("gain");
  const JsonValue* colour = emitter->find("colour");
  if (!category || !position || !radius || !gain || !colour) return false;
  // The array test comes before the size is read, since a value of another type has no array to
  // measure.
  const auto three = [](const JsonValue* v) { return v->is_array() && v->as_array()->size() == 3; };
  if (!three(position) || !three(colour)) return false;
  if (const JsonValue* texture = emitter->find("texture"); texture && !table_texture_name(*texture)) return false;
  if (const JsonValue* surfaces = emitter->find("surfaces"); surfaces && !table_surfaces(*surfaces)) return false;
  if (!category->is_string() || !scene_lights::emitters::is_category(*category->as_string())) return false;
  return table_three_finite(*position) && table_three_finite(*colour) && table_finite(*radius) && table_finite(*gain);
}

bool table_document(const JsonObject& doc) {
  // Together with the six lookups below, this count leaves no room for an unknown key.
  if (doc.size() != 6) return false;
  const JsonValue* schema = doc.find("schema");
  const JsonValue* version = doc.find("version");
  const JsonValue* catalog_version = doc.find("catalog_version");
  const JsonValue* generator_revision = doc.find("generator_revision");
  const JsonValue* romfs = doc.find("romfs_sha256");
  const JsonValue* rooms = doc.find("rooms");
  if (!schema || !version || !catalog_version || !generator_revision || !romfs || !rooms) return false;
  if (!(*schema == JsonValue("ostrelin.scene-lights-rooms"))) return false;
  using kelvo_base::pyvalue::eq_int;
  // The revision must match exactly: a table of generator revision 3 or 5 is refused, so a new
  // generator revision needs this number changed along with it.
  if (!eq_int(*version, 1) || !eq_int(*catalog_version, 1) || !eq_int(*generator_revision, 4)) return false;
  if (!romfs->is_string() || !table_lower_hex(*romfs->as_string(), 64)) return false;
  // A table without rooms is refused. What the rooms hold is left to read_scene_lights_table,
  // which relies on this being an object.
  return rooms->is_object() && !rooms->as_object()->empty();
}

}  // namespace

KelvoError table_error(std::string message) { return KelvoError::make(ErrorKind::ArtifactIntegrity, std::move(message)); }

Result<TitleTables> title_tables(const JsonValue& recipe, const Resolver& resolve) {
  const JsonObject* recipe_object = recipe.as_object();
  const JsonValue* entry = recipe_object ? recipe_object->find("precomputed_tables") : nullptr;
  // No entry is a success with both paths unset, unlike a truthy entry of the wrong shape, which
  // fails below.
  if (entry == nullptr || !kelvo_base::pyvalue::truthy(*entry)) return TitleTables{};
  const JsonObject* tables = entry->as_object();
  const auto incompatible = [] { return fail(table_error("Incompatible precomputed tables")); };
  if (tables == nullptr) return incompatible();
  const JsonValue* format = tables->find("format");
  if (format == nullptr || !(*format == JsonValue("ostrelin_precomputed_tables_v1"))) return incompatible();
  const JsonValue* masks = tables->find("interior_sun_masks");
  if (masks == nullptr) return incompatible();
  // A resolver error returns from here at once, so a bad masks record is reported even when the
  // scene-lights record is missing too.
  fs::path masks_path = KELVO_TRY(resolve(*masks));
  const JsonValue* scene_lights = tables->find("scene_lights");
  if (scene_lights == nullptr) return incompatible();
  fs::path scene_lights_path = KELVO_TRY(resolve(*scene_lights));
  return TitleTables{std::move(masks_path), std::move(scene_lights_path)};
}

// Settles which holder supplies the entry, then leaves all checks of its format to the other
// overload.
Result<TitleTables> title_tables(const JsonValue& recipe, const JsonValue& catalog_entry, const Resolver& resolve) {
  const auto named = [](const JsonValue& holder) -> const JsonValue* {
    const JsonObject* object = holder.as_object();
    const JsonValue* entry = object ? object->find("precomputed_tables") : nullptr;
    return entry != nullptr && kelvo_base::pyvalue::truthy(*entry) ? entry : nullptr;
  };
  const JsonValue* from_recipe = named(recipe);
  const JsonValue* from_catalog = named(catalog_entry);
  // Two differing entries fail before the resolver sees any record.
  if (from_recipe && from_catalog && !kelvo_base::pyvalue::py_eq(*from_recipe, *from_catalog))
    return fail(table_error("Incompatible precomputed tables"));
  // The catalog entry is passed only when it alone names tables. With neither naming any, the
  // recipe goes through and gives the empty result.
  return title_tables(from_recipe || !from_catalog ? recipe : catalog_entry, resolve);
}

Result<JsonObject> read_scene_lights_table(const fs::path& path) {
  const auto bad_file = [] { return fail(table_error("Invalid scene-light table file")); };
  // The path itself is examined without following it, because the status call below would describe
  // a link's target and hide the link.
  auto own = os::attributes_nofollow(path);
  if (!own || own->is_link) return bad_file();
  auto status = os::status_follow(path);
  // Only a regular file: a pipe or a device would block the read or never end it.
  if (!status || status->type != os::FileType::Regular || status->size > kSceneLightsTableLimit) return bad_file();

  // The read holds to the same limit, should the file have grown since.
  JsonObject doc = KELVO_TRY(kelvo_base::fsutil::load_json_object(path, kSceneLightsTableLimit));
  // This must precede the loop, which dereferences the rooms member untested.
  if (!table_document(doc)) return fail(table_error("Incompatible scene-light table"));
  for (const auto& [key, emitters] : *doc.find("rooms")->as_object()) {
    // Room keys are 64 lower-case hexadecimal digits. A room with an empty emitter list is valid,
    // and the first bad room or emitter ends the read with no partial result.
    if (!table_lower_hex(key, 64) || !emitters.is_array()) return fail(table_error("Invalid scene-light table room"));
    for (const auto& emitter : *emitters.as_array())
      if (!table_emitter(emitter)) return fail(table_error("Invalid scene-light table emitter"));
  }
  return doc;
}

}  // namespace kelvo_assets::precomputed_tables
