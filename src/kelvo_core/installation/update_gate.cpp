/*
 * Keeps ordinary changes and updates of one installation apart with a lock file and a journal file
 * found from its root. An ordinary change calls enter, which lets a delegated engine run through,
 * refuses while an update runs or has left its journal, and otherwise returns a Gate holding the
 * lock shared. An update calls take_for_update, which takes the same lock exclusively and does not
 * look at the journal. Nothing is remembered between calls: each answer comes from the files, the
 * lock and the environment at that moment.
 */
#include "kelvo_core/installation/update_gate.hpp"

#include <system_error>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_core/installation/path_text.hpp"

namespace kelvo_core::update_gate {

namespace fs = std::filesystem;
using installation_detail::display;
using installation_detail::with_default_operation;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using kelvo_base::fail;

namespace {

// Both ways of taking the gate call this before they lock. The operation is optional because
// take_for_update passes none, in which case the error is returned without one being set here.
Result<void> create_gate_folder(const fs::path& root, std::optional<ErrorOperation> operation) {
  const fs::path folder = gate_path(root).parent_path();
  auto made = installation_detail::create_own_folder(root, folder);
  if (!made) {
    KelvoError e = KelvoError::io("Cannot create " + display(folder), std::move(made).error());
    if (operation) e.operation = *operation;
    return fail(std::move(e));
  }
  return {};
}

}  // namespace

fs::path gate_path(const fs::path& root) {
  return layout::state_folder(root) / ".kelvo-activation" / "update-gate.lock";
}

fs::path update_directory(const fs::path& root) { return root / ".kelvo-update"; }

fs::path journal_path(const fs::path& root) { return update_directory(root) / "journal.json"; }

// Only the journal's existence counts, so an empty or damaged journal still blocks ordinary
// changes.
bool pending(const fs::path& root) {
  std::error_code ec;
  fs::file_status st = fs::status(journal_path(root), ec);
  return !ec && fs::exists(st);
}

bool held(const fs::path& root) { return lock::is_held_exclusively(gate_path(root)); }

bool delegated(const fs::path& root) { return delegated(root, kelvo_base::os::EnvLookup::process()); }

// Whatever does not match gives false, which sends the caller through the ordinary refusals in
// enter. With the variable set to "a1", a journal of {"id": "a1", "state": "validating"} passes,
// while another id, another state or a journal that cannot be loaded does not.
bool delegated(const fs::path& root, const kelvo_base::os::EnvLookup& env) {
  const auto id = env("OSTRELIN_KELVO_UPDATE_JOURNAL");
  if (!id || id->empty()) return false;
  auto journal = kelvo_base::fsutil::load_json_object(journal_path(root), kUpdateDocumentLimit);
  if (!journal) return false;
  const kelvo_base::JsonValue* journal_id = journal->find("id");
  if (!journal_id || !journal_id->is_string() || *journal_id->as_string() != *id) return false;
  const kelvo_base::JsonValue* state = journal->find("state");
  if (!state || !state->is_string()) return false;
  return *state->as_string() == "rebinding" || *state->as_string() == "validating";
}

Result<Gate> enter(const fs::path& root, ErrorOperation operation) {
  return enter(root, operation, kelvo_base::os::EnvLookup::process());
}

Result<Gate> enter(const fs::path& root, ErrorOperation operation, const kelvo_base::os::EnvLookup& env) {
  // The update's own engine run passes the gate that the update itself holds.
  if (delegated(root, env)) return Gate();
  const fs::path gate = gate_path(root);
  // The lock is looked at before the journal because a running update can have both; the caller is
  // then told to wait rather than to recover.
  if (held(root)) return fail(in_progress(gate, operation));
  if (pending(root)) return fail(interrupted(journal_path(root), operation));
  KELVO_TRY(create_gate_folder(root, operation));
  auto shared = lock::acquire_shared(gate);
  if (!shared) {
    // An update can take the lock after the look above, so a busy lock gets the same answer as a
    // held one.
    if (shared.error().kind == ErrorKind::Busy) return fail(in_progress(gate, operation));
    return fail(with_default_operation(std::move(shared).error(), operation));
  }
  // A journal written between the first look and the lock belongs to an update that got in
  // first; the lock is released on the way out.
  if (pending(root)) return fail(interrupted(journal_path(root), operation));
  return Gate(std::move(*shared));
}

Result<lock::KernelLock> take_for_update(const fs::path& root) {
  const fs::path gate = gate_path(root);
  KELVO_TRY(create_gate_folder(root, std::nullopt));
  auto exclusive = lock::acquire(gate);
  if (!exclusive) {
    // Busy here also covers ordinary operations that hold the gate shared, so the message asks to
    // close the other operation instead of reporting an update.
    if (exclusive.error().kind == ErrorKind::Busy) {
      return fail(KelvoError::make(ErrorKind::Busy,
                                   "Another Kelvo operation is changing this installation; close it, then update again")
                      .with_path(gate)
                      .with_operation(ErrorOperation::Update)
                      .with_reason(ErrorReason::KelvoRunning));
    }
    return fail(with_default_operation(std::move(exclusive).error(), ErrorOperation::Update));
  }
  return std::move(*exclusive);
}

KelvoError in_progress(const fs::path& path, ErrorOperation operation) {
  return KelvoError::make(ErrorKind::Busy, "An update is in progress; wait until it finishes and Kelvo opens again")
      .with_path(path)
      .with_operation(operation)
      .with_reason(ErrorReason::UpdateInProgress);
}

KelvoError interrupted(const fs::path& path, ErrorOperation operation) {
  return KelvoError::make(ErrorKind::RecoveryRequired,
                          "An update was interrupted; open Kelvo to finish or undo it before changing this installation")
      .with_path(path)
      .with_operation(operation)
      .with_reason(ErrorReason::InterruptedUpdate);
}

}  // namespace kelvo_core::update_gate
