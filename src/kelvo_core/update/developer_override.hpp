#pragma once
// The developer override of the publisher check: an unsigned package is accepted only when
// the update is asked to accept one and this variable holds this exact text. The command
// line's help prints the same constants, so what it tells a developer is what the check takes.
// The confirmation is three lowercase words, 26 characters, compared exactly.
#include <string_view>

namespace kelvo_core::update {

inline constexpr std::string_view kUnsignedUpdateVariable = "OSTRELIN_KELVO_ALLOW_UNSIGNED_UPDATE";
inline constexpr std::string_view kUnsignedUpdateConfirmation = "unsigned-developer-package";

}  // namespace kelvo_core::update
