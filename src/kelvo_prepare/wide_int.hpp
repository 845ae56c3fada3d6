#pragma once
// A signed integer wide enough for every unsigned and every signed 64-bit JSON integer, so
// that a stored value outside a field's range is refused rather than wrapped.
#include <string>

namespace kelvo_prepare {

using Int128 = __int128;

// Plain decimal, with "-" for a negative value.
std::string to_decimal(Int128 value);

}  // namespace kelvo_prepare
