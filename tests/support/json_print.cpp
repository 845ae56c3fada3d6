/*
 * Prints JSON values as spaced text in test failures and turns JSON literals into values, throwing
 * std::invalid_argument with the offending text on a bad one.
 */
#include "support/json_print.hpp"

#include <stdexcept>
#include <string>

#include "kelvo_base/legacy_json.hpp"

namespace kelvo_base {

// Lives in the namespace of JsonValue because GoogleTest finds it by argument-dependent lookup.
void PrintTo(const JsonValue& value, std::ostream* out) {
  *out << legacy_json::dumps(value, {false, true, legacy_json::DumpLayout::Spaced});
}

void PrintTo(const JsonObject& value, std::ostream* out) { PrintTo(JsonValue(value), out); }

}  // namespace kelvo_base

namespace kelvo_test {

kelvo_base::JsonValue json(std::string_view text) {
  auto parsed = kelvo_base::legacy_json::parse(text);
  if (!parsed) throw std::invalid_argument("test JSON does not parse: " + std::string(text));
  return std::move(parsed->value);
}

kelvo_base::JsonObject object(std::string_view text) {
  auto value = json(text);
  if (!value.is_object()) throw std::invalid_argument("test JSON is not an object: " + std::string(text));
  return std::move(*value.as_object());
}

}  // namespace kelvo_test
