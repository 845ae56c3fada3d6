/*
 * Reads the record that names a prepared title's folder, in a strict and a lenient way. The strict
 * reader also loads the content of that folder and accepts the record only when its format, the
 * module's status and the module digest fit together; the lenient one returns the folder without
 * loading its content. Both take a recorded folder relative to the record's own place, and both
 * turn a failure into no value, so a caller cannot tell a missing record from a damaged one.
 */
#include "kelvo_base/fsutil.hpp"
#include "kelvo_core/installation/active_title.hpp"

#include <system_error>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_core/installation/path_text.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::active_title {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// A missing key gives an empty text; a value that is no string gives its compact JSON, so the
// number 5 becomes "5".
std::string text(const JsonObject& record, std::string_view key) {
  const JsonValue* v = record.find(key);
  if (!v) return {};
  if (v->is_string()) return *v->as_string();
  return kelvo_base::legacy_json::dumps(*v, {false, false, kelvo_base::legacy_json::DumpLayout::Compact});
}

std::optional<ActiveTitle> load_active_title(const fs::path& file) {
  namespace paths = kelvo_prepare::paths;
  auto path = paths::resolve(file);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  auto record = kelvo_base::fsutil::load_json_object(*path);
  if (!record) return std::nullopt;
  if (!path->has_parent_path()) return std::nullopt;
  auto directory = kelvo_base::outside_path::to_path("directory", text(*record, "directory"));
  if (!directory) return std::nullopt;
  auto folder = paths::resolve_reference(*directory, path->parent_path());
  if (!folder) return std::nullopt;
  auto content = kelvo_prepare::content::load_prepared_content(*folder, {}, kelvo_base::CancelToken());
  if (!content) return std::nullopt;
  const JsonValue* module_value = content->state.find("module");
  const JsonObject* module = module_value ? module_value->as_object() : nullptr;
  if (!module) return std::nullopt;
  const JsonValue* format = record->find("format");
  if (!format || *format != JsonValue("ostrelin_active_title_v1")) return std::nullopt;
  const JsonValue* status = module->find("status");
  if (!status || *status != JsonValue("ready")) return std::nullopt;
  const JsonValue* recorded = record->find("module_sha256");
  const JsonValue* actual = module->find("sha256");
  // The digest must be in both places or in neither; this also makes the dereference of the second
  // pointer below valid.
  if ((recorded == nullptr) != (actual == nullptr)) return std::nullopt;
  if (recorded && !(*recorded == *actual)) return std::nullopt;
  return ActiveTitle{text(*record, "recipe"), std::move(*folder), text(*record, "module_sha256")};
}

std::optional<fs::path> named_directory(const fs::path& file) {
  auto record = kelvo_base::fsutil::load_json_object(file);
  if (!record || !file.has_parent_path()) return std::nullopt;
  const JsonValue* directory = record->find("directory");
  // Stricter than the other reader: a number here is refused instead of being turned into a path
  // text.
  if (!directory || !directory->is_string()) return std::nullopt;
  auto stored = kelvo_base::outside_path::to_path("directory", *directory->as_string());
  if (!stored) return std::nullopt;
  auto folder = kelvo_prepare::paths::resolve_reference(*stored, file.parent_path());
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

}  // namespace kelvo_core::active_title
