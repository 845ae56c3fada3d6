#pragma once
// Lowercasing of UTF-8 text by the simple mapping of the Latin, Greek, Cyrillic and
// full-width letters; other characters, and bytes that are not UTF-8, stay as they are.
#include <string>
#include <string_view>

namespace kelvo_catalog::text_case {

std::string lower(std::string_view utf8);

}  // namespace kelvo_catalog::text_case
