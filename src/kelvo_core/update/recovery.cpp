/*
 * Brings an installation out of an interrupted update and clears leftover staging folders. recover
 * takes the update gate, checks that the journal belongs to this installation, then finishes a
 * committed update or rolls back any other. recover_installation runs it first and cleanup_stale
 * only after it succeeds; run_update_recover reports the outcome as an event.
 */
#include "kelvo_core/update/recovery.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/update/commit.hpp"
#include "kelvo_core/update/rollback.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::update_journal {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::fail;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

Result<std::optional<JsonValue>> recover(const fs::path& root, const std::optional<fs::path>& data_root) {
  if (!KELVO_TRY(Journal::load(root))) return std::optional<JsonValue>();

  auto gate = update_gate::take_for_update(root);
  if (!gate)
    return fail(KelvoError::make(ErrorKind::Busy, std::string(kRecoveryBusy))
                    .with_path(update_gate::gate_path(root))
                    .with_operation(ErrorOperation::Update)
                    .with_reason(ErrorReason::UpdateInProgress));

  // Loaded again because another process may have settled or changed the journal between the first
  // look and taking the gate. Only this second copy is acted on.
  auto loaded = KELVO_TRY(Journal::load(root));
  if (!loaded) return std::optional<JsonValue>();
  Journal& journal = *loaded;

  const auto named = kelvo_prepare::paths::resolve(kelvo_base::os::path_from_utf8(journal.text("activation")));
  const auto given = kelvo_prepare::paths::resolve(root);
  // An empty path is refused on its own, whatever resolving it produced. Rolling back with a
  // journal written for another location would act on the wrong folder.
  if (journal.text("activation").empty() || !named || !given || !kelvo_catalog::paths::same_path(*named, *given))
    return fail(journal_error(std::string(kJournalMoved)));

  // The bounds are this tool's own: the activation root and the data root it resolved.
  const fs::path data = data_root ? *data_root : layout::HostLayout{*given, *given, false}.data();
  // Stands before both outcomes, because finish and rollback each work from what the journal
  // names.
  KELVO_TRY(check_bounds(journal, *given, data));

  // A committed update already has its new files in place, so it is completed, not undone, and the
  // session locks are not taken.
  if (journal.state() == kStateCommitted) return std::optional<JsonValue>(KELVO_TRY(finish(journal)));

  KELVO_TRY(settle_inner_activation(journal, data));
  // The value is not read again, but it must stay alive until rollback returns: destroying it
  // earlier would give up the locks while files are being restored.
  const session::Quiescence quiet = KELVO_TRY(session::quiesce_locks(root, ErrorOperation::Update));
  return std::optional<JsonValue>(KELVO_TRY(rollback(journal, kInterruptedReason, data)));
}

}  // namespace kelvo_core::update_journal

namespace kelvo_core::update {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;

void cleanup_stale(const fs::path& root) {
  std::optional<fs::path> kept;
  if (auto journal = update_journal::Journal::load(root); journal && *journal) {
    const JsonValue* staging = (*journal)->document().find("staging");
    // A journal without a text names no folder: nothing is kept.
    kept = os::path_from_utf8(staging && staging->is_string() ? *staging->as_string() : std::string());
    // A final separator adds an empty last component; the folder is the same without it.
    while (kept->has_relative_path() && kept->filename().empty()) kept = kept->parent_path();
  }
  std::error_code ec;
  fs::directory_iterator listing(root, ec);
  if (ec) return;
  // Advancing through the error code keeps a failing listing from throwing; the loop then stops
  // and leaves the remaining entries.
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const std::string name = os::path_to_utf8(entry.filename());
    // The same text as kStagingPrefix; if the two drift apart, old staging folders are no longer
    // found.
    if (!name.starts_with(".update-")) continue;
    auto status = os::status_follow(entry);
    if (!status || status->type != os::FileType::Directory) continue;
    // With a journal naming "D:/Game/.update-1a/", the separator is stripped above, so the entry
    // ".update-1a" under that root matches and is kept.
    if (kept && !kept->empty() && kelvo_catalog::paths::same_path(root / entry.filename(), *kept)) continue;
    // A link is removed as itself: whatever it leads to is not this installation's.
    (void)os::remove_tree(entry);
  }
}

Result<JsonValue> recover_installation(const fs::path& package_root, const std::optional<fs::path>& data_root) {
  const layout::HostLayout found =
      KELVO_TRY(layout::for_package(package_root, os::EnvLookup::process(), layout::current_host()));
  const fs::path data = data_root ? KELVO_TRY(install::data_root(data_root, package_root)) : found.data();
  auto recovered = KELVO_TRY(update_journal::recover(found.activation_root, data));
  // Runs after recovery because a folder named by a journal is kept as long as that journal
  // exists; cleaning first would leave it behind.
  cleanup_stale(found.activation_root);
  JsonObject result;
  result.append_new("recovered", recovered ? std::move(*recovered) : JsonValue(nullptr));
  return JsonValue(std::move(result));
}

void run_update_recover(const fs::path& package_root, const std::optional<fs::path>& data_root,
                        const abi::EventSink& sink) {
  auto result = recover_installation(package_root, data_root);
  sink.finish(result ? abi::succeeded_event(std::move(*result)) : abi::error_event(result.error()));
}

}  // namespace kelvo_core::update
