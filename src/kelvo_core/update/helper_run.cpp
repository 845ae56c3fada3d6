/*
 * Drives one run of the helper and turns its end into an exit code. With a proposal, run loads and
 * checks it, prints the ready word, waits for the parent process, hands the proposal to run_update
 * and maps the outcome; without one, recover_only finds the installation from the helper's own
 * location and recovers it. Both paths can end in relaunch_kelvo, which adds to the result
 * document on disk if the start fails, so that document has to be settled before the relaunch.
 * Standard output carries the ready word, standard error the status lines.
 */
#include "kelvo_core/update/helper_run.hpp"

#include <string>
#include <utility>
#include <variant>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/console.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/os_error.hpp"
#include "kelvo_base/os/process.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/helper_engine.hpp"
#include "kelvo_core/update/helper_proposal.hpp"
#include "kelvo_core/update/helper_transaction.hpp"
#include "kelvo_core/update/recovery.hpp"
#include "kelvo_core/update/update_helper.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_core/update/update_result.hpp"

namespace kelvo_core::update_helper {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace uj = kelvo_core::update_journal;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

namespace {

// The longest the tool may go without using processor time before the helper stops waiting
// for it to close.
constexpr std::uint64_t kParentWaitSeconds = 120;

void helper_status_line(std::string_view text) {
  (void)os::write_std(os::StdStream::Err, std::string(kStatusPrefix) + std::string(text) + "\n");
}

std::string helper_result_status(const JsonValue& result) {
  const JsonValue* status = result.is_object() ? result.as_object()->find("status") : nullptr;
  return status != nullptr && status->is_string() ? *status->as_string() : std::string("unknown");
}

int recover_only() {
  auto self = os::executable_path();
  // The helper must sit one folder below the root: "C:/Kelvo/bin/helper.exe" gives "C:/Kelvo". For
  // "C:/helper.exe" the parent of "C:/" is "C:/" itself, which the last comparison catches.
  if (!self || !self->has_parent_path() || !self->parent_path().has_parent_path() ||
      self->parent_path().parent_path() == self->parent_path())
    return kExitInvalid;
  const fs::path root = self->parent_path().parent_path();
  // Stays as it is when recover succeeds with an empty result, so a run that had nothing to
  // recover ends with kExitUpdated.
  int code = kExitUpdated;
  auto recovered = uj::recover(root, std::nullopt);
  if (!recovered) {
    helper_status_line(recovered.error().message);
    code = kExitRecoveryRequired;
  } else if (*recovered) {
    code = helper_result_status(**recovered) == uj::kStatusUpdated ? kExitUpdated : kExitRolledBack;
  }
  const fs::path front_end = root / os::path_from_utf8(front_end_name());
  // Reached after a failed recovery too, but the start needs a regular file there, links followed.
  if (auto status = os::status_follow(front_end); status && status->type == os::FileType::Regular) {
    HelperProgram program{front_end, {"--update-result", os::path_to_utf8(uj::result_path(root))}};
    relaunch_kelvo(root, program);
  }
  return code;
}

}  // namespace

namespace platform {

kelvo_base::Status wait_for_parent(const std::optional<ParentHandle>& parent, std::uint64_t seconds,
                                   std::uint32_t nanoseconds) {
  if (!parent) return {};
  // 120 seconds become 120000 ms. Above 4294967 seconds the product would pass 32 bits, so the
  // maximum is taken; at exactly 4294967 seconds the nanoseconds can still push the sum over,
  // which the next line clamps.
  const std::uint64_t total = seconds > 4294967295ULL / 1000 ? 4294967295ULL : seconds * 1000 + nanoseconds / 1000000;
  const std::uint32_t timeout_ms = total > 4294967295ULL ? 4294967295U : static_cast<std::uint32_t>(total);
  auto waited = os::wait_for_inherited_process(parent->handle, parent->pid, timeout_ms);
  if (!waited)
    return kelvo_base::fail(KelvoError::io("Cannot wait for Kelvo to close", waited.error()));
  switch (*waited) {
    case os::InheritedWait::Ended: return {};
    case os::InheritedWait::OtherProcess:
      return kelvo_base::fail(KelvoError::make(ErrorKind::InvalidInput, std::string(kNotStartedByKelvo)));
    case os::InheritedWait::TimedOut: break;
  }
  return kelvo_base::fail(
      KelvoError::make(ErrorKind::Busy, std::string(kKelvoDidNotClose)).with_operation(ErrorOperation::Update));
}

}  // namespace platform

void relaunch_kelvo(const fs::path& root, const update::Program& program) {
  os::ChildSpec spec;
  spec.args.push_back(program.program.native());
  for (const auto& a : program.arguments) spec.args.push_back(os::os_string_from_utf8(a));
  os::EnvironmentPairs env = environment_without_update_variables();
  spec.env = std::move(env);
  spec.cwd = root;
  spec.stdin_null = true;
  spec.detached = true;
  auto null_out = os::null_device_for_output();
  if (null_out) {
    spec.stdout_mode = os::ChildOutput::File;
    // null_out is borrowed by pointer for both streams, so it must stay alive until the last spawn
    // below.
    spec.stdout_file = &*null_out;
    spec.stderr_mode = os::ChildOutput::File;
    spec.stderr_file = &*null_out;
  }
  constexpr std::uint32_t kBreakawayFromJob = 0x01000000;
  spec.creation_flags = kBreakawayFromJob | os::kCreateNoWindow;
  auto started = os::Child::spawn(spec);
  if (!started) {
    // A job that forbids breaking away refuses the start; without it the front end still runs.
    spec.creation_flags = os::kCreateNoWindow;
    // The second try follows any failed start, not just a job's refusal; a missing program simply
    // fails twice, and the second error is the one recorded.
    started = os::Child::spawn(spec);
  }
  if (started) {
    started->forget();
    return;
  }
  // Only the one field is added, so the update's own status survives; without a readable result
  // document the failed start leaves no note.
  auto result = kelvo_base::fsutil::load_json_object(uj::result_path(root), update_gate::kUpdateDocumentLimit);
  if (!result) return;
  result->insert_or_assign("relaunch_error",
                           JsonValue(os::path_to_utf8(program.program) + ": " + started.error().text));
  (void)update::write_result(root, JsonValue(std::move(*result)));
}

int run(const HelperArgs& args) {
  if (!args.proposal) return recover_only();

  auto loaded = kelvo_base::fsutil::load_json_object(*args.proposal, update_gate::kUpdateDocumentLimit);
  if (!loaded) {
    helper_status_line(loaded.error().message);
    return kExitInvalid;
  }
  const JsonObject& proposal = *loaded;
  if (auto checked = check_proposal(proposal); !checked) {
    helper_status_line(checked.error().message);
    return kExitInvalid;
  }
  (void)os::write_std(os::StdStream::Out, std::string(update::kReadyWord) + *proposal.find("id")->as_string() + "\n");

  const fs::path root = os::path_from_utf8(*proposal.find("activation")->as_string());
  const auto relaunch = parse_program(proposal.find("relaunch"));

  JsonValue result;
  // Also the code for a wait that fails, since that branch sets only the result.
  int code = kExitRefused;
  if (auto waited = platform::wait_for_parent(args.parent, kParentWaitSeconds, 0); !waited) {
    // The tool still runs: nothing may be written, it may be writing itself.
    result = refused_result(proposal, waited.error());
  } else {
    UpdateOutcome outcome = run_update(proposal);
    if (auto* completed = std::get_if<UpdateOutcome::Completed>(&outcome.value)) {
      result = std::move(completed->result);
      const std::string status = helper_result_status(result);
      // A rolled back update exits with 3, and a completed result with any status other than these
      // two counts as refused with 4.
      code = status == uj::kStatusUpdated ? kExitUpdated : status == uj::kStatusRolledBack ? kExitRolledBack : kExitRefused;
    } else if (auto* failed = std::get_if<UpdateOutcome::Failed>(&outcome.value)) {
      // A result document already on disk is preferred; the fallback built below only feeds the
      // status line and is not written. The exit code is kExitRecoveryRequired either way.
      if (auto written = kelvo_base::fsutil::load_json_object(uj::result_path(root), update_gate::kUpdateDocumentLimit)) {
        result = JsonValue(std::move(*written));
      } else {
        JsonObject o;
        o.append_new("format", JsonValue(uj::kResultFormat));
        o.append_new("id", *proposal.find("id"));
        o.append_new("status", JsonValue(uj::kStatusRecoveryRequired));
        o.append_new("error", JsonValue(failed->error.message));
        result = JsonValue(std::move(o));
      }
      code = kExitRecoveryRequired;
    } else {
      // No file was swapped, so the refusal is written as the result and the staged package is
      // dropped, while the staging folder around it is kept.
      const auto& refused = std::get<UpdateOutcome::Refused>(outcome.value);
      result = refused_result(proposal, refused.error);
      (void)update::write_result(root, result);
      // The proposal's staging folder was checked to be this installation's own.
      if (const JsonValue* staging = proposal.find("staging"); staging != nullptr && staging->is_string())
        (void)os::remove_tree(os::path_from_utf8(*staging->as_string()) / os::path_from_utf8(update::kStagedPackageFolder));
      code = kExitRefused;
    }
  }
  helper_status_line(helper_result_status(result));
  // run_update has returned by now, so its gate and locks are gone before the front end starts. A
  // failed start does not change the exit code.
  if (relaunch) relaunch_kelvo(root, *relaunch);
  return code;
}

}  // namespace kelvo_core::update_helper
