#pragma once
// The update result ("ostrelin_update_result_v1", ".kelvo-update/result.json"): how the last
// update, or the recovery of an interrupted one, ended. The helper, a recovery and the commit
// or rollback write it; the tool, the helper and the front end read it.
#include <filesystem>
#include <optional>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::update {

// Writes the document in the file form over the activation root's result file, atomically;
// the update folder is created when missing. The error is the atomic write's.
kelvo_base::Status write_result(const std::filesystem::path& root, const kelvo_base::JsonValue& document);

// The result file's object when it loads and its "format" is "ostrelin_update_result_v1";
// none on any failure, without a message. Nothing else is checked.
std::optional<kelvo_base::JsonObject> read_result(const std::filesystem::path& path);

}  // namespace kelvo_core::update
