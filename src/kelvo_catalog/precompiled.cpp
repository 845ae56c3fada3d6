/*
 * Turns a package's catalog into one title entry whose files have been proven. load_catalog checks
 * the structure, select_title adds the target check, and validate_title matches the entry to the
 * recipe before it has any file hashed, so a mismatch is found cheaply. The platform row derived
 * from the catalog's own target decides which bindings must exist. Each step hands back a copy of
 * the JSON object, so results do not depend on the caller's catalog.
 */
#include "kelvo_catalog/precompiled.hpp"

#include <set>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/adapters.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_catalog/platform_select.hpp"
#include "kelvo_catalog/pyjson.hpp"

namespace kelvo_catalog::precompiled {

using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace pyvalue = kelvo_base::pyvalue;

namespace {

constexpr std::string_view kCatalogPath = "recipes/precompiled-titles.json";
constexpr std::string_view kCatalogFormat = "ostrelin_precompiled_titles_v1";
constexpr std::string_view kInstallModel = "precompiled_title_rom_import_v1";
constexpr std::string_view kShaderCompilerFormat = "ostrelin_renderer_shader_compiler_v1";

KelvoError package_error(std::string message) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity, std::move(message)).with_operation(ErrorOperation::PackageVerify);
}

bool is_text(const JsonValue* v, std::string_view text) {
  return v != nullptr && v->as_string() != nullptr && *v->as_string() == text;
}

// A binding of the catalog to a file the platform names: present exactly when the platform
// names one, and then naming that very file.
bool binding_ok(const JsonObject& catalog, std::string_view member, std::string_view platform_path) {
  // A binding for a file the platform does not have is an error, not something to ignore: the
  // Android row has an empty game_module, so its catalog must leave out "native_module"
  // altogether.
  const JsonValue* binding = catalog.find(member);
  if (binding == nullptr) return platform_path.empty();
  if (platform_path.empty() || !binding->is_object()) return false;
  return is_text(binding->as_object()->find("path"), platform_path);
}

// An empty catalog counts as none given. A supplied one is used as it stands, without the format,
// binding and duplicate checks that load_catalog makes, so it should come from there.
Result<JsonObject> catalog_or_load(const fs::path& root, const JsonObject* catalog) {
  if (catalog != nullptr && !catalog->empty()) return *catalog;
  return load_catalog(root);
}

Status check_shader_preparation(const fs::path& root, const JsonObject& title, const CancelToken& cancel) {
  const JsonValue* binding = title.find("renderer_shader_preparation");
  // Shader preparation is optional: an absent or null member means the title has nothing to verify
  // here.
  if (binding == nullptr || binding->is_null()) return {};
  const auto* o = binding->as_object();
  if (o == nullptr || !is_text(o->find("format"), kShaderCompilerFormat))
    return fail(package_error("Invalid renderer shader preparation binding"));
  // Static, so the pointer taken below stays valid. Only an absent list is read as empty; a null
  // "dependencies" is not an array and is refused.
  static const JsonValue no_dependencies{kelvo_base::JsonArray{}};
  const JsonValue* compiler = o->find("compiler");
  const JsonValue* dependencies = o->find("dependencies");
  if (dependencies == nullptr) dependencies = &no_dependencies;
  if (compiler == nullptr || !compiler->is_object() || !dependencies->is_array())
    return fail(package_error("Invalid renderer shader compiler artifacts"));
  KELVO_TRY(checked_file(root, *compiler, cancel));
  // One failing dependency ends the check, so success means the compiler and each listed
  // dependency were proven.
  for (const auto& dependency : *dependencies->as_array()) {
    if (!dependency.is_object()) return fail(package_error("Invalid renderer shader compiler artifact"));
    KELVO_TRY(checked_file(root, dependency, cancel));
  }
  return {};
}

}  // namespace

Result<JsonObject> load_catalog(const fs::path& root) {
  const fs::path path = KELVO_TRY(paths::join_posix(root, kCatalogPath));
  auto loaded = kelvo_base::fsutil::load_json_object(path);
  if (!loaded) {
    KelvoError e = std::move(loaded).error();
    // Only gaps are filled in: an operation or reason already set by the loader is more precise
    // and is kept.
    if (!e.operation) e.operation = ErrorOperation::PackageVerify;
    if (!e.reason) e.reason = ErrorReason::MissingCatalogue;
    return fail(std::move(e));
  }
  JsonObject catalog = std::move(*loaded);
  if (!is_text(catalog.find("format"), kCatalogFormat) || !is_text(catalog.find("install_model"), kInstallModel))
    return fail(package_error("Unsupported precompiled-title catalog"));
  // The row comes from the catalog itself, so a package for another host still loads; select_title
  // is where the target is compared with the expected one.
  const platform::ReleasePlatform row = KELVO_TRY(platform::catalog_platform(catalog));
  // This compares the catalog's text with the platform's name and does not look at the disk;
  // runtime_record later finds the file actually installed.
  if (!binding_ok(catalog, "runtime", row.runtime)) return fail(package_error("Invalid catalog runtime binding"));
  if (!binding_ok(catalog, "native_module", row.game_module))
    return fail(package_error("Invalid catalog native_module binding"));
  const JsonValue* titles = catalog.find("titles");
  if (titles == nullptr || !titles->is_array() || titles->as_array()->empty())
    return fail(package_error("This release contains no precompiled titles; obtain a complete package")
                    .with_reason(ErrorReason::MissingModule));
  // A second entry with the same recipe text makes the insert fail and refuses the whole catalog,
  // so in a loaded catalog a recipe id can match at most one title.
  std::set<std::string> seen;
  for (const auto& entry : *titles->as_array()) {
    const auto* o = entry.as_object();
    const JsonValue* recipe = o != nullptr ? o->find("recipe") : nullptr;
    const std::string* text = recipe != nullptr ? recipe->as_string() : nullptr;
    if (text == nullptr || text->empty() || !seen.insert(*text).second)
      return fail(package_error("Invalid or duplicate precompiled-title revisions"));
  }
  return catalog;
}

Result<JsonObject> select_title(const fs::path& root, const JsonObject& recipe, const JsonObject* catalog,
                                const platform::ReleasePlatform& expected, const CancelToken& cancel) {
  // The catalog is obtained once and passed on below, so validate_title works on the very object
  // whose target was checked and does not read the file again.
  const JsonObject cat = KELVO_TRY(catalog_or_load(root, catalog));
  const platform::ReleasePlatform row = KELVO_TRY(platform::catalog_platform(cat));
  if (!(row == expected))
    return fail(KelvoError::make(ErrorKind::IncompatibleTarget,
                                 "This package targets " + std::string(row.target) + ", not this host"));
  return validate_title(root, recipe, &cat, cancel);
}

// The order runs from cheap to costly: find the entry, compare it with the recipe, check the
// contracts, then verify the runtime, game module, plugin and shader files. The first failure is
// returned.
Result<JsonObject> validate_title(const fs::path& root, const JsonObject& recipe, const JsonObject* catalog,
                                  const CancelToken& cancel) {
  const JsonObject cat = KELVO_TRY(catalog_or_load(root, catalog));
  const platform::ReleasePlatform row = KELVO_TRY(platform::catalog_platform(cat));
  const JsonValue* id = KELVO_TRY(index_map(recipe, "id"));
  const JsonValue* titles_value = KELVO_TRY(index_map(cat, "titles"));
  const auto titles = KELVO_TRY(pyjson::list(*titles_value, "titles"));

  const JsonObject* title = nullptr;
  std::size_t matching = 0;
  for (const auto& entry : titles) {
    const JsonValue* entry_recipe = KELVO_TRY(pyjson::index(entry, "recipe"));
    if (pyvalue::py_eq(*entry_recipe, *id)) {
      title = entry.as_object();
      ++matching;
    }
  }
  // Matches are counted instead of stopping at the first, so that no match and an ambiguous one
  // are both refused before `title` is used.
  if (matching != 1)
    return fail(KelvoError::make(ErrorKind::UnsupportedRevision,
                                 "No precompiled module for this ROM revision; obtain a compatible release")
                    .with_operation(ErrorOperation::PackageVerify)
                    .with_reason(ErrorReason::MissingModule));

  if (!pyvalue::py_eq(pyvalue::get(*title, "inputs"), pyvalue::get(recipe, "inputs")) ||
      !pyvalue::py_eq(pyvalue::get(*title, "abi_version"), JsonValue(2)) || !is_text(title->find("target"), row.target))
    return fail(package_error("Precompiled title revision/ABI does not match the ROM recipe"));
  if (!pyvalue::py_eq(pyvalue::get(*title, "input_adapter"), pyvalue::get(recipe, "input_adapter")))
    return fail(package_error("Precompiled title input adapter differs from the revision recipe"));
  if (!pyvalue::py_eq(pyvalue::get(*title, "data_compatibility"), pyvalue::get(recipe, "data_compatibility")))
    return fail(package_error("Precompiled title content family differs from the recipe"));
  // The title's value was just found equal to the recipe's, so checking the recipe covers both.
  // The returned identity is not needed; only a failure matters.
  if (!pyvalue::get(recipe, "data_compatibility").is_null()) KELVO_TRY(family::expected(recipe, "execution"));
  if (!pyvalue::get(recipe, "input_adapter").is_null()) KELVO_TRY(adapters::validate_adapter(root, recipe, cancel));
  if (!pyvalue::is_hex_digest(pyvalue::get(*title, "translator_identity_sha256")))
    return fail(package_error("Precompiled title has no valid translator identity"));

  // The record's path is replaced by that of the installed runtime, while the recorded size and
  // digest stay, so a runtime under a fallback name must still have the catalogued content.
  const JsonObject runtime = KELVO_TRY(runtime_record(root, cat));
  KELVO_TRY(checked_file(root, JsonValue(runtime), cancel));
  // A platform without a game module has no "native_module" member to look up, and requiring one
  // would refuse each of its packages.
  if (!row.game_module.empty()) {
    const JsonValue* module = KELVO_TRY(index_map(cat, "native_module"));
    KELVO_TRY(checked_file(root, *module, cancel));
  }
  const JsonValue* plugin = KELVO_TRY(index_map(*title, "plugin"));
  KELVO_TRY(checked_file(root, *plugin, cancel));
  KELVO_TRY(check_shader_preparation(root, *title, cancel));
  return *title;
}

Result<JsonObject> runtime_record(const fs::path& root, const JsonObject& catalog) {
  const platform::ReleasePlatform row = KELVO_TRY(platform::catalog_platform(catalog));
  const fs::path runtime = platform::installed_runtime_path(root, row);
  const auto relative = paths::relative_within(runtime, root);
  // installed_runtime_path falls back to the root itself when a name cannot be joined; that shows
  // up here as an empty relative path and is refused.
  if (!relative || relative->empty()) return fail(package_error("Invalid catalog runtime binding"));
  // Rebuilt with "/" on every host, the form catalog paths use: root "/pkg" and runtime
  // "/pkg/runtime/Ostrelin.exe" give "runtime/Ostrelin.exe".
  std::string rel;
  for (const auto& part : *relative) {
    if (!rel.empty()) rel += '/';
    rel += os::path_to_utf8(part);
  }
  const JsonValue* record = catalog.find("runtime");
  if (record == nullptr) return fail(pyjson::malformed("runtime is missing"));
  if (!record->is_object()) return fail(pyjson::malformed("runtime is " + std::string(pyjson::type_name(*record))));
  // The path is changed in a copy, so the catalog keeps its original binding and can be used
  // again.
  JsonObject out = *record->as_object();
  out.insert_or_assign("path", JsonValue(std::move(rel)));
  return out;
}

// The pointer refers into `object`, so it must not outlive it or be used after the object changes.
// A member holding null counts as present; its type is for the caller to check.
Result<const JsonValue*> index_map(const JsonObject& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  if (member == nullptr) return fail(pyjson::malformed("missing " + pyjson::quoted_key(key)));
  return member;
}

}  // namespace kelvo_catalog::precompiled
