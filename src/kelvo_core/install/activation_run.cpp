#include "kelvo_core/install/activation_run.hpp"

namespace kelvo_core::install {

kelvo_base::Result<ActivationRunResult> run_activation(const ActivationRunInputs&) {
  return std::unexpected(kelvo_base::KelvoError::invalid("This build cannot run an activation"));
}

}  // namespace kelvo_core::install
