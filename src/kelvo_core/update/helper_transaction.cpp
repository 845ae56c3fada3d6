/*
 * Carries out one update in phases around a journal. run_update takes the gate, then the locks,
 * runs the preflight and creates the journal; up to there a failure is a refusal. From then on
 * transaction_steps works from the journal rather than the proposal, and its first failing step
 * returns an error that run_update answers with a rollback. Reaching the committed state ends that
 * possibility: a later error concerns clean-up alone. The quiescence passes by reference between
 * the two, because the steps release it midway while an early failure leaves it held.
 */
#include "kelvo_core/update/helper_transaction.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/jobs/explain.hpp"
#include "kelvo_core/update/commit.hpp"
#include "kelvo_core/update/helper_engine.hpp"
#include "kelvo_core/update/helper_preflight.hpp"
#include "kelvo_core/update/rollback.hpp"
#include "kelvo_core/update/swap_steps.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_core/update/update_result.hpp"

namespace kelvo_core::update_helper {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace uj = kelvo_core::update_journal;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(250);

// Calls `take` until it succeeds, fails other than busy, or `limit` has passed since the start.
template <class Take>
auto take_with_retries(Take take, std::chrono::steady_clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto taken = take();
    // The limit is tested after the attempt, so a limit of zero still tries once, and a pause
    // begun just before the limit carries the wait past it.
    if (taken || taken.error().kind != ErrorKind::Busy || std::chrono::steady_clock::now() - start >= limit)
      return taken;
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::optional<std::string> journal_optional_text(const uj::Journal& journal, std::string_view key) {
  const JsonValue* v = journal.document().find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

// Phase B: from the journal to the committed state. The quiescence is released once the
// activation is backed up, before the first engine run.
kelvo_base::Status transaction_steps(uj::Journal& journal, std::optional<session::Quiescence>& quiet) {
  const fs::path root = os::path_from_utf8(journal.text("activation"));
  // Pairs with keep_root_runtime below, which is reached only once the rebind run's answer has
  // been accepted.
  KELVO_TRY(uj::move_root_runtime_aside(journal));
  KELVO_TRY(uj::replace_files(journal));
  // Recorded only after replace_files has succeeded, so this state in the journal means the
  // replacement finished.
  KELVO_TRY(journal.advance(uj::kStateReplaced));
  kelvo_base::kill_point::reach("helper.replaced");
  const auto targets = KELVO_TRY(uj::activation_targets(root, os::path_from_utf8(journal.text("data_root"))));
  KELVO_TRY(uj::back_up_activation(journal, targets));
  // The gate, a local of run_update, stays held through both engine runs; only the locks are let
  // go.
  quiet.reset();
  kelvo_base::kill_point::reach("helper.rebinding");

  const auto rebind = parse_program(journal.document().find("rebind"));
  if (!rebind)
    return fail(KelvoError::make(ErrorKind::InvalidInput, std::string(kNoRebind)).with_operation(ErrorOperation::Update));
  const JsonValue bound = KELVO_TRY(run_engine(*rebind, journal.id(), kRebindLabel));
  const JsonObject& answer = *bound.as_object();
  const JsonValue* status = answer.find("status");
  const std::string status_text = status != nullptr && status->is_string() ? *status->as_string() : std::string();
  // Tested ahead of the general check so that an unconfirmed downgrade gets its own message
  // instead of engine_failure's.
  if (status_text == "confirmation_required")
    return fail(KelvoError::make(ErrorKind::PreparationFailed, std::string(kDowngradeUnconfirmed))
                    .with_operation(ErrorOperation::Update));
  // "unchanged" is accepted like "updated". A missing or non-string status was read as empty text
  // and fails here.
  if (status == nullptr || !status->is_string() || (status_text != "updated" && status_text != "unchanged"))
    return fail(engine_failure(kRebindLabel, bound));
  KELVO_TRY(uj::keep_root_runtime(journal));
  const JsonValue* config = answer.find("config_changes");
  // Set before the state advances, so the journal has this field from the validating state on, as
  // an empty array if the answer had none.
  journal.set("config_changes", config != nullptr ? *config : JsonValue(JsonArray{}));

  KELVO_TRY(journal.advance(uj::kStateValidating));
  kelvo_base::kill_point::reach("helper.validating");
  KELVO_TRY(uj::validate_tuple(journal, true));
  const auto validate = parse_program(journal.document().find("validate"));
  if (!validate)
    return fail(
        KelvoError::make(ErrorKind::InvalidInput, std::string(kNoValidate)).with_operation(ErrorOperation::Update));
  const JsonValue checked = KELVO_TRY(run_engine(*validate, journal.id(), kValidateLabel));
  // The installation state document names its state "status"; an answer that has no such text
  // but a "state" text is judged by that.
  const JsonValue* state = checked.as_object()->find("status");
  if (state == nullptr || !state->is_string()) state = checked.as_object()->find("state");
  const std::string after = state != nullptr && state->is_string() ? *state->as_string() : std::string();
  const std::string before = journal.text("installed_state");
  const auto reason = journal_optional_text(journal, "installed_reason");
  // The view points into reason, which must outlive both calls below. An absent reason stays
  // nullopt and is not confused with an empty one.
  const std::optional<std::string_view> reason_view = reason ? std::optional<std::string_view>(*reason) : std::nullopt;
  // The new state is judged against the state and reason recorded before the update, not against
  // one fixed value.
  if (!accepted_after_update(before, reason_view, after))
    return fail(KelvoError::make(ErrorKind::PreparationFailed,
                                 "The updated installation is " + after + ", not " +
                                     expected_after_update(before, reason_view) + "; the previous version was restored")
                    .with_operation(ErrorOperation::Update));
  // The last step that can fail: an error here still rolls back, while after it the update stands.
  KELVO_TRY(journal.advance(uj::kStateCommitted));
  kelvo_base::kill_point::reach("helper.committed");
  return {};
}

}  // namespace

UpdateOutcome run_update(const JsonObject& proposal, const BusyWaits& waits) {
  const JsonValue* activation = proposal.find("activation");
  // A missing or non-text activation becomes an empty path here, so callers pass the proposal
  // through check_proposal first.
  const fs::path root =
      os::path_from_utf8(activation != nullptr && activation->is_string() ? *activation->as_string() : std::string());

  // Phase A: nothing changes until the journal exists. The gate is declared first so that it
  // is released last.
  auto gate = take_with_retries([&] { return update_gate::take_for_update(root); }, waits.gate);
  if (!gate) return {UpdateOutcome::Refused{std::move(gate.error())}};
  // Asked with the gate already held, so that another update taking the same gate cannot add a
  // journal between this test and the creation below.
  if (update_gate::pending(root))
    return {UpdateOutcome::Refused{KelvoError::make(ErrorKind::RecoveryRequired, std::string(kInterruptedUpdate))
                                       .with_path(update_gate::journal_path(root))
                                       .with_operation(ErrorOperation::Update)
                                       .with_reason(ErrorReason::InterruptedUpdate)}};
  auto quiesced =
      take_with_retries([&] { return session::quiesce_locks(root, ErrorOperation::Update); }, waits.locks);
  if (!quiesced) return {UpdateOutcome::Refused{std::move(quiesced.error())}};
  // Optional so that transaction_steps can release it early; if a step fails before that, the
  // value is still here for the rollback.
  std::optional<session::Quiescence> quiet(std::move(*quiesced));

  auto document = preflight(proposal, root);
  if (!document) return {UpdateOutcome::Refused{std::move(document.error())}};
  auto created = uj::Journal::create(root, std::move(*document));
  if (!created) return {UpdateOutcome::Refused{std::move(created.error())}};
  uj::Journal journal = std::move(*created);
  kelvo_base::kill_point::reach("helper.journal-created");

  const kelvo_base::Status steps = transaction_steps(journal, quiet);
  if (steps) {
    // Phase C: committed. A failed clean-up leaves the update committed; a recovery finishes it.
    quiet.reset();
    auto finished = uj::finish(journal);
    if (finished) return {UpdateOutcome::Completed{std::move(*finished)}};
    // Still Completed with the updated status, so run exits with kExitUpdated and cleanup_pending
    // carries the reason.
    JsonValue result = uj::result_value(journal, uj::kStatusUpdated, std::nullopt);
    result.as_object()->insert_or_assign("cleanup_pending", JsonValue(finished.error().message));
    (void)update::write_result(root, result);
    return {UpdateOutcome::Completed{std::move(result)}};
  }

  // Phase D: undo from the journal. The locks, still held when the failure came before the
  // backups, stay held through the rollback.
  const KelvoError& error = steps.error();
  // The helper's own journal, written from the proposal it checked: its data root is the
  // proposal's.
  auto rolled = uj::rollback(journal, error.message, os::path_from_utf8(journal.text("data_root")));
  quiet.reset();
  // No result is written here; run looks for one on disk and otherwise builds its own.
  if (!rolled) return {UpdateOutcome::Failed{std::move(rolled.error())}};
  JsonValue result = std::move(*rolled);
  // Explains the step that failed, not the rollback, which succeeded.
  if (result.is_object()) result.as_object()->insert_or_assign("explanation", explain::explain(error).to_value());
  (void)update::write_result(root, result);
  return {UpdateOutcome::Completed{std::move(result)}};
}

}  // namespace kelvo_core::update_helper
