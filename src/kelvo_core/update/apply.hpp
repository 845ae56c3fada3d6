#pragma once
// The apply driver: plan, stage and hand the update over to the update helper. The update job
// and the command line's update subcommand both run it.
#include <chrono>
#include <functional>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/update/plan.hpp"

namespace kelvo_core::update {

// (stage, message): "preflight", "verify", "activate".
using UpdateProgress = std::function<void(std::string_view stage, std::string_view message)>;

struct ApplyOptions {
  // Test seams: how long the helper has to acknowledge, and a free-space figure in place of
  // the measured one.
  std::chrono::milliseconds acknowledgement_timeout{60000};
  std::optional<std::optional<std::uint64_t>> free_space;
};

// Both refuse at once, before anything is read or staged, on a host other than Windows: an
// update installs a Windows release and hands over to the Windows update helper, which such
// a host cannot run.

// The hand-off's result with "authenticity" and "previous_version" added, or the status answer
// of planning (nothing staged then).
kelvo_base::Result<kelvo_base::JsonObject> update(const UpdateRequest& request, const UpdateProgress& progress,
                                                  const kelvo_base::CancelToken& cancel,
                                                  const ApplyOptions& options = {});

// The plan job's result: the summary of a plan, or the status answer.
kelvo_base::Result<kelvo_base::JsonObject> plan_only(const UpdateRequest& request);

}  // namespace kelvo_core::update
