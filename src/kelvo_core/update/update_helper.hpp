#pragma once
// What the update helper (ostrelin-update-helper) does besides the journaled swap itself.
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::update_helper {

// The result of an update the helper refused before changing anything: "format", the
// proposal's "id" as it is (null when absent), "status" "refused", the proposal's
// "previous_version", "version", "hud_layout" and "authenticity" copied whole (null when
// absent), "error" (the refusal's message) and "explanation" (the refusal explained).
kelvo_base::JsonValue refused_result(const kelvo_base::JsonObject& proposal, const kelvo_base::KelvoError& error);

}  // namespace kelvo_core::update_helper
