#pragma once
// Test-only: GoogleTest shows JSON values in their line form instead of their bytes. Include it
// in every file of a test program that compares JSON values, so that they all print alike.
#include <ostream>

#include "kelvo_base/json.hpp"

namespace kelvo_base {
void PrintTo(const JsonValue& value, std::ostream* out);
void PrintTo(const JsonObject& value, std::ostream* out);
}  // namespace kelvo_base
