/*
 * Reads a whole file and parses it as a JSON object, with separate error kinds for an unreadable
 * file and for unsuitable content.
 */
#include "kelvo_core/installation/path_text.hpp"

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"

namespace kelvo_core::installation_detail {

Result<kelvo_base::JsonObject> load_object_file(const std::filesystem::path& path) {
  auto bytes = kelvo_base::fsutil::read_file(path);
  if (!bytes) return kelvo_base::fail(kelvo_base::KelvoError::io("Cannot read " + display(path), bytes.error()));
  auto object = kelvo_base::legacy_json::load_object(*bytes);
  if (!object) {
    // The parser's error is joined to the message as text, after the file's name.
    return kelvo_base::fail(
        kelvo_base::KelvoError::invalid(display(path) + " does not contain a JSON object: " + object.error()));
  }
  return std::move(*object);
}

}  // namespace kelvo_core::installation_detail
