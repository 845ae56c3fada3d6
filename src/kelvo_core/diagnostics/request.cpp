/*
 * Turns the bytes of a diagnostics request into a DiagnosticsRequest. The format is checked first,
 * then the bundle path, then the inventory members, and the first refusal in that order ends the
 * work. The inventory members are judged by the inventory request's own parser, which is handed a
 * relabelled copy. parse_request wraps that reader and gives a refusal its operation when none is
 * set.
 */
#include "kelvo_core/diagnostics/request.hpp"

#include <utility>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/outside_path.hpp"

namespace kelvo_core::diagnostics {

namespace {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

kelvo_base::Result<DiagnosticsRequest> read_request(std::string_view bytes) {
  auto object = kelvo_base::legacy_json::load_object(bytes);
  if (!object) return kelvo_base::fail(KelvoError::invalid("Invalid diagnostics request: " + object.error()));
  const JsonValue* format = object->find("format");
  if (!format || !format->as_string() || *format->as_string() != kRequestFormat)
    return kelvo_base::fail(KelvoError::invalid("Diagnostics request format must be " + std::string(kRequestFormat)));
  // The inventory reads the same object under its own format, without the bundle.
  JsonObject copy = *object;
  copy.insert_or_assign("format", JsonValue("ostrelin_kelvo_inventory_v1"));
  copy.erase("bundle");
  DiagnosticsRequest parsed;
  // A null bundle counts as not given, while an empty string or a value that is not a string is
  // refused.
  if (const JsonValue* bundle = object->find("bundle"); bundle && !bundle->is_null()) {
    const std::string* text = bundle->as_string();
    if (!text || text->empty()) return kelvo_base::fail(KelvoError::invalid("bundle must be a path"));
    parsed.bundle_path = KELVO_TRY(kelvo_base::outside_path::to_path("bundle", *text));
    parsed.bundle = *text;
  }
  parsed.inventory = KELVO_TRY(inventory::InventoryRequest::parse(copy));
  return parsed;
}

}  // namespace

kelvo_base::Result<DiagnosticsRequest> parse_request(std::string_view bytes) {
  auto parsed = read_request(bytes);
  if (!parsed && !parsed.error().operation) parsed.error().operation = kelvo_base::ErrorOperation::RequestValidation;
  return parsed;
}

}  // namespace kelvo_core::diagnostics
