/*
 * Builds the result of an update that was turned down before the swap, from the proposal and the
 * error alone, since no journal exists to take it from.
 */
#include "kelvo_core/update/update_helper.hpp"

#include <string>
#include <string_view>

#include "kelvo_core/jobs/explain.hpp"
#include "kelvo_core/update/update_journal.hpp"

namespace kelvo_core::update_helper {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

kelvo_base::JsonValue refused_result(const JsonObject& proposal, const kelvo_base::KelvoError& error) {
  JsonObject o;
  o.append_new("format", JsonValue(update_journal::kResultFormat));
  for (std::string_view key : {"id", "status", "previous_version", "version", "hud_layout", "authenticity"}) {
    // The status is written in its turn among the copied keys, which keeps the member order of
    // result_value; a "status" in the proposal is ignored.
    if (key == "status") {
      o.append_new("status", JsonValue(update_journal::kStatusRefused));
      continue;
    }
    const JsonValue* v = proposal.find(key);
    o.append_new(std::string(key), v ? *v : JsonValue(nullptr));
  }
  o.append_new("error", JsonValue(error.message));
  o.append_new("explanation", explain::explain(error).to_value());
  return JsonValue(std::move(o));
}

}  // namespace kelvo_core::update_helper
