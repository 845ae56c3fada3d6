#include "support/json_print.hpp"

#include "kelvo_base/legacy_json.hpp"

namespace kelvo_base {

void PrintTo(const JsonValue& value, std::ostream* out) {
  *out << legacy_json::dumps(value, {false, true, legacy_json::DumpLayout::Spaced});
}

void PrintTo(const JsonObject& value, std::ostream* out) { PrintTo(JsonValue(value), out); }

}  // namespace kelvo_base
