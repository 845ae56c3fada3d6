#pragma once
// The context a step of the install road adds to an error that leaves it: its stage word, its
// operation and, for a preparation failure that names no reason, the reason "step_failed".
// Only what the error lacks is added: a stage, operation or reason that the error already
// carries comes from closer to the fault and is kept, and the kind is never changed.
#include <optional>
#include <string_view>
#include <utility>

#include "kelvo_base/error.hpp"

namespace kelvo_core::install {

struct StepContext {
  std::optional<std::string_view> stage;  // a constant text
  std::optional<kelvo_base::ErrorOperation> operation;
  bool step_failed = false;  // a PreparationFailed error without a reason gets "step_failed"
};

kelvo_base::KelvoError with_step_context(kelvo_base::KelvoError error, const StepContext& context);

// The common case: only the operation, filled in when the error has none.
inline kelvo_base::KelvoError with_step_context(kelvo_base::KelvoError error, kelvo_base::ErrorOperation operation) {
  return with_step_context(std::move(error), StepContext{std::nullopt, operation, false});
}

}  // namespace kelvo_core::install
