// The JSON side of fsutil: storing a document in the file form and reading an object file.
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"

namespace kelvo_base::fsutil {

Status atomic_write_json(const std::filesystem::path& target, const JsonValue& value) {
  return atomic_write_bytes(target, legacy_json::pretty_file_bytes(value));
}

Result<JsonObject> load_json_object(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (!bytes) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(bytes).error()));
  auto object = legacy_json::load_object(*bytes);
  if (!object) {
    return fail(KelvoError::invalid(os::path_to_utf8(path) + " does not contain a JSON object: " + object.error()));
  }
  return std::move(*object);
}

}  // namespace kelvo_base::fsutil
