#pragma once
// Path texts that come from outside the tool (job requests, command-line arguments, stored
// documents and catalogues) before they become paths. The system takes a path only up to its
// first NUL character, so a text holding one would name another file than it says: such a
// text is refused before anything is opened or written.
#include <filesystem>
#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_base::outside_path {

bool has_nul(std::string_view text);
bool native_has_nul(const std::filesystem::path& path);

// Nothing for a usable text (or path in its native form); otherwise InvalidInput "<field> must
// not contain a NUL character", where `field` names where the text came from ("source.path").
Status check(std::string_view field, std::string_view text);
Status check_native(std::string_view field, const std::filesystem::path& path);

// The checked text as a path (UTF-8, as the OS layer converts it).
Result<std::filesystem::path> to_path(std::string_view field, std::string_view text);

}  // namespace kelvo_base::outside_path
