/*
 * Fills only the empty fields of an error taken by value and hands it back, so nested callers can
 * each apply their context and the first to set a field wins.
 */
#include "kelvo_core/install/step_context.hpp"

#include <utility>

namespace kelvo_core::install {

kelvo_base::KelvoError with_step_context(kelvo_base::KelvoError error, const StepContext& context) {
  if (!error.stage && context.stage) error.stage = *context.stage;
  if (!error.operation && context.operation) error.operation = *context.operation;
  if (context.step_failed && !error.reason && error.kind == kelvo_base::ErrorKind::PreparationFailed)
    error.reason = kelvo_base::ErrorReason::StepFailed;
  return error;
}

}  // namespace kelvo_core::install
