/*
 * Drives an update from the request to the hand-off: check the host, settle the trust, plan, stage
 * the files, then pass control to the staged helper. The first failing step ends the run with its
 * error. Planning may give an answer instead of a plan, and that answer is then the whole result.
 * plan_only() takes the same path but stops after planning.
 */
#include "kelvo_core/update/apply.hpp"

#include <utility>

#include "kelvo_base/os/files.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/update/handoff.hpp"
#include "kelvo_core/update/staging.hpp"

namespace kelvo_core::update {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;

namespace {

kelvo_base::Status windows_host_only() {
  if (layout::current_host() == layout::HostPlatform::Windows) return {};
  return kelvo_base::fail(
      kelvo_base::KelvoError::make(kelvo_base::ErrorKind::IncompatibleTarget,
                                   "Updates are for the Windows release only; on this system, extract the new "
                                   "package into a new folder and use it in place of this one")
          .with_subject(kelvo_base::Subject::Package)
          .with_operation(kelvo_base::ErrorOperation::Update));
}

}  // namespace

Result<JsonObject> update(const UpdateRequest& request, const UpdateProgress& progress,
                          const kelvo_base::CancelToken& cancel, const ApplyOptions& options) {
  KELVO_TRY(windows_host_only());
  progress("preflight", "Checking the update package...");
  // The trust is settled before planning, so a failure there ends the update before the package is
  // planned.
  PlanOptions plan_options{KELVO_TRY(release_signature::Trust::publisher(request.allow_unsigned)), options.free_space};
  PlanOutcome outcome = KELVO_TRY(plan(request, plan_options));
  if (const JsonObject* answer = outcome.answer()) return *answer;
  // `accepted` refers into `outcome`, which must therefore live until the last use below. Reading
  // ready() relies on the answer having been ruled out just before.
  Plan& accepted = *outcome.ready();

  progress("verify", "Verifying the new files...");
  const Commands commands = Commands::for_plan(accepted);
  const Staged staged = KELVO_TRY(stage(accepted, commands, cancel));

  progress("activate", "Handing over to the updater...");
  Program helper;
  // The helper is run from the staging folder, so stage() must have succeeded first.
  helper.program = staged.folder / kelvo_base::os::path_from_utf8(kStagedHelperName);
  JsonObject result = KELVO_TRY(hand_off(staged, helper, options.acknowledgement_timeout));
  result.insert_or_assign("authenticity", JsonValue(accepted.authenticity.to_value()));
  const auto previous = accepted.installed_manifest.version();
  // An installed manifest without a version gives an explicit null, so the key is present either
  // way.
  result.insert_or_assign("previous_version", previous ? JsonValue(*previous) : JsonValue(nullptr));
  return result;
}

Result<JsonObject> plan_only(const UpdateRequest& request) {
  KELVO_TRY(windows_host_only());
  PlanOptions options{KELVO_TRY(release_signature::Trust::publisher(request.allow_unsigned)), std::nullopt};
  PlanOutcome outcome = KELVO_TRY(plan(request, options));
  if (const JsonObject* answer = outcome.answer()) return *answer;
  return outcome.ready()->summary();
}

}  // namespace kelvo_core::update
