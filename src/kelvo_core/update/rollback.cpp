/*
 * Puts an installation back to its state before an update, working from the update's journal.
 * Paths and backups are checked first; then the activation targets are restored, then the root
 * runtime, then the changed members, and a final tuple check decides success. That order matters
 * because the target backups were taken after the swap, so a target that is also a member gets its
 * old bytes only from the member step. Steps compare hashes with what is on disk, so a rollback
 * that was cut short can be run again. The outcome is recorded in the journal and a result value.
 */
#include "kelvo_core/update/rollback.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/commit.hpp"
#include "kelvo_core/update/swap_steps.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::update_journal {

namespace fs = std::filesystem;
namespace fsutil = kelvo_base::fsutil;
namespace os = kelvo_base::os;
using kelvo_base::fail;
using kelvo_base::JsonValue;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

// A file the activation touched. Without a sha256 there is no content to bring back, and the
// rollback removes the path.
struct RollbackTarget {
  fs::path path;
  std::optional<std::string> sha256;
};

// The journal's activation targets in backup order; an element of another shape is skipped
// and keeps no index. Every target must lie in the activation root or the data root the caller
// resolved, never in one the journal names: the rollback deletes or overwrites each of them.
Result<std::vector<RollbackTarget>> rollback_targets(const Journal& journal, const fs::path& root,
                                                     const fs::path& data_root) {
  std::vector<fs::path> allowed{KELVO_TRY(kelvo_prepare::paths::resolve(root))};
  // With an empty data root only the activation root is allowed, so a target elsewhere fails the
  // whole list.
  if (!data_root.empty()) allowed.push_back(KELVO_TRY(kelvo_prepare::paths::resolve(data_root)));
  std::vector<RollbackTarget> out;
  const JsonValue* listed = journal.document().find("activation_targets");
  if (!listed || !listed->is_array()) return out;
  for (const JsonValue& item : *listed->as_array()) {
    const kelvo_base::JsonObject* record = item.as_object();
    const JsonValue* target = record ? record->find("target") : nullptr;
    if (!target || !target->is_string()) continue;
    const std::string& text = *target->as_string();
    bool inside = !text.empty() && text.find('\0') == std::string::npos;
    if (inside) {
      auto resolved = kelvo_prepare::paths::resolve(os::path_from_utf8(text));
      inside = false;
      if (resolved)
        for (const fs::path& base : allowed) {
          auto below = kelvo_catalog::paths::relative_within(*resolved, base);
          // An empty relative path means the target is the root itself; that is refused too, since
          // only something below a root may be replaced or removed.
          inside = inside || (below && !below->empty());
        }
    }
    if (!inside) return fail(journal_error(std::string(kTargetOutside)));
    const JsonValue* sha256 = record->find("sha256");
    // The position in this list names the backup file. With a malformed element between two good
    // ones, the good ones get indexes 0 and 1, hence 0.bak and 1.bak.
    out.push_back({os::path_from_utf8(text),
                   sha256 && sha256->is_string() ? std::optional<std::string>(*sha256->as_string()) : std::nullopt});
  }
  return out;
}

// Whether the target is also a changed member whose live file is already the member's previous
// one (its old bytes, or no file for a member the update added): a rollback that was cut short
// put it back, and the backup, taken after the swap, would bring the new bytes again.
bool rollback_member_restored(const fs::path& target, const fs::path& root, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    auto live = kelvo_catalog::paths::join_posix(root, e.path);
    if (!live || !kelvo_catalog::paths::same_path(*live, target)) continue;
    // The first entry with the same path decides; with no old hash, restored means that nothing
    // exists at the path, not even a link.
    return e.old_sha256 ? matches(*live, *e.old_sha256, e.old_bytes) : !os::attributes_nofollow(*live).has_value();
  }
  return false;
}

Status rollback_move(const fs::path& from, const fs::path& to) {
  KELVO_TRY(create_parent(to));
  if (auto moved = fsutil::replace_file(from, to); !moved) return fail(fsutil::file_error("Cannot replace", to, moved.error()));
  return {};
}

Status rollback_remove(const fs::path& path) {
  if (auto removed = fsutil::remove(path, true); !removed) return fail(fsutil::file_error("Cannot remove", path, removed.error()));
  return {};
}

Status rollback_steps(Journal& journal, const fs::path& data_root) {
  const fs::path root = os::path_from_utf8(journal.text("activation"));
  // Every path the journal names is checked before the first file changes.
  KELVO_TRY(journal.validate(root));
  const std::vector<RollbackTarget> targets = KELVO_TRY(rollback_targets(journal, root, data_root));
  const std::vector<Entry> entries = KELVO_TRY(journal.entries());
  const auto runtime = KELVO_TRY(journal.root_runtime());

  // Must come before the hash comparisons below, which have to see the files as this call leaves
  // them.
  KELVO_TRY(settle_inner_activation(journal, data_root));

  // Every backup that is still needed is checked before any target is restored.
  const fs::path backups = update_gate::update_directory(root) / "activation";
  std::vector<bool> restore(targets.size(), false);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const RollbackTarget& t = targets[i];
    // No backup is needed when the target is to be removed, already has its old bytes, or is a
    // member put back earlier. In the last case the member's set-aside file has been moved away,
    // so copying the backup over it would leave no old version for the member step to find.
    if (!t.sha256 || matches(t.path, *t.sha256, std::nullopt) || rollback_member_restored(t.path, root, entries))
      continue;
    if (!matches(backups / os::path_from_utf8(std::to_string(i) + ".bak"), *t.sha256, std::nullopt))
      return fail(journal_error(std::string(kBackupDamaged)));
    restore[i] = true;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i].sha256) {
      KELVO_TRY(rollback_remove(targets[i].path));
    } else if (restore[i]) {
      KELVO_TRY(copy_synced(backups / os::path_from_utf8(std::to_string(i) + ".bak"), targets[i].path));
    }
    kelvo_base::kill_point::reach("rollback.target", i);
  }

  if (runtime) {
    const fs::path live = KELVO_TRY(kelvo_catalog::paths::join_posix(root, runtime->path));
    const fs::path aside = KELVO_TRY(old_path(root, ".root/" + runtime->path));
    // Three cases: no earlier runtime, so the live one goes; the set-aside copy is intact and
    // moves back; or the live file must already be the earlier one, as after an interrupted run.
    if (!runtime->sha256) {
      KELVO_TRY(rollback_remove(live));
    } else if (matches(aside, *runtime->sha256, std::nullopt)) {
      KELVO_TRY(rollback_move(aside, live));
    } else if (!matches(live, *runtime->sha256, std::nullopt)) {
      return fail(journal_error("The previous " + runtime->path + " is missing or damaged"));
    }
    kelvo_base::kill_point::reach("rollback.root-runtime");
  }

  // Walks the entries backwards: with three entries the body sees n as 2, 1, 0. The test comes
  // before the decrement, so the unsigned index is not used after wrapping.
  for (std::size_t n = entries.size(); n-- > 0;) {
    const Entry& e = entries[n];
    const fs::path live = KELVO_TRY(kelvo_catalog::paths::join_posix(root, e.path));
    const fs::path old = KELVO_TRY(old_path(root, e.path));
    if (!e.old_sha256) {
      KELVO_TRY(rollback_remove(live));
      prune_empty_parents(root, e.path);
    } else if (matches(old, *e.old_sha256, e.old_bytes)) {
      // This is a move, so the set-aside file is gone afterwards; a repeated run then relies on
      // the live file matching the old hash.
      KELVO_TRY(rollback_move(old, live));
    } else if (!matches(live, *e.old_sha256, e.old_bytes)) {
      return fail(journal_error("The previous version of " + e.path + " is missing or damaged"));
    }
    kelvo_base::kill_point::reach("rollback.member", n);
  }

  return validate_tuple(journal, false);
}

}  // namespace

// Checks the journal's data root and targets against the caller's roots without changing a file.
// Each refusal gives the same unreadable-journal error, whatever the cause.
Status check_bounds(const Journal& journal, const fs::path& root, const fs::path& data_root) {
  const auto refused = [] { return fail(journal_error(std::string(kUnreadable))); };
  // The helper writes the proposal's data root, or null when the proposal had none.
  if (const JsonValue* named = journal.document().find("data_root"); named && !named->is_null()) {
    const std::string* text = named->as_string();
    if (text == nullptr) return refused();
    if (!text->empty()) {
      auto journal_data = kelvo_prepare::paths::resolve(os::path_from_utf8(*text));
      auto own_data = data_root.empty() ? Result<fs::path>(fs::path()) : kelvo_prepare::paths::resolve(data_root);
      // A journal that names a data root is refused when the caller has none; an absent, null or
      // empty name passes.
      if (!journal_data || !own_data || own_data->empty() || !kelvo_catalog::paths::same_path(*journal_data, *own_data))
        return refused();
    }
  }
  // Called only for its checks; the list is dropped and built again by the rollback itself.
  if (!rollback_targets(journal, root, data_root)) return refused();
  return {};
}

// On success the caller gets the rolled-back result only once the journal has been discarded. On
// failure the journal is kept in the recovery-failed state, and the result file asks for recovery.
Result<JsonValue> rollback(Journal& journal, std::string_view reason, const fs::path& data_root) {
  if (Status restored = rollback_steps(journal, data_root); !restored) {
    const kelvo_base::KelvoError& failure = restored.error();
    // Keeps both causes: reason "A" and failure "B" are stored as "A; rollback: B".
    journal.set("error", JsonValue(std::string(reason) + "; rollback: " + failure.message));
    (void)journal.advance(kStateRecoveryFailed);
    const JsonValue result = result_value(journal, kStatusRecoveryRequired, failure.message);
    (void)fsutil::atomic_write_json(result_path(os::path_from_utf8(journal.text("activation"))), result);
    // The results of the two writes above are ignored so that the caller gets the rollback's own
    // error. The move comes last because `failure` refers into `restored`.
    return fail(std::move(restored).error());
  }
  JsonValue result = result_value(journal, kStatusRolledBack, reason);
  KELVO_TRY(discard_with(journal, result));
  return result;
}

}  // namespace kelvo_core::update_journal
