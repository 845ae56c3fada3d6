#pragma once
// The inspection of an installation whose folders may not answer: a data folder on a drive or
// network share that stopped responding leaves any question to it waiting in the kernel.
#include <chrono>

#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/state.hpp"

namespace kelvo_core::state {

// How long the status command waits for the data folder to answer: long enough for a drive
// that has to spin up or a network share that has to reconnect.
inline constexpr std::chrono::seconds kDataFolderAnswerBound{10};

// state::inspect, once the installation's folders have answered: the package root and the
// data root are resolved, and the data root listed, on a thread of their own
// (kelvo_base::bounded_call). When that has not returned within `bound`, the state is the
// failure that names the folder that does not answer and what to do; the question is left
// waiting on its thread.
InstallationState inspect_answering(const repair::RepairRequest& request, std::chrono::milliseconds bound);

}  // namespace kelvo_core::state
