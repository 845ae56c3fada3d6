#pragma once
// Keys of the receipt-guarded asset caches. A cache folder is named after the SHA-256 of its
// identity's value text, so that text is fixed to the byte: the (key, value) pairs sorted by
// key and written as a list of pairs, e.g. [('generator', None), ('romfs', 'ab'), ('version', 1)].
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::pyvalue {

// The value text of an identity whose values are null, booleans, integers and ASCII texts, and
// whose keys are ASCII. A float, an array or an object fails with "Unsupported value in a cache
// identity" (Internal); a key or text above ASCII with "Cache identity is not ASCII: " and the
// text in debug form (InvalidInput). Pairs are examined in key order; the first offender decides.
kelvo_base::Result<std::string> identity_text(const kelvo_base::JsonObject& identity);

// The SHA-256 of the identity text, as 64 lowercase hex digits.
kelvo_base::Result<std::string> identity_key(const kelvo_base::JsonObject& identity);

// recipe.inputs.romfs.sha256 when every step exists and the value is true in the legacy sense;
// else nothing. The value is returned as it is, whatever its type.
const kelvo_base::JsonValue* recipe_romfs_source(const kelvo_base::JsonValue& recipe);

// The text in double quotation marks with quotation marks, backslashes, tab, carriage return,
// line feed and NUL escaped and characters that cannot be printed as \u{hex}.
std::string debug_text(std::string_view text);

}  // namespace kelvo_assets::pyvalue
