/*
 * Closes an update on the disk and checks which version the installation holds. finish() builds
 * the "updated" result and gives it to discard_with(), where the order matters: the folders go
 * first, the result is written next and the journal goes last, so an interrupted run still has the
 * journal to start again from. All the steps take the installation root from the journal's
 * "activation" text.
 */
#include "kelvo_core/update/commit.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/update_journal.hpp"

namespace kelvo_core::update_journal {

namespace fs = std::filesystem;
namespace fsutil = kelvo_base::fsutil;
namespace os = kelvo_base::os;
using kelvo_base::fail;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

// An absent folder is a success, whether it was gone at the first look or vanished before the
// removal. Any other error is reported with the folder's path.
Status commit_remove_folder(const fs::path& folder) {
  auto there = os::attributes_nofollow(folder);
  if (!there) {
    if (there.error().klass == os::IoClass::NotFound) return {};
    return fail(fsutil::file_error("Cannot remove", folder, there.error()));
  }
  if (auto removed = os::remove_tree(folder); !removed && removed.error().klass != os::IoClass::NotFound)
    return fail(fsutil::file_error("Cannot remove", folder, removed.error()));
  return {};
}

}  // namespace

Result<JsonValue> finish(const Journal& journal) {
  JsonValue result = result_value(journal, kStatusUpdated, std::nullopt);
  KELVO_TRY(discard_with(journal, result));
  return result;
}

Status discard_with(const Journal& journal, const JsonValue& result) {
  const fs::path root = os::path_from_utf8(journal.text("activation"));
  // Everything below is removed whole: the staging folder must be this installation's before
  // anything goes.
  const fs::path staging = KELVO_TRY(journal.staging_folder(root));
  const fs::path folder = update_gate::update_directory(root);
  KELVO_TRY(commit_remove_folder(folder / "old"));
  kelvo_base::kill_point::reach("discard.old-removed");
  KELVO_TRY(commit_remove_folder(folder / "activation"));
  kelvo_base::kill_point::reach("discard.activation-removed");
  // Only the contents named here go; the staging folder itself stays in place.
  KELVO_TRY(commit_remove_folder(staging / "package"));
  (void)fsutil::remove(staging / "proposal.json", true);
  // The result must be written before the journal is removed. If the write fails, the function
  // returns with the journal still there, and the discard can be run again.
  KELVO_TRY(fsutil::atomic_write_json(result_path(root), result));
  kelvo_base::kill_point::reach("discard.result-written");
  if (auto removed = fsutil::remove(journal.path(), true); !removed)
    return fail(KelvoError::io("Cannot remove the update journal", std::move(removed).error()));
  // Best effort: once the removal is on the disk a power loss cannot bring back a journal
  // whose kept generation is gone.
  (void)os::sync_folder(folder);
  return {};
}

Status validate_tuple(const Journal& journal, bool new_side) {
  const fs::path root = os::path_from_utf8(journal.text("activation"));
  // The target is fixed because updates exist for the Windows release only. The row supplies the
  // runtime's path and its playable-title name for the fallback below.
  const layout::ReleasePlatform row = KELVO_TRY(layout::for_target("x86_64-w64-windows-gnu"));
  const auto entries = KELVO_TRY(journal.entries());
  for (const Entry& e : entries) {
    const auto& sha256 = new_side ? e.new_sha256 : e.old_sha256;
    const auto& bytes = new_side ? e.new_bytes : e.old_bytes;
    const fs::path live = KELVO_TRY(kelvo_catalog::paths::join_posix(root, e.path));
    bool holds = false;
    // No digest means this side has no such file, so the path must be empty. A file the update
    // adds has no old digest, for example, and one it drops has no new digest.
    if (!sha256) {
      holds = !os::attributes_nofollow(live);
    } else if (matches(live, *sha256, bytes)) {
      holds = true;
    } else if (e.path == row.runtime && !os::attributes_nofollow(live)) {
      // Reached only when the runtime is absent from its listed path. A runtime that is there with
      // other content fails without a look at the playable title.
      const fs::path playable = KELVO_TRY(kelvo_catalog::paths::join_posix(root, row.playable_title));
      holds = matches(playable, *sha256, bytes);
    }
    if (!holds) return fail(journal_error(e.path + " does not hold the expected version"));
  }
  if (!new_side) {
    // The root runtime is an extra condition of the old side. Without a record, or with a record
    // that has no digest, nothing is asked; otherwise the digest alone decides, as no size is
    // passed.
    const auto record = KELVO_TRY(journal.root_runtime());
    if (record && record->sha256) {
      const fs::path live = KELVO_TRY(kelvo_catalog::paths::join_posix(root, record->path));
      if (!matches(live, *record->sha256, std::nullopt))
        return fail(journal_error(record->path + " does not hold the previous version"));
    }
  }
  return {};
}

Status settle_inner_activation(const Journal& journal, const fs::path& data_root) {
  const fs::path root = os::path_from_utf8(journal.text("activation"));
  // With no transaction journal there is nothing to undo, which counts as success.
  if (!os::attributes_nofollow(transaction::journal_path(root))) return {};
  std::vector<fs::path> roots{root};
  // An empty path names no folder; taken as one it would admit the working folder.
  if (!data_root.empty()) roots.push_back(data_root);
  KELVO_TRY(transaction::recover_interrupted(root, roots));
  return {};
}

}  // namespace kelvo_core::update_journal
