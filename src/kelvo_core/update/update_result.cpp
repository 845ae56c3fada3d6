/*
 * Stores and loads the small JSON document that tells how an update ended, at the path and under
 * the format name the journal code defines. The format is compared on reading only, so whoever
 * builds the document must set it.
 */
#include "kelvo_core/update/update_result.hpp"

#include "kelvo_base/fsutil.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/update_journal.hpp"

namespace kelvo_core::update {

kelvo_base::Status write_result(const std::filesystem::path& root, const kelvo_base::JsonValue& document) {
  return kelvo_base::fsutil::atomic_write_json(update_journal::result_path(root), document);
}

std::optional<kelvo_base::JsonObject> read_result(const std::filesystem::path& path) {
  auto loaded = kelvo_base::fsutil::load_json_object(path, update_gate::kUpdateDocumentLimit);
  if (!loaded) return std::nullopt;
  const kelvo_base::JsonValue* format = loaded->find("format");
  if (!format || !format->is_string() || *format->as_string() != update_journal::kResultFormat) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace kelvo_core::update
