/*
 * Keeps the chosen game language on disk and in step with what the runtime reports for the ROM. A
 * document arrives as the runtime's JSON output or from the stored file, has to pass validate, and
 * is saved through one small helper. No state is held between calls: the file is the only memory,
 * and just install_preferring and select write it, each after validation has succeeded.
 */
#include "kelvo_native/language.hpp"

#include <set>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_native/pyerr.hpp"

namespace kelvo_native::language {

namespace {

using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

constexpr std::string_view kFormat = "ostrelin_game_language_v1";

KelvoError invalid(std::string message) { return KelvoError::make(ErrorKind::InvalidSettings, std::move(message)); }

// Both callers hand over a document whose selection is known to be among its codes, so nothing is
// checked again here.
kelvo_base::Status write(const Path& data_root, const JsonObject& document) {
  return kelvo_base::fsutil::atomic_write_bytes(config_path(data_root),
                                                kelvo_base::legacy_json::pretty_file_bytes(JsonValue(document)));
}

}  // namespace

Path config_path(const Path& data_root) { return data_root / "config" / "game_language.json"; }

KelvoError settings() { return invalid("Selected game language is unavailable"); }

Result<JsonObject> validate(const JsonValue& document) {
  const JsonObject* doc = document.as_object();
  if (doc == nullptr) return kelvo_base::fail(invalid("Invalid game language document"));
  const JsonValue* format = doc->find("format");
  const JsonValue* available = doc->find("available");
  // The null tests come first because the later operands dereference these pointers;
  // short-circuiting keeps a missing or wrongly typed member from being read.
  if (format == nullptr || format->as_string() == nullptr || available == nullptr ||
      available->as_array() == nullptr || *format->as_string() != kFormat || available->as_array()->empty()) {
    return kelvo_base::fail(invalid("Invalid game language information"));
  }
  // Serves twice: it exposes a repeated code while the entries are walked, and afterwards it is
  // the set the selection must belong to.
  std::set<std::string> codes;
  for (const JsonValue& entry : *available->as_array()) {
    const JsonObject* e = entry.as_object();
    // An entry that is no object yields null for its three members, so a list item such as 5 is
    // refused below instead of being dereferenced.
    const JsonValue* code = e == nullptr ? nullptr : e->find("code");
    const JsonValue* label = e == nullptr ? nullptr : e->find("label");
    const JsonValue* system_id = e == nullptr ? nullptr : e->find("system_id");
    // The language number must have been written as an unsigned integer: -1 and 3.0 are not.
    const bool ok = code != nullptr && code->as_string() != nullptr && label != nullptr &&
                    label->as_string() != nullptr && !label->as_string()->empty() &&
                    !codes.contains(*code->as_string()) && system_id != nullptr && system_id->is_uint() &&
                    *system_id->as_u64() <= 11;
    if (!ok) return kelvo_base::fail(invalid("Invalid game language entry"));
    codes.insert(*code->as_string());
  }
  const JsonValue* selected = doc->find("selected");
  if (selected == nullptr || selected->as_string() == nullptr || !codes.contains(*selected->as_string())) {
    return kelvo_base::fail(settings());
  }
  return *doc;
}

Result<JsonObject> discover_query(const services::NativeServices& services, const Path& runtime,
                                  const services::LanguageQuery& query) {
  const services::NativeOutput output = KELVO_TRY(services.game_language_info(runtime, query));
  // The exit code is judged before the output is parsed, so a failed run is reported with the end
  // of its error text and not as bad JSON.
  if (output.returncode != 0) {
    return kelvo_base::fail(KelvoError::make(ErrorKind::NativePreflight,
                                             "Cannot inspect ROM languages: " + pyerr::tail(output.stderr_text, 2000)));
  }
  auto value = pyerr::json_loads(output.stdout_text);
  if (!value) return kelvo_base::fail(KelvoError::make(ErrorKind::NativePreflight, std::move(value.error())));
  return validate(*value);
}

Result<JsonObject> merged(const Path& data_root, const JsonValue& discovered,
                          const std::optional<std::string>& preferred) {
  JsonObject document = KELVO_TRY(validate(discovered));
  std::optional<std::string> stored;
  const Path path = config_path(data_root);
  // With no file to be found, links followed, there is no earlier choice and only the preferred
  // code can override the runtime's selection.
  if (kelvo_base::os::status_follow(path)) {
    const JsonObject on_disk = KELVO_TRY(pyerr::load_json_object(path));
    // Validating first is what makes the unchecked dereference of "selected" below sound. It also
    // means a bad stored file stops the merge even when the preferred code alone would have
    // decided.
    const JsonObject valid = KELVO_TRY(validate(JsonValue(on_disk)));
    stored = *valid.find("selected")->as_string();
  }
  // Order is priority. If the ROM has en, fr and de with en selected, a preferred "ja" matches
  // nothing, a stored "de" is tried next and wins; without either match, en stays.
  std::vector<std::string> candidates;
  if (preferred) candidates.push_back(*preferred);
  if (stored) candidates.push_back(*stored);
  const auto& entries = *document.find("available")->as_array();
  for (const auto& candidate : candidates) {
    for (const auto& entry : entries) {
      if (*entry.as_object()->find("code")->as_string() == candidate) {
        document.insert_or_assign("selected", candidate);
        return document;
      }
    }
  }
  return document;
}

kelvo_base::Status install_preferring(const Path& data_root, const JsonValue& discovered,
                                      const std::optional<std::string>& preferred) {
  const JsonObject document = KELVO_TRY(merged(data_root, discovered, preferred));
  return write(data_root, document);
}

kelvo_base::Status stored_readable(const Path& data_root) {
  const Path path = config_path(data_root);
  // Links are not followed here, so a dangling link counts as a stored document and goes on to the
  // loader instead of passing as absent.
  if (!kelvo_base::os::attributes_nofollow(path)) return {};
  auto loaded = kelvo_base::fsutil::load_json_object(path);
  if (loaded) return {};
  KelvoError error = invalid(std::move(loaded).error().message);
  error.operation = kelvo_base::ErrorOperation::SettingsLoad;
  error.reason = kelvo_base::ErrorReason::MalformedSettings;
  return kelvo_base::fail(std::move(error));
}

kelvo_base::Status select(const Path& data_root, const std::string& code) {
  JsonObject document = KELVO_TRY(pyerr::load_json_object(config_path(data_root)));
  // The code is inserted unchecked and validate then judges it: with en and fr available, "de" is
  // refused there and the file keeps its old selection.
  document.insert_or_assign("selected", code);
  const JsonObject valid = KELVO_TRY(validate(JsonValue(std::move(document))));
  return write(data_root, valid);
}

}  // namespace kelvo_native::language
