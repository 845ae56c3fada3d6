/*
 * Supplies the Explainer that state code calls, forwarding errors and text to the job layer; an
 * explanation that is not a JSON object becomes an empty object.
 */
#include "kelvo_core/installation/state.hpp"
#include "kelvo_core/jobs/explain.hpp"
#include "kelvo_core/jobs/redact.hpp"

namespace kelvo_core::state {

Explainer standard_explainer() {
  Explainer x;
  x.explain = [](const KelvoError& error) {
    JsonValue document = explain::explain(error).to_value();
    const JsonObject* object = document.as_object();
    return object ? *object : JsonObject();
  };
  x.redact = [](std::string_view text) { return redact::redact(text); };
  return x;
}

}  // namespace kelvo_core::state
