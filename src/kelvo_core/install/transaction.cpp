#include "kelvo_core/install/transaction.hpp"

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/random.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_prepare/path_rules.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::transaction {

namespace fs = std::filesystem;
namespace fsutil = kelvo_base::fsutil;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::fail;

namespace {

constexpr std::string_view kJournalFormat = "ostrelin_activation_v1";

std::string txn_display(const fs::path& p) { return os::path_to_utf8(p); }

fs::path txn_folder_of(const fs::path& p) {
  fs::path folder = p.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The journal's text of a target: characters a path cannot give as UTF-8 become U+FFFD, as
// the JSON writer would write them, so that a journal compares equal to its own targets.
std::string txn_target_text(const fs::path& p) {
  return kelvo_prepare::path_rules::lossy(kelvo_prepare::path_rules::host_style(), os::path_to_utf8(p));
}

fs::path txn_backup(const fs::path& folder, std::size_t index) {
  return folder / os::path_from_utf8(std::to_string(index) + ".bak");
}

// Any successful look at the file's metadata (links followed) counts as present.
bool txn_metadata_readable(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

KelvoError invalid_journal() {
  return KelvoError::make(ErrorKind::RecoveryRequired, "Invalid Kelvo activation recovery journal")
      .with_reason(ErrorReason::RollbackFailure);
}

KelvoError damaged_backup() {
  return KelvoError::make(ErrorKind::RecoveryRequired, "Kelvo activation backup is damaged")
      .with_reason(ErrorReason::RollbackFailure);
}

KelvoError targets_differ() {
  return KelvoError::make(ErrorKind::RecoveryRequired,
                          "Pending activation targets differ; retry the original title installation");
}

Status remove_journal(const fs::path& journal) {
  auto removed = fsutil::remove(journal, true);
  if (!removed) return fail(KelvoError::io("Cannot remove the activation journal", std::move(removed).error()));
  // Best effort: once the removal is on the disk a power loss cannot bring back a journal
  // whose backups are deleted next.
  (void)os::sync_folder(txn_folder_of(journal));
  return {};
}

void remove_backups(const fs::path& folder, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) (void)fsutil::remove(txn_backup(folder, i), false);
}

// Whether every component of `base` equals the component of `path` at its place.
bool txn_lies_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Whether a journal says anything a rollback could act on: a JSON object of the journal's
// format with an entry per target, each naming its target as text and its backup as a digest text, or null
// for "did not exist". A journal cut, emptied, flipped into another form or replaced by
// something that is no file says nothing that can be trusted.
bool journal_readable(const fs::path& journal, std::optional<std::size_t> targets) {
  auto document = fsutil::load_json_object(journal);
  if (!document) return false;
  const JsonValue* format = document->find("format");
  const JsonValue* listed = document->find("entries");
  const JsonArray* entries = listed ? listed->as_array() : nullptr;
  if (!entries || (targets && entries->size() != *targets) || !format || !format->as_string() || *format->as_string() != kJournalFormat)
    return false;
  for (const JsonValue& item : *entries) {
    const JsonObject* entry = item.as_object();
    const JsonValue* target = entry ? entry->find("target") : nullptr;
    const JsonValue* digest = entry ? entry->find("sha256") : nullptr;
    if (!target || !target->as_string() || !digest || !(digest->is_null() || digest->as_string())) return false;
  }
  return true;
}

// An activation journal that cannot be read would refuse every activation and repair for ever,
// and nothing of it may be acted on. Its backups may hold the user's settings as they were
// before that activation, so nothing is deleted on its word: the journal and the backups beside
// it move together into a folder of their own ("damaged-journal-<6>") in the journal's folder,
// where the user or support can still look, and the activation goes on as if none was left.
// True when a journal was moved aside.
// `targets` is the number of targets an activation journal must list, none when its own list
// is taken.
Result<bool> set_aside_unreadable_journal(const fs::path& journal, std::optional<std::size_t> targets) {
  if (!txn_metadata_readable(journal) && !os::attributes_nofollow(journal)) return false;
  if (journal_readable(journal, targets)) return false;
  const fs::path folder = txn_folder_of(journal);
  fs::path kept;
  for (int attempt = 0;; ++attempt) {
    kept = folder / os::path_from_utf8("damaged-journal-" + kelvo_base::random::alnum(6));
    auto made = os::create_directory_new(kept);
    if (made) break;
    if (attempt >= 8) return fail(KelvoError::io("Cannot create " + txn_display(kept), std::move(made).error()));
  }
  for (std::size_t i = 0; i < kActivationTargetCount; ++i) {
    const fs::path backup = txn_backup(folder, i);
    if (!os::attributes_nofollow(backup)) continue;
    if (auto moved = os::rename_noreplace(backup, kept / backup.filename()); !moved)
      return fail(KelvoError::io("Cannot move " + txn_display(backup) + " to " + txn_display(kept), std::move(moved).error()));
  }
  // The journal goes last: a stop before it leaves the journal in place, still set aside by the
  // next run.
  if (auto moved = os::rename_noreplace(journal, kept / journal.filename()); !moved)
    return fail(KelvoError::io("Cannot move " + txn_display(journal) + " to " + txn_display(kept), std::move(moved).error()));
  (void)os::sync_folder(folder);
  return true;
}

// How many of the targets, from the first, are the tool's own outputs.
constexpr std::size_t kOwnOutputTargets = 4;

Status clear_unkept_output(const fs::path& target) {
  const auto own = os::attributes_nofollow(target);
  if (!own) return {};
  if (own->is_directory && !own->is_link) {
    if (auto removed = fsutil::remove_folder_in_the_way(target); !removed)
      return fail(fsutil::file_error("Cannot remove", target, removed.error()));
    return {};
  }
  const auto found = os::status_follow(target);
  if (found && found->type == os::FileType::Regular) return {};
  if (auto removed = fsutil::remove(target, true); !removed)
    return fail(fsutil::file_error("Cannot remove", target, removed.error()));
  return {};
}

}  // namespace

void remove_stopped_writes(const fs::path& root) {
  // The game's runtime writes its state into the same folder without this lock.
  if (session::activity(root).game_running) return;
  const auto is_temporary = [](std::string_view name) {
    return kelvo_base::leftovers::is_write_temporary(name) || kelvo_base::leftovers::is_random_name(name, ".activation-", "");
  };
  const fs::path state = layout::state_folder(root);
  kelvo_base::leftovers::remove_write_temporaries(state, is_temporary);
  kelvo_base::leftovers::remove_write_temporaries(journal_path(root).parent_path(), is_temporary);
}

Result<lock::KernelLock> installation_lock(const fs::path& root) {
  const fs::path state = layout::state_folder(root);
  // The state folder is the installation's own: what else stands at its name is removed as itself.
  if (auto made = fsutil::make_own_folders(root, state); !made)
    return fail(KelvoError::io("Cannot create " + txn_display(state), std::move(made).error()));
  return lock::acquire(session::installation_lock_path(root));
}

Result<std::string> file_digest(const fs::path& path) {
  // A digest of its own that nothing cancels: a restore must never stop half way.
  const kelvo_base::CancelToken never;
  auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(path, never));
  return kelvo_base::hashing::hex(identity.digest);
}

Status copy_synced(const fs::path& source, const fs::path& destination, std::string_view temp_prefix) {
  const fs::path folder = txn_folder_of(destination);
  if (auto made = os::create_directories(folder); !made)
    return fail(KelvoError::io("Cannot create " + txn_display(folder), std::move(made).error()));
  // The temporary is deleted on every failure below as it goes out of scope.
  auto temp = fsutil::TempSibling::create_in(folder, temp_prefix, "");
  if (!temp) return fail(KelvoError::io("Cannot write in " + txn_display(folder), std::move(temp).error()));
  // Only a regular file is copied: a FIFO would hold the copy for ever, a device never end it.
  auto input = os::File::open_read_regular(source);
  if (!input) {
    // A folder is refused with the folder's own error, as Windows refuses to open one.
    os::OsError error = input.error();
    if (std::error_code ec; !error.has_code() && fs::is_directory(source, ec)) error = os::OsError::from_errno(EISDIR);
    return fail(fsutil::file_error("Cannot read", source, error));
  }
  {
    kelvo_base::hashing::FileReader reader(*input);
    kelvo_base::hashing::FileWriter writer(temp->file());
    const kelvo_base::CancelToken never;
    KELVO_TRY(kelvo_base::hashing::copy_hashing(reader, &writer, kelvo_base::hashing::kNoLimit, never));
  }
  input->close();
  if (auto flushed = temp->flush(); !flushed)
    return fail(KelvoError::io("Cannot write " + txn_display(destination), std::move(flushed).error()));
  return fsutil::persist(std::move(*temp), destination);
}

Status restore(const fs::path& journal, std::span<const fs::path> targets) {
  const JsonObject document = KELVO_TRY(fsutil::load_json_object(journal));
  const JsonValue* format = document.find("format");
  const JsonValue* listed = document.find("entries");
  const JsonArray* entries = listed ? listed->as_array() : nullptr;
  const std::string* format_text = format ? format->as_string() : nullptr;
  if (!entries || !format_text || *format_text != kJournalFormat || entries->size() != targets.size())
    return fail(invalid_journal());
  const fs::path folder = txn_folder_of(journal);

  // Check everything before anything changes.
  std::vector<const std::string*> digests(entries->size(), nullptr);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const JsonObject* entry = (*entries)[i].as_object();
    const JsonValue* target = entry ? entry->find("target") : nullptr;
    const std::string* target_text = target ? target->as_string() : nullptr;
    if (!target_text || *target_text != txn_target_text(targets[i])) return fail(targets_differ());
    // Only a text names a backup and only null means "did not exist": anything else is a
    // damaged journal, which must never be read as "delete this target".
    const JsonValue* digest = entry->find("sha256");
    if (!digest) return fail(invalid_journal());
    if (digest->is_null()) continue;
    digests[i] = digest->as_string();
    if (!digests[i]) return fail(invalid_journal());
    if (KELVO_TRY(file_digest(txn_backup(folder, i))) != *digests[i]) return fail(damaged_backup());
  }

  for (std::size_t i = 0; i < entries->size(); ++i) {
    const fs::path& target = targets[i];
    if (digests[i]) {
      std::error_code ec;
      const bool same = fs::is_regular_file(target, ec) && KELVO_TRY(file_digest(target)) == *digests[i];
      if (!same) KELVO_TRY(copy_synced(txn_backup(folder, i), target));
    } else if (auto removed = fsutil::remove(target, true); !removed) {
      return fail(fsutil::file_error("Cannot remove", target, removed.error()));
    }
    kelvo_base::kill_point::reach("restore.target", i);
  }
  KELVO_TRY(remove_journal(journal));
  kelvo_base::kill_point::reach("restore.journal-removed");
  return {};
}

Result<bool> recover_interrupted(const fs::path& root, std::span<const fs::path> roots) {
  const fs::path journal = journal_path(root);
  const lock::KernelLock held = KELVO_TRY(installation_lock(root));
  if (KELVO_TRY(set_aside_unreadable_journal(journal, std::nullopt))) return false;
  if (!txn_metadata_readable(journal)) return false;

  auto document = fsutil::load_json_object(journal);
  if (!document) return fail(invalid_journal());
  const JsonValue* listed = document->find("entries");
  const JsonArray* entries = listed ? listed->as_array() : nullptr;
  if (!entries) return fail(invalid_journal());

  std::vector<fs::path> allowed;
  for (const fs::path& r : roots) allowed.push_back(KELVO_TRY(kelvo_prepare::paths::resolve(r)));

  std::vector<fs::path> targets;
  for (const JsonValue& item : *entries) {
    const JsonObject* entry = item.as_object();
    const JsonValue* target = entry ? entry->find("target") : nullptr;
    const std::string* text = target ? target->as_string() : nullptr;
    if (!text) return fail(invalid_journal());
    fs::path resolved = KELVO_TRY(kelvo_prepare::paths::resolve_keeping_name(os::path_from_utf8(*text)));
    bool inside = false;
    for (const fs::path& base : allowed) inside = inside || txn_lies_within(resolved, base);
    if (!inside) return fail(targets_differ().with_path(resolved));
    targets.push_back(std::move(resolved));
  }

  KELVO_TRY(restore(journal, targets));
  remove_backups(txn_folder_of(journal), targets.size());
  return true;
}

namespace detail {

Status run_activation(const fs::path& root, const ActivationTargets& targets, const Admission& admit,
                      const std::function<Status()>& body) {
  // Each target is the name itself: a link planted at a name is backed up, replaced and
  // restored as a file there, and the file it leads to is never written.
  std::array<fs::path, kActivationTargetCount> resolved;
  for (std::size_t i = 0; i < targets.size(); ++i)
    resolved[i] = KELVO_TRY(kelvo_prepare::paths::resolve_keeping_name(targets[i]));
  for (std::size_t i = 0; i < resolved.size(); ++i)
    for (std::size_t j = i + 1; j < resolved.size(); ++j)
      if (resolved[i] == resolved[j]) return fail(KelvoError::invalid("Duplicate activation target"));

  const fs::path journal = journal_path(root);
  const fs::path folder = journal.parent_path();
  const lock::KernelLock held = KELVO_TRY(installation_lock(root));
  if (admit) KELVO_TRY(admit());
  // The journal's folder is the installation's own: a link or file put at its name is removed
  // as itself, never written through.
  if (auto made = fsutil::make_own_folder(folder); !made)
    return fail(KelvoError::io("Cannot create " + txn_display(folder), std::move(made).error()));

  KELVO_TRY(set_aside_unreadable_journal(journal, resolved.size()));
  if (txn_metadata_readable(journal)) KELVO_TRY(restore(journal, resolved));
  remove_stopped_writes(root);
  // The tool's own outputs among the targets (the plugin, the launch profile, the active title
  // and the prepared title's state) are written whole by the activation: a folder, FIFO or
  // device at such a name, or a link leading to none of a file, holds no earlier version a
  // rollback could put back, and would refuse every activation and repair (it cannot be copied
  // aside). It is removed as itself, a folder with what it holds and never through a link
  // inside. The settings targets are the user's and are refused as they are.
  for (std::size_t i = 0; i < kOwnOutputTargets; ++i) KELVO_TRY(clear_unkept_output(resolved[i]));

  JsonArray entries;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    JsonValue digest;
    if (txn_metadata_readable(resolved[i])) {
      const fs::path backup = txn_backup(folder, i);
      KELVO_TRY(copy_synced(resolved[i], backup));
      digest = JsonValue(KELVO_TRY(file_digest(backup)));
      kelvo_base::kill_point::reach("activation.backup", i);
    }
    entries.emplace_back(JsonObject{{"sha256", std::move(digest)}, {"target", JsonValue(txn_target_text(resolved[i]))}});
  }
  const JsonValue document(JsonObject{{"entries", JsonValue(std::move(entries))},
                                      {"format", JsonValue(std::string(kJournalFormat))}});
  KELVO_TRY(fsutil::atomic_write_json(journal, document));
  kelvo_base::kill_point::reach("activation.journal-written");

  // The backups go only with the journal: while it stays, a later restore needs them.
  auto clean_up = [&] {
    if (!txn_metadata_readable(journal)) remove_backups(folder, resolved.size());
  };
  Status outcome;
  try {
    outcome = body();
  } catch (...) {
    (void)restore(journal, resolved);
    clean_up();
    throw;
  }
  if (outcome) {
    kelvo_base::kill_point::reach("activation.body-done");
    outcome = remove_journal(journal);
    if (outcome) kelvo_base::kill_point::reach("activation.journal-removed");
  } else {
    // The body's error is the answer whatever the restore does; a failed restore leaves the
    // journal for the next activation or a repair.
    (void)restore(journal, resolved);
  }
  clean_up();
  return outcome;
}

}  // namespace detail

}  // namespace kelvo_core::transaction
