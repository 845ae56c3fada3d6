#include "kelvo_core/data/restore_apply.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/backup_plan.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_native/system.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "kelvo_core/jobs/log.hpp"

namespace kelvo_core::restore {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace fsutil = kelvo_base::fsutil;
namespace kill_point = kelvo_base::kill_point;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::KelvoError;

namespace {

// Keys come from the plan, which only forms them from safe manifest paths; a key that still
// cannot be joined is refused rather than written somewhere else.
Result<fs::path> apply_join(const fs::path& root, const std::string& key) {
  auto joined = join_relative(root, key);
  if (!joined) return kelvo_base::fail(KelvoError::invalid("The restore cannot place the file " + key));
  return *joined;
}

Status apply_make_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  if (auto made = os::create_directories(folder); !made)
    return kelvo_base::fail(fsutil::file_error("Cannot create", folder, made.error()));
  return {};
}

bool apply_path_taken(const fs::path& path) { return static_cast<bool>(os::attributes_nofollow(path)); }

std::string apply_pointer(std::size_t group, std::string_view member) {
  return "/groups/" + std::to_string(group) + "/" + std::string(member);
}

// Makes `folder` and the folders between it and `base`, never `base` or anything above it:
// the staged sibling `base` was made by the restore, and a folder missing above it is a drive
// that went away, whose path must not be made again on the host.
Status apply_make_below(const fs::path& base, const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; p != base; p = p.parent_path()) {
    if (!p.has_relative_path() || p.parent_path() == p)
      return kelvo_base::fail(KelvoError::invalid("The restore cannot place " + inventory::lossy_text(folder)));
    if (apply_path_taken(p)) break;
    missing.push_back(p);
  }
  if (!missing.empty() && !apply_path_taken(missing.back().parent_path()))
    return kelvo_base::fail(fsutil::file_error("Cannot create", missing.back(),
                                               os::OsError::custom(os::IoClass::NotFound, "the folder above it is missing")));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = os::create_directory_new(*it); !made && !apply_path_taken(*it))
      return kelvo_base::fail(fsutil::file_error("Cannot create", *it, made.error()));
  }
  return {};
}

// Makes the folder of a staged file once per phase: most files share their folder with the one
// before.
class ApplyFolders {
 public:
  Status make(const fs::path& base, const fs::path& folder) {
    if (folder.empty() || folder == last_) return {};
    KELVO_TRY(apply_make_below(base, folder));
    last_ = folder;
    return {};
  }

 private:
  fs::path last_;
};

// The barrier that puts every file a phase wrote on the disk before the journal says the phase
// is done.
Status apply_barrier(const os::WriteBarrier& written, const fs::path& shown) {
  if (written.empty()) return {};
  if (auto synced = written.sync(); !synced)
    return kelvo_base::fail(fsutil::file_error("Cannot write", shown, synced.error()));
  return {};
}

// Makes the folder a destination that did not exist is moved into, and remembers the folders
// whose entries change: the nearest one that existed and every one made below it.
Status apply_make_parent(const fs::path& parent, std::vector<fs::path>& changed) {
  if (parent.empty()) return {};
  std::vector<fs::path> missing;
  fs::path existing = parent;
  while (!existing.empty() && !apply_path_taken(existing)) {
    missing.push_back(existing);
    if (existing.parent_path() == existing) break;
    existing = existing.parent_path();
  }
  KELVO_TRY(apply_make_folder(parent));
  if (!existing.empty()) changed.push_back(existing);
  changed.insert(changed.end(), missing.rbegin(), missing.rend());
  return {};
}

Status apply_write_member(kelvo_base::zip::Archive& archive, const Incoming& incoming, const fs::path& fresh,
                          const fs::path& target, ApplyFolders& folders, const CancelToken& cancel) {
  if (target != fresh) KELVO_TRY(folders.make(fresh, target.parent_path()));
  // Never through a link, and only where the staged sibling still stands: a drive that went away
  // must not have its files made again on the host.
  auto file = os::File::create_truncate_nofollow(target);
  if (!file) return kelvo_base::fail(fsutil::file_error("Cannot create", target, file.error()));
  if (const auto* bytes = incoming.content()) {
    if (auto written = file->write_all(bytes->data(), bytes->size()); !written)
      return kelvo_base::fail(fsutil::file_error("Cannot write", target, written.error()));
  } else {
    kelvo_base::hashing::FileWriter writer(*file);
    KELVO_TRY(backup::copy_member(archive, *incoming.member(), writer, cancel));
  }
  // The staging barrier puts it on the disk with every other staged file: one write-back of
  // them all costs far less than a flush, or even a write-back request, per small file.
  file->close();
  return {};
}

// The refusal of a destination whose place is away: the drive that holds it unplugged (its
// folder gone, or an empty mount point where the destination stood). Its path is never made
// again on the host: the restore's files would land where the drive is mounted, hidden once it
// is back.
KelvoError apply_away(const fs::path& destination) {
  fs::path missing = destination;
  while (missing.has_relative_path() && missing.parent_path() != missing && !apply_path_taken(missing.parent_path()))
    missing = missing.parent_path();
  return KelvoError::make(ErrorKind::InvalidInput, "The restore cannot reach " + inventory::lossy_text(destination) +
                                                       ": " + inventory::lossy_text(missing) +
                                                       " is missing. Connect the drive that holds it, then try again")
      .with_subject(kelvo_base::Subject::Destination)
      .with_operation(ErrorOperation::Restore)
      .with_reason(ErrorReason::NotFound)
      .with_path(missing);
}

// Makes the group's "new" sibling, empty (a folder, or for a file group a file), as the
// restore's own: created only where its name is free, so that whatever holds the name (a file,
// a folder, a link) is neither removed nor written through, and the restore fails instead. A
// folder gets the restore's mark at once. Its identity is recorded in the journal group as
// "new_identity". Missing folders above it are made only inside the data root; elsewhere (a
// save folder on another drive) they mean the drive is away, and so does a destination the
// plan found that is gone now.
Status apply_make_new_sibling(JsonValue& journal, std::size_t index, const Group& group, std::string_view restore_id,
                              const fs::path& data_root, std::string_view mark) {
  const fs::path fresh = sibling(group.destination, restore_id, "new");
  const bool inside = inside_roots(group.destination, std::span<const fs::path>(&data_root, 1));
  if (group.exists && !apply_path_taken(group.destination)) return kelvo_base::fail(apply_away(group.destination));
  if (!apply_path_taken(fresh.parent_path())) {
    if (!inside || !apply_path_taken(data_root)) return kelvo_base::fail(apply_away(group.destination));
    KELVO_TRY(apply_make_folder(fresh.parent_path()));
  }
  if (group.kind == UnitKind::Directory) {
    if (auto made = os::create_directory_new(fresh); !made)
      return kelvo_base::fail(fsutil::file_error("Cannot create", fresh, made.error()));
    KELVO_TRY(write_mark(fresh, mark));
  } else {
    auto file = os::File::create_new(fresh);
    if (!file) return kelvo_base::fail(fsutil::file_error("Cannot create", fresh, file.error()));
    file->close();
  }
  auto identity = KELVO_TRY(identity_record(fresh));
  if (JsonObject* object = journal_group(journal, index)) object->insert_or_assign("new_identity", std::move(identity));
  return {};
}

// Whether the restore folder `name` or any sibling name its restore id gives a destination is
// taken. The siblings are the restore's own: the exchange moves a destination aside to its
// "old" name and the rollback moves back what lies there, so a name something else already
// holds (planted, or left by another program) would have that thing put in place of the live
// files. The restore takes the next id instead.
bool apply_id_taken(const RestorePlan& plan, const fs::path& backups, const std::string& name) {
  if (apply_path_taken(backups / name)) return true;
  const std::string_view restore_id = std::string_view(name).substr(std::string_view("restore-").size());
  return std::any_of(plan.groups.begin(), plan.groups.end(), [&](const Group& group) {
    return apply_path_taken(sibling(group.destination, restore_id, "new")) ||
           apply_path_taken(sibling(group.destination, restore_id, "old"));
  });
}

}  // namespace

std::optional<KelvoError> space_refusal(std::uint64_t required, std::optional<std::uint64_t> available) {
  if (!available) return std::nullopt;
  const std::uint64_t need = required + kRestoreSpareBytes;
  if (*available >= need) return std::nullopt;
  return KelvoError::make(ErrorKind::StorageFull, "The restore needs " + std::to_string(need) +
                                                      " bytes of free space; " + std::to_string(*available) +
                                                      " are free")
      .with_operation(ErrorOperation::Restore)
      .with_reason(ErrorReason::InsufficientSpace);
}

JsonValue journal_group(const Group& group, std::string_view restore_id) {
  JsonArray added;
  // What stands at a destination exchanged as itself is moved aside, not made anew: an undo
  // puts it back, and never removes it as something the restore created.
  if (!group.replaces_odd)
    for (const auto& key : group.added) added.push_back(key);
  JsonObject object{
      {"name", group.name},
      {"category", inventory::code(group.category)},
      {"kind", backup::code(group.kind)},
      {"destination", inventory::lossy_text(group.destination)},
      {"new", inventory::lossy_text(sibling(group.destination, restore_id, "new"))},
      {"old", inventory::lossy_text(sibling(group.destination, restore_id, "old"))},
      {"existed", group.exists},
      {"status", "pending"},
      {"added", std::move(added)},
      {"snapshot", JsonArray{}},
  };
  // A file group's staged file is the restore's by this digest (see make_mark).
  if (group.kind == UnitKind::File)
    if (const auto one = group.incoming.find(""); one != group.incoming.end())
      object.insert_or_assign("new_sha256", one->second.sha256());
  // The link the exchange moves aside as itself: what it names is kept here, and a settlement
  // accepts the link at the destination only while it still names exactly this.
  if (group.odd_link) object.insert_or_assign("link", *group.odd_link);
  // Nothing is staged for it: a settlement finds no "new" sibling and no mark of it.
  if (group.takes_away) object.insert_or_assign("takes_away", true);
  return object;
}

Status apply(const RestorePlan& plan, const fs::path& backup_path, std::string_view restore_id,
             const fs::path& restore_folder, const fs::path& journal_path, JsonValue& journal,
             const ByteProgress& progress, const CancelToken& cancel) {
  const std::uint64_t total = plan.required_bytes();
  std::uint64_t done = 0;
  auto report = [&](std::string_view stage, std::uint64_t bytes) {
    done += bytes;
    if (progress) progress(stage, done, total);
  };

  // Snapshot: every current file the restore overwrites or deletes, proven by reading it back.
  const fs::path snapshot = restore_folder / "snapshot";
  std::size_t copies = 0;
  os::WriteBarrier snapshot_written;
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const Group& group = plan.groups[g];
    JsonArray remembered;
    auto take = [&](const std::string& key) -> Status {
      auto current = group.existing.find(key);
      if (current == group.existing.end()) return {};
      fs::path target = snapshot / os::path_from_utf8(group.name);
      if (group.kind != UnitKind::File) {
        auto joined = KELVO_TRY(apply_join(target, key));
        target = std::move(joined);
      }
      auto proof = KELVO_TRY(copy_verified(current->second.path, target, cancel, {}, CopyFlush::AtBarrier));
      snapshot_written.add(target);
      report("snapshot", proof.bytes);
      remembered.push_back(JsonObject{{"path", key}, {"size", proof.bytes}, {"sha256", proof.sha256}});
      kill_point::reach("restore.snapshot", copies++);
      return {};
    };
    for (const auto& key : group.replaced) KELVO_TRY(take(key));
    for (const auto& key : group.removed) KELVO_TRY(take(key));
    set(journal, apply_pointer(g, "snapshot"), std::move(remembered));
    // The links and empty folders leave with the previous contents as well; the snapshot keeps
    // them as themselves, and the journal what each link named, which stays the record where
    // the system does not let this process make a link (Windows without developer mode).
    if (!group.links.empty() || !group.empty_folders.empty()) {
      const fs::path kept = snapshot / os::path_from_utf8(group.name);
      JsonArray links;
      for (const auto& [key, link] : group.links) {
        auto target = KELVO_TRY(apply_join(kept, key));
        KELVO_TRY(apply_make_folder(target.parent_path()));
        (void)os::create_link(link.target, target, link.folder);
        links.push_back(JsonObject{{"path", key}, {"target", inventory::lossy_text(link.target)}});
      }
      JsonArray folders;
      for (const auto& key : group.empty_folders) {
        KELVO_TRY(apply_make_folder(KELVO_TRY(apply_join(kept, key))));
        folders.push_back(key);
      }
      snapshot_written.add(kept);
      if (JsonObject* object = journal_group(journal, g)) {
        object->insert_or_assign("links", std::move(links));
        object->insert_or_assign("empty_folders", std::move(folders));
      }
    }
  }
  KELVO_TRY(apply_barrier(snapshot_written, snapshot));
  snapshot_written = {};
  kill_point::reach("restore.snapshot-flushed");
  // A settlement removes a "new" sibling only where the identity this restore recorded proves
  // it made it (outside the data root, a save folder routed elsewhere, the journal's word alone
  // never lets it change anything): every group's sibling is made here, empty, and its identity
  // rides on the journal write that starts the staging, before anything is staged into it. The
  // staging fills it in place.
  const JsonValue* mark_value = journal.as_object() ? journal.as_object()->find("mark") : nullptr;
  const std::string mark = mark_value && mark_value->as_string() ? *mark_value->as_string() : std::string();
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    if (plan.groups[g].takes_away) continue;
    if (auto made = apply_make_new_sibling(journal, g, plan.groups[g], restore_id, plan.data_root, mark); !made) {
      // The siblings made so far go into the journal with their identities, so that the
      // rollback can tell them the restore's own; the name that was taken is not.
      (void)write_journal(journal_path, journal);
      return made;
    }
  }
  set(journal, "/state", "staging");
  KELVO_TRY(write_journal(journal_path, journal));
  kill_point::reach("restore.staging");

  // Staging: each destination's complete new contents beside it.
  auto archive = KELVO_TRY(backup::open_archive(backup_path));
  std::size_t staged_files = 0;
  os::WriteBarrier staged_written;
  ApplyFolders folders;
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const Group& group = plan.groups[g];
    if (group.takes_away) {
      set(journal, apply_pointer(g, "status"), "staged");
      continue;
    }
    const fs::path fresh = sibling(group.destination, restore_id, "new");
    std::vector<std::pair<std::string, const CurrentFile*>> carried;
    if (group.mode == Mode::Overlay) {
      for (const auto& [key, file] : group.existing)
        if (!group.incoming.contains(key)) carried.emplace_back(key, &file);
    } else {
      for (const auto& [key, file] : group.kept) carried.emplace_back(key, &file);
    }
    // The sibling itself, made before the journal's staging write: a folder holding only the
    // mark so far, or a file group's one file.
    if (!apply_path_taken(fresh)) return kelvo_base::fail(apply_away(group.destination));
    staged_written.add(fresh);
    if (group.kind == UnitKind::Directory) staged_written.add(fresh / os::path_from_utf8(kMarkFile));
    for (const auto& [key, file] : carried) {
      auto target = KELVO_TRY(apply_join(fresh, key));
      if (!key.empty()) KELVO_TRY(folders.make(fresh, target.parent_path()));
      auto proof = KELVO_TRY(copy_verified(file->path, target, cancel, {}, CopyFlush::AtBarrier));
      if (!key.empty()) staged_written.add(target);
      report("staging", proof.bytes);
      kill_point::reach("restore.stage", staged_files++);
    }
    for (const auto& [key, incoming] : group.incoming) {
      auto target = KELVO_TRY(apply_join(fresh, key));
      KELVO_TRY(apply_write_member(archive, incoming, fresh, target, folders, cancel));
      if (!key.empty()) staged_written.add(target);
      report("staging", incoming.size());
      kill_point::reach("restore.stage", staged_files++);
    }
    set(journal, apply_pointer(g, "status"), "staged");
  }
  KELVO_TRY(apply_barrier(staged_written, restore_folder));
  kill_point::reach("restore.staged-flushed");
  set(journal, "/state", "applying");
  KELVO_TRY(write_journal(journal_path, journal));
  kill_point::reach("restore.applying");

  // Swap, category by category: old contents aside, new contents in, the journal after each.
  std::vector<bool> swapped(plan.groups.size(), false);
  std::size_t position = 0;
  std::vector<fs::path> changed_folders;
  for (Category category : kSwapOrder) {
    bool any = false;
    for (std::size_t g = 0; g < plan.groups.size(); ++g) {
      const Group& group = plan.groups[g];
      if (group.category != category) continue;
      any = true;
      set(journal, apply_pointer(g, "status"), "swapping");
      KELVO_TRY(record_identities(journal, g, group.destination, group.exists, restore_id, !group.takes_away));
      KELVO_TRY(write_journal(journal_path, journal));
      kill_point::reach("restore.swapping", g);
      if (group.exists) {
        KELVO_TRY(restore::rename(group.destination, sibling(group.destination, restore_id, "old")));
        kill_point::reach("restore.moved_aside", g);
      } else if (inside_roots(group.destination, std::span<const fs::path>(&plan.data_root, 1))) {
        KELVO_TRY(apply_make_parent(group.destination.parent_path(), changed_folders));
      } else if (!apply_path_taken(group.destination.parent_path())) {
        return kelvo_base::fail(apply_away(group.destination));
      }
      changed_folders.push_back(group.destination.parent_path());
      if (!group.takes_away) {
        KELVO_TRY(restore::rename(sibling(group.destination, restore_id, "new"), group.destination));
        kill_point::reach("restore.moved_in", g);
      }
      set(journal, apply_pointer(g, "status"), "swapped");
      KELVO_TRY(write_journal(journal_path, journal));
      swapped[g] = true;
      kill_point::reach("restore.swapped", g);
    }
    if (!any) continue;
    set(journal, "/categories/" + std::to_string(position) + "/status", "committed");
    KELVO_TRY(write_journal(journal_path, journal));
    kill_point::reach("restore.category", position);
    ++position;
  }
  // A group outside the five exchanged categories was staged but never placed; committing now
  // would report a restore that did not happen.
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    if (!swapped[g])
      return kelvo_base::fail(KelvoError::invalid("The restore cannot place " + plan.groups[g].name + " (category " +
                                                  std::string(inventory::code(plan.groups[g].category)) + ")")
                                  .with_operation(ErrorOperation::Restore));
  }

  // The renames are in the destinations' folders; they reach the disk before "committed" does,
  // or a power loss could leave a committed journal over the previous contents.
  std::sort(changed_folders.begin(), changed_folders.end());
  changed_folders.erase(std::unique(changed_folders.begin(), changed_folders.end()), changed_folders.end());
  for (const fs::path& folder : changed_folders) {
    if (folder.empty()) continue;
    if (auto synced = os::sync_folder(folder); !synced)
      return kelvo_base::fail(fsutil::file_error("Cannot write", folder, synced.error()));
  }
  kill_point::reach("restore.swap-flushed");

  // Commit.
  set(journal, "/state", "committed");
  KELVO_TRY(write_journal(journal_path, journal));
  kill_point::reach("restore.committed");
  // The previous contents go, and then the marks: a group is "finished" in the journal once its
  // "old" sibling is gone, so that a recovery that finds the mark gone too knows it was this
  // restore that removed it. A destination that cannot be reached now (its drive unplugged
  // after the exchange) keeps its group unfinished and the journal committed: the recovery
  // finishes it once the drive is back, and until then the restore's answer names the sibling
  // left there.
  bool all_finished = true;
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const Group& group = plan.groups[g];
    // A destination that took nothing is done once its previous contents go; one that took its
    // new contents is reached only where its drive still is.
    bool finished = group.takes_away || apply_path_taken(group.destination);
    // Only a destination that existed was moved aside; anything else at its "old" name is not
    // the restore's.
    if (finished && group.exists) finished = static_cast<bool>(remove_path(sibling(group.destination, restore_id, "old")));
    if (finished) set(journal, apply_pointer(g, "status"), "finished");
    all_finished = all_finished && finished;
    kill_point::reach("restore.old_removed", g);
  }
  KELVO_TRY(write_journal(journal_path, journal));
  // A mark whose folder cannot be reached now (its drive unplugged since) would stay in the
  // user's folder for good: the journal stays committed, and the recovery removes the mark once
  // the drive is back. The folder is looked at after the removal, since a folder that is away
  // holds no mark to remove and its removal then looks done.
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    if (plan.groups[g].kind != UnitKind::Directory) continue;
    const bool removed = static_cast<bool>(remove_mark(plan.groups[g].destination, mark));
    if (!removed || !apply_path_taken(plan.groups[g].destination)) all_finished = false;
  }
  kill_point::reach("restore.marks_removed");
  if (!all_finished) return {};
  set(journal, "/state", "complete");
  KELVO_TRY(write_journal(journal_path, journal));
  kill_point::reach("restore.complete");
  return {};
}

Result<JournaledRestore> run_journaled(const RestorePlan& plan, std::chrono::system_clock::time_point now,
                                       const ByteProgress& progress, const CancelToken& cancel) {
  const fs::path backups = plan.data_root / "backups";
  const std::string stamp = backup::stamp(now);
  std::string name = "restore-" + stamp;
  for (unsigned n = 2; apply_id_taken(plan, backups, name); ++n) name = "restore-" + stamp + "-" + std::to_string(n);
  const std::string restore_id = name.substr(std::string_view("restore-").size());
  const fs::path folder = backups / name;
  KELVO_TRY(apply_make_folder(folder));

  JsonArray groups;
  for (const Group& group : plan.groups) groups.push_back(journal_group(group, restore_id));
  JsonArray categories;
  for (Category category : kSwapOrder) {
    for (const Group& group : plan.groups) {
      if (group.category == category) {
        categories.push_back(JsonObject{{"category", inventory::code(category)}, {"status", "pending"}});
        break;
      }
    }
  }
  JsonValue journal = JsonObject{
      {"format", "ostrelin_restore_journal_v1"},
      {"state", "prepared"},
      {"created", kelvo_core::log::timestamp(now)},
      {"backup_path", inventory::lossy_text(plan.backup_path)},
      {"backup", plan.manifest.summary()},
      {"same_platform", plan.same_platform},
      {"mark", make_mark()},
      {"groups", std::move(groups)},
      {"categories", std::move(categories)},
  };
  const fs::path journal_path = folder / "journal.json";
  KELVO_TRY(write_journal(journal_path, journal));
  kill_point::reach("restore.journal");

  auto applied = apply(plan, plan.backup_path, restore_id, folder, journal_path, journal, progress, cancel);
  if (!applied) {
    KelvoError error = std::move(applied).error();
    // The rollback must not be cancelled half-way by the token that may have stopped the apply.
    // Its own journal, just written from the plan: the plan's destinations bound it.
    SettleBounds bounds{{plan.data_root}, {}};
    for (const Group& group : plan.groups) bounds.locations.push_back(group.destination);
    auto settled = settle(journal_path, CancelToken(), bounds);
    if (settled) {
      if (!error.operation) error.operation = ErrorOperation::Restore;
      // What the rollback found in a destination's place and kept aside is named, with where.
      if (const JsonValue* kept = settled->as_object()->find("kept"); kept && kept->as_array()) {
        std::string names;
        for (const JsonValue& path : *kept->as_array()) {
          if (!path.as_string()) continue;
          names += names.empty() ? "" : ", ";
          names += *path.as_string();
          error.paths.push_back(os::path_from_utf8(*path.as_string()));
        }
        if (!names.empty())
          error.message += " The previous contents are back in place; what stood in the way and was not the restore's is kept at " +
                           names + ".";
      }
      return kelvo_base::fail(std::move(error));
    }
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::RecoveryRequired,
                         error.message + " The rollback also failed: " + settled.error().message)
            .with_operation(ErrorOperation::Restore)
            .with_reason(ErrorReason::RollbackFailure));
  }
  JournaledRestore done{folder, journal_path, {}};
  const JsonValue* state = journal.as_object()->find("state");
  if (state == nullptr || state->as_string() == nullptr || *state->as_string() != "complete") {
    for (std::size_t g = 0; g < plan.groups.size(); ++g) {
      const JsonObject* object = journal_group(journal, g);
      const JsonValue* status = object ? object->find("status") : nullptr;
      if (plan.groups[g].exists && !(status && status->as_string() && *status->as_string() == "finished"))
        done.left.push_back(sibling(plan.groups[g].destination, restore_id, "old"));
    }
  }
  return done;
}

namespace {

Result<backup::OpenedBackup> restore_open(const inventory::Inventory& inventory, const fs::path& backup_path,
                                          const CancelToken& cancel) {
  auto target = KELVO_TRY(backup::backup_target(inventory));
  return backup::open_backup_for_game(backup_path, target.game, std::span<const std::string>(target.revisions), cancel);
}

// The members the staging will not read, proven now: the staging proves each member it takes
// as it writes it, so that with these every member is proven, and each inflated once, before
// anything is swapped. A damaged one of these ends the restore before its journal exists.
Status restore_prove_unstaged(const RestorePlan& plan, const CancelToken& cancel) {
  std::unordered_set<std::string> staged;
  for (const Group& group : plan.groups) {
    for (const auto& [key, incoming] : group.incoming)
      if (const ManifestEntry* member = incoming.member()) staged.insert(backup::member_name(member->unit, member->path));
  }
  std::vector<const ManifestEntry*> rest;
  for (const ManifestEntry& entry : plan.manifest.entries)
    if (!staged.contains(backup::member_name(entry.unit, entry.path))) rest.push_back(&entry);
  return backup::prove_members(plan.backup_path, rest, cancel);
}

// A destination reached through a link with nothing at its end (the drive that holds a linked
// save folder unplugged) cannot take the exchange: its contents would be made in the link's
// place or beside it, where the game never looks, and a rename over the link fails. Refused
// before the journal exists, so nothing waits for a recovery.
std::optional<KelvoError> restore_unreachable(const RestorePlan& plan) {
  for (const Group& group : plan.groups) {
    // A link to nothing that the restore takes away is moved aside as itself; nothing is made
    // where it leads.
    if (group.takes_away) continue;
    if (auto link = backup::dangling_link_on(group.destination))
      return backup::unreachable_error(group.destination, *link, "restore", ErrorOperation::Restore);
  }
  return std::nullopt;
}

// A destination at which stands something the exchange cannot take the place of: a FIFO,
// socket or device, or a folder where a file goes and a file where a folder goes, itself or at
// the end of a link. Staged beside it, the new contents would be made in a folder that is not
// the installation's (beside /dev/zero), and a rollback of an exchange that never happened
// would remove what stands there. Refused before the journal exists, so nothing waits for a
// recovery and nothing is made anywhere. What stands at the installation's own name for a
// settings file is exchanged as itself instead (see Group::replaces_odd).
std::optional<KelvoError> restore_unusable(const RestorePlan& plan) {
  for (const Group& group : plan.groups) {
    if (group.replaces_odd) continue;
    const auto own = os::attributes_nofollow(group.destination);
    if (!own) continue;
    const auto status = os::status_follow(group.destination);
    if (!status) continue;
    const os::FileType wanted = group.kind == UnitKind::File ? os::FileType::Regular : os::FileType::Directory;
    if (status->type == wanted) continue;
    const std::string what = status->type == os::FileType::Directory ? "a folder"
                             : status->type == os::FileType::Regular ? "a file"
                                                                     : "a FIFO, socket or device";
    std::string stands = "it is " + what;
    if (own->is_link) {
      const auto target = os::link_target(group.destination);
      stands = "it is a link to " + (target ? inventory::lossy_text(*target) : std::string("a path")) + ", which is " +
               what;
    }
    return KelvoError::make(ErrorKind::InvalidSettings,
                            "The restore cannot replace " + inventory::lossy_text(group.destination) + ": " + stands +
                                ", not a " + (wanted == os::FileType::Regular ? "regular file" : "folder") +
                                ". Move it away, then restore again")
        .with_subject(kelvo_base::Subject::Destination)
        .with_operation(ErrorOperation::Restore)
        .with_path(group.destination);
  }
  return std::nullopt;
}

Result<RestorePlan> restore_plan_of(const inventory::Inventory& inventory, const backup::OpenedBackup& opened,
                                    const RestoreOptions& options, const CancelToken& cancel) {
  auto plan = plan_restore(inventory, opened, options, cancel);
  if (!plan && !plan.error().operation) plan.error().operation = ErrorOperation::Restore;
  return plan;
}

}  // namespace

Result<RestorePlan> restore_preview(const inventory::Inventory& inventory, const fs::path& backup_path,
                                    const RestoreOptions& options, const CancelToken& cancel) {
  auto opened = KELVO_TRY(restore_open(inventory, backup_path, cancel));
  return restore_plan_of(inventory, opened, options, cancel);
}

Result<JsonValue> restore(const inventory::Inventory& inventory, const fs::path& backup_path,
                          const RestoreOptions& options, const ByteProgress& progress, const CancelToken& cancel) {
  // The members are proven below, each as it is read; the rest of the opening's proof is here.
  auto target = KELVO_TRY(backup::backup_target(inventory));
  auto opened = KELVO_TRY(
      backup::open_backup_unread(backup_path, target.game, std::span<const std::string>(target.revisions)));
  auto quiet = KELVO_TRY(session::quiesce(inventory.roots.activation, ErrorOperation::Restore));
  // No restore runs while this one holds the installation quiet: what a stopped one left of
  // its journal's writes can go.
  remove_stopped_restore_leftovers(inventory.roots.data);
  if (auto pending = pending_restore(inventory.roots.data)) return kelvo_base::fail(pending_restore_error(*pending));
  auto plan = KELVO_TRY(restore_plan_of(inventory, opened, options, cancel));
  KELVO_TRY(restore_prove_unstaged(plan, cancel));
  if (plan.groups.empty() && !plan.touch_preferences) {
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::InvalidInput, "Nothing in this backup can be restored here")
            .with_operation(ErrorOperation::Restore));
  }
  if (auto refusal = restore_unreachable(plan)) return kelvo_base::fail(std::move(*refusal));
  if (auto refusal = restore_unusable(plan)) return kelvo_base::fail(std::move(*refusal));
  if (auto refusal = space_refusal(plan.required_bytes(), kelvo_native::system::available_space(plan.data_root)))
    return kelvo_base::fail(std::move(*refusal));
  auto done = KELVO_TRY(run_journaled(plan, std::chrono::system_clock::now(), progress, cancel));

  JsonValue touch = nullptr;
  if (plan.touch_preferences) {
    auto bytes = KELVO_TRY(member_bytes(plan.backup_path, *plan.touch_preferences, cancel));
    touch = JsonValue(kelvo_base::legacy_json::load_object(bytes).value_or(JsonObject{}));
  }
  JsonArray groups;
  for (const Group& group : plan.groups) groups.push_back(group.to_value());
  JsonArray warnings;
  for (const auto& warning : plan.warnings) warnings.push_back(warning);
  JsonArray kept;
  for (const auto& text : plan.kept_settings) kept.push_back(text);
  (void)quiet;
  JsonObject result{
      {"format", "ostrelin_restore_result_v1"},
      {"snapshot", inventory::lossy_text(done.folder / "snapshot")},
      {"journal", inventory::lossy_text(done.journal)},
      {"groups", std::move(groups)},
      {"skipped", skipped_value(plan)},
      {"warnings", std::move(warnings)},
      {"kept_settings", std::move(kept)},
      {"touch_preferences", std::move(touch)},
  };
  // Only a restore that left its previous contents on a drive that went away says so: they stay
  // named until the recovery removes them.
  if (!done.left.empty()) {
    JsonArray left;
    for (const fs::path& path : done.left) left.push_back(inventory::lossy_text(path));
    result.append_new("kept", std::move(left));
  }
  return JsonValue(std::move(result));
}

}  // namespace kelvo_core::restore
