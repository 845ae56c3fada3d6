#pragma once
// Lowercasing of UTF-8 text by the full default Unicode mapping: the one rule behind
// case-insensitive path keys, catalog lookups and the redaction of user names.
#include <string>
#include <string_view>

namespace kelvo_base::unicode {

// The default lowercase form; a sequence that is not UTF-8 becomes U+FFFD.
std::string lowercase(std::string_view utf8);

}  // namespace kelvo_base::unicode
