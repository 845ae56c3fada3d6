/*
 * Plans an update by comparing two manifests with the files on disk, and returns lists of changes
 * without carrying them out. derive_changes covers the members the manifests list: it asks
 * live_digest for the state of each file that has an installed record, then sorts the result by
 * rank and path. metadata_changes covers the manifest and signature files, which have no records,
 * by hashing what stands on disk. When a file to be hashed cannot be read or is held by another
 * program, the whole plan fails, so a caller gets a complete list or an error.
 */
#include "kelvo_core/update/member_changes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>

#include "kelvo_base/file_holders.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/update/update_journal.hpp"

namespace kelvo_core::package_inventory {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

// The update always places the Windows release's files, whatever host plans it.
constexpr std::string_view kChangesTarget = "x86_64-w64-windows-gnu";

// Ranks of the change order: the runtime executable, the rest of the runtime folder, every
// other member, the front end.
int member_change_rank(std::string_view path, const layout::ReleasePlatform& row) {
  // The exact match has to come before the prefix test: an executable that lies below runtime/
  // would otherwise get rank 1 and lose its place at the front.
  if (path == row.runtime) return 0;
  if (path.starts_with("runtime/")) return 1;
  if (path == row.front_end) return 3;
  return 2;
}

}  // namespace

std::string_view code(ChangeAction action) {
  switch (action) {
    case ChangeAction::Replace: return "replace";
    case ChangeAction::Add: return "add";
    case ChangeAction::Remove: return "remove";
  }
  // Reached only by a value outside the three enumerators, which the switch does not catch.
  return "replace";
}

KelvoError held_file(const fs::path& path) {
  // The open already failed as held: an incomplete scan only names fewer programs.
  const std::vector<std::string> holders = kelvo_base::file_holders::processes_using(path).names;
  // Joins the names with a comma and a space, so "a" and "b" become "a, b". An empty list leaves
  // the text empty, which selects the general wording below.
  std::string named;
  for (const std::string& holder : holders) {
    if (!named.empty()) named += ", ";
    named += holder;
  }
  if (named.empty()) named = "another program";
  return KelvoError::make(ErrorKind::Busy,
                          "Close Ostrelin before updating: " + os::path_to_utf8(path) + " is in use by " + named)
      .with_path(path)
      .with_operation(ErrorOperation::PackageReplace)
      .with_reason(ErrorReason::VerifiedFileHolder);
}

Result<std::string> live_file_digest(const fs::path& path) {
  // Opening first tells a file another program holds (Windows refuses the open with a sharing
  // or lock violation, or access denied) from one that cannot be read for another reason,
  // which the digest itself reports.
  {
    // The probe lives only inside this block, so it is gone before the digest runs. Its bytes are
    // never used; only the way the open fails matters.
    auto probe = os::File::open_read(path);
    if (!probe) {
      const os::OsError& e = probe.error();
      if (e.is_windows(32) || e.is_windows(33) || os::is_locked_failure(e)) return fail(held_file(path));
    }
  }
  return update_journal::digest(path);
}

Result<std::optional<std::string>> live_digest(const fs::path& path, std::uint64_t recorded_bytes) {
  // Looks at the path itself before anything follows it. A link has to be caught here, because
  // status_follow reports on the link's target and would let a link to a plain file pass as a
  // member.
  auto attributes = os::attributes_nofollow(path);
  if (!attributes) return std::optional<std::string>();
  auto not_regular = [&] { return package_error(os::path_to_utf8(path) + " is not a regular file"); };
  if (attributes->is_directory || attributes->is_link) return fail(not_regular());
  auto status = os::status_follow(path);
  // The second lookup can fail although the first succeeded, for instance when the file is removed
  // in between; that counts as absent too.
  if (!status) return std::optional<std::string>();
  // A pipe or a device is no member either, and reading one could wait for ever.
  if (status->type != os::FileType::Regular) return fail(not_regular());
  // Another size already proves other content, so hashing is skipped. The empty text can never
  // equal a 64-digit digest: with 100 bytes recorded and 90 on disk, a caller's comparison with
  // the recorded SHA-256 fails and the file counts as modified.
  if (status->size != recorded_bytes) return std::optional<std::string>(std::string());
  return std::optional<std::string>(KELVO_TRY(live_file_digest(path)));
}

// Works in two passes: the new manifest's members give additions and replacements, then the
// installed members the new one lacks give removals. A path is in only one pass, so it gets at
// most one change.
Result<ChangeSet> derive_changes(const fs::path& root, const ReleaseManifest& installed, const ReleaseManifest& next) {
  const layout::ReleasePlatform row = KELVO_TRY(layout::for_target(kChangesTarget));
  // Keys and pointers refer into the two manifests, which must stay unchanged while the maps are
  // in use. parse_manifest refuses duplicate paths, so emplace drops no record.
  std::map<std::string_view, const FileRecord*> old_by_path;
  std::map<std::string_view, const FileRecord*> new_by_path;
  for (const FileRecord& record : installed.files) old_by_path.emplace(record.path, &record);
  for (const FileRecord& record : next.files) new_by_path.emplace(record.path, &record);

  ChangeSet set;
  for (const auto& [path, n] : new_by_path) {
    const fs::path place = KELVO_TRY(kelvo_catalog::paths::join_posix(root, path));
    const auto found = old_by_path.find(path);
    if (found == old_by_path.end()) {
      // Asks only whether something stands there, not what it is. With no installed record there
      // is nothing to compare it with, so it is noted as a local file and the change stays an
      // addition.
      if (os::attributes_nofollow(place)) set.locally_modified.emplace_back(path);
      set.changes.push_back(Change{std::string(path), ChangeAction::Add, std::nullopt, *n});
      continue;
    }
    const FileRecord& o = *found->second;
    std::optional<std::string> live = KELVO_TRY(live_digest(place, o.bytes));
    if (!live && path == row.runtime) {
      // Older layouts keep the runtime only as the playable-title executable in the root.
      const fs::path playable = KELVO_TRY(kelvo_catalog::paths::join_posix(root, row.playable_title));
      // Only a copy with exactly the installed digest stands in for the missing runtime. Any other
      // copy leaves `live` empty, and the runtime is then replaced.
      const std::optional<std::string> root_copy = KELVO_TRY(live_digest(playable, o.bytes));
      if (root_copy == o.sha256) live = o.sha256;
    }
    // A missing file is not a modified one; the condition below tests for it separately.
    const bool modified = live && *live != o.sha256;
    if (modified) set.locally_modified.emplace_back(path);
    // The comparison is with the installed record, not the new one. If the manifests record A and
    // B and the disk already holds B, the member still counts as modified and is replaced. If both
    // record A and the disk holds A, it is only counted as unchanged.
    if (o.sha256 != n->sha256 || o.bytes != n->bytes || modified || !live) {
      set.changes.push_back(Change{std::string(path), ChangeAction::Replace, o, *n});
    } else {
      ++set.unchanged;
    }
  }
  for (const auto& [path, o] : old_by_path) {
    if (new_by_path.contains(path)) continue;
    const fs::path place = KELVO_TRY(kelvo_catalog::paths::join_posix(root, path));
    const std::optional<std::string> live = KELVO_TRY(live_digest(place, o->bytes));
    if (!live) continue;  // already gone
    // A local edit does not save a member from removal; it is only reported beside the change.
    if (*live != o->sha256) set.locally_modified.emplace_back(path);
    set.changes.push_back(Change{std::string(path), ChangeAction::Remove, *o, std::nullopt});
  }
  // Rank decides first, then the path in byte order: runtime/z.dll has rank 1 and comes before
  // docs/a.txt with rank 2. Paths are unique here, so no two changes tie and the order is the same
  // on every run.
  std::sort(set.changes.begin(), set.changes.end(), [&](const Change& a, const Change& b) {
    return std::make_tuple(member_change_rank(a.path, row), std::string_view(a.path)) <
           std::make_tuple(member_change_rank(b.path, row), std::string_view(b.path));
  });
  // The two passes each append in path order, which leaves two sorted runs that must be merged
  // into one.
  std::sort(set.locally_modified.begin(), set.locally_modified.end());
  return set;
}

bool preserved(std::string_view path) {
  // Without a slash the whole path is its own first component, so "data" and "data/x/y" are both
  // matched by folder name.
  const std::string_view first = path.substr(0, path.find('/'));
  static constexpr std::array<std::string_view, 5> kPreservedFolders = {"data", "logs", "savestates",
                                                                         "private-plugins", ".kelvo-update"};
  if (std::find(kPreservedFolders.begin(), kPreservedFolders.end(), first) != kPreservedFolders.end()) return true;
  if (first.starts_with(".update-") || first.starts_with(".kelvo-activation")) return true;
  static constexpr std::array<std::string_view, 6> kPreservedFiles = {
      "Ostrelin.exe", "Ostrelin.launch.json", "ostrelin_title_aot.dll",
      "Morrowgleam",  "Morrowgleam.exe",      "Morrowgleam.launch.json"};
  // Compares the whole path, so these names are preserved only in the root: "Ostrelin.exe"
  // matches, "docs/Ostrelin.exe" does not.
  return std::find(kPreservedFiles.begin(), kPreservedFiles.end(), path) != kPreservedFiles.end();
}

}  // namespace kelvo_core::package_inventory

namespace kelvo_core::update {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using package_inventory::Change;
using package_inventory::ChangeAction;
using package_inventory::FileRecord;

namespace {

// The record of a metadata file as it stands on disk: none unless a regular file is there.
Result<std::optional<FileRecord>> metadata_disk_record(const fs::path& root, std::string_view relative) {
  const fs::path place = KELVO_TRY(kelvo_catalog::paths::join_posix(root, relative));
  auto status = os::status_follow(place);
  if (!status || status->type != os::FileType::Regular) return std::optional<FileRecord>();
  // A file that is present but cannot be read is an error. Treating it as absent would turn a
  // replacement into an addition and lose the old record.
  auto bytes = kelvo_base::fsutil::read_file(place, kelvo_base::fsutil::kDocumentLimit);
  if (!bytes) return kelvo_base::fail(KelvoError::io("Cannot read " + os::path_to_utf8(place), std::move(bytes).error()));
  return std::optional<FileRecord>(
      FileRecord{std::string(relative), "metadata", kelvo_base::hashing::sha256_hex(*bytes), bytes->size()});
}

Change metadata_placed(FileRecord next, std::optional<FileRecord> disk) {
  // The path is copied and the action chosen before `next` and `disk` are moved from.
  std::string path = next.path;
  const ChangeAction action = disk ? ChangeAction::Replace : ChangeAction::Add;
  return Change{std::move(path), action, std::move(disk), std::move(next)};
}

}  // namespace

Result<std::vector<Change>> metadata_changes(const fs::path& root, std::string_view installed_relative,
                                             const package_inventory::ReleaseManifest& next,
                                             const std::optional<std::string>& signature_bytes) {
  std::vector<Change> changes;
  // Digest and size come from the bytes as read, so the record describes the manifest file itself
  // and not a rewritten form of its JSON.
  FileRecord manifest{next.relative_path, "manifest", kelvo_base::hashing::sha256_hex(next.raw_bytes),
                      next.raw_bytes.size()};
  changes.push_back(metadata_placed(std::move(manifest), KELVO_TRY(metadata_disk_record(root, next.relative_path))));
  // A manifest left at the old place could be taken for the current one: installed_manifest looks
  // in the root first, so an old root manifest would hide a new one in docs/. The removal is
  // listed only if the file is really there.
  if (installed_relative != next.relative_path) {
    if (auto old = KELVO_TRY(metadata_disk_record(root, installed_relative)))
      changes.push_back(Change{std::string(installed_relative), ChangeAction::Remove, std::move(*old), std::nullopt});
  }
  const std::string signature = package_inventory::signature_relative(next.relative_path);
  // Both branches need the disk state: with new signature bytes it chooses between adding and
  // replacing, without them it tells whether there is anything to remove.
  std::optional<FileRecord> on_disk = KELVO_TRY(metadata_disk_record(root, signature));
  if (signature_bytes) {
    FileRecord record{signature, "signature", kelvo_base::hashing::sha256_hex(*signature_bytes),
                      signature_bytes->size()};
    changes.push_back(metadata_placed(std::move(record), std::move(on_disk)));
  } else if (on_disk) {
    // Otherwise an earlier signature would stay beside a manifest that came without one.
    changes.push_back(Change{signature, ChangeAction::Remove, std::move(on_disk), std::nullopt});
  }
  return changes;
}

}  // namespace kelvo_core::update
