#pragma once
// The active-title record of a data root ("active-title.json"), trusted only while it still
// agrees with the prepared title folder it names: a stale or altered record reads as no
// active title, never as an error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_core::active_title {

struct ActiveTitle {
  std::string recipe;
  std::filesystem::path directory;  // the prepared title folder, resolved
  std::string module_sha256;
};

// A member as text: "" when absent, a text as it is, any other value as its compact JSON
// text in stored order.
std::string text(const kelvo_base::JsonObject& record, std::string_view key);

std::optional<ActiveTitle> load_active_title(const std::filesystem::path& file);
// The folder the record's "directory" names, resolved; nothing else is checked.
std::optional<std::filesystem::path> named_directory(const std::filesystem::path& file);

}  // namespace kelvo_core::active_title
