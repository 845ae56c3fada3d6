#pragma once
// Test-only: GoogleTest shows JSON values in their line form instead of their bytes. Include it
// in every file of a test program that compares JSON values, so that they all print alike.
#include <ostream>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_base {
void PrintTo(const JsonValue& value, std::ostream* out);
void PrintTo(const JsonObject& value, std::ostream* out);
}  // namespace kelvo_base

namespace kelvo_test {
// The value of a JSON text written in a test; the text must be valid (else std::invalid_argument).
kelvo_base::JsonValue json(std::string_view text);
// The object of a JSON text written in a test; the text must be a valid object.
kelvo_base::JsonObject object(std::string_view text);
}  // namespace kelvo_test
