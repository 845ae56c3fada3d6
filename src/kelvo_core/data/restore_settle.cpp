#include "kelvo_core/data/restore_settle.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::restore {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace kill_point = kelvo_base::kill_point;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::KelvoError;

namespace {

KelvoError settle_failure(std::string message) {
  return KelvoError::make(ErrorKind::RecoveryRequired, std::move(message))
      .with_operation(ErrorOperation::Restore)
      .with_reason(ErrorReason::RollbackFailure);
}

bool settle_exists(const fs::path& path) { return static_cast<bool>(os::attributes_nofollow(path)); }

struct SettleGroup {
  const JsonObject* object = nullptr;
  fs::path destination;
  fs::path fresh;
  fs::path old;
  // The destination lies in none of the installation's roots (a routed save folder, a folder
  // the launch profile names): the journal's word alone does not let the settlement change it.
  bool outside = false;
  // The file numbers of the outside destination's volume last, so an identity the restore
  // recorded that does not match proves the thing there is not the one the restore moved.
  bool lasting = true;
  // The one volume number every identity the group recorded names (none when it recorded none,
  // or identities of several volumes), and the number of the volume that holds the
  // destination's folder now (none when that folder cannot be read).
  std::optional<std::uint64_t> recorded_volume;
  std::optional<std::uint64_t> volume_now;
  // The journal's mark (empty for a journal from before marks), and what the group staged:
  // a folder holding that mark, or a file with this digest (see make_mark).
  std::string mark;
  bool directory = true;
  std::string new_sha256;
  // The digest of the file the exchange moved aside (a file group whose destination existed).
  std::string old_sha256;
  // The group staged nothing: the exchange only moves what stood at the destination aside.
  bool takes_away = false;
  std::size_t index = 0;
  std::string restore_id;
};

// An identity as the journal stores it: volume number and file number, both hexadecimal,
// joined by ":".
struct SettleIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

std::optional<SettleIdentity> settle_parse_identity(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  SettleIdentity out;
  const auto number = [](std::string_view digits, std::uint64_t& value) {
    const char* end = digits.data() + digits.size();
    const auto read = std::from_chars(digits.data(), end, value, 16);
    return !digits.empty() && read.ec == std::errc() && read.ptr == end;
  };
  if (!number(text.substr(0, colon), out.volume) || !number(text.substr(colon + 1), out.index)) return std::nullopt;
  return out;
}

// The members of a group that carry an identity the exchange recorded.
constexpr const char* kSettleIdentityMembers[] = {"new_identity", "old_identity"};

// The volume number the group's recorded identities share; none when it recorded none, when
// one cannot be read, or when they name more than one volume: siblings in one folder lie on
// one volume, so identities of two volumes are not one exchange's.
std::optional<std::uint64_t> settle_recorded_volume(const JsonObject& group) {
  std::optional<std::uint64_t> volume;
  for (const char* member : kSettleIdentityMembers) {
    const JsonValue* value = group.find(member);
    const std::string* text = value ? value->as_string() : nullptr;
    if (text == nullptr) continue;
    const auto identity = settle_parse_identity(*text);
    if (!identity || (volume && *volume != identity->volume)) return std::nullopt;
    volume = identity->volume;
  }
  return volume;
}

// Whether `path`, which lies inside `base`, and every folder between the two are no links: a
// settlement that went through one would change files elsewhere. A path that does not exist is
// no link.
bool settle_no_link_below(const fs::path& base, const fs::path& path) {
  for (fs::path p = path; !backup::same_path(p, base); p = p.parent_path()) {
    if (!p.has_relative_path()) return false;  // climbed past `base` without meeting it
    if (const auto attributes = os::attributes_nofollow(p); attributes && attributes->is_link) return false;
  }
  return true;
}

// Whether the destination belongs to the installation: no root and holding none, named without
// "." or ".." components, and either strictly inside one of its roots or one of the inventory's
// locations or inside one, with no link from there down to it.
// A link at the destination is admitted only where the group records that its restore moves
// that link aside as itself (it leads to no settings file) and the link still names exactly
// what was recorded; the settlement then only moves it, never writes through it.
bool settle_destination_owned(const fs::path& destination, const SettleBounds& bounds, bool link_recorded) {
  for (const fs::path& part : destination)
    if (part == "." || part == "..") return false;
  for (const fs::path& root : bounds.roots)
    if (!root.empty() && backup::is_within(root, destination)) return false;
  const auto attributes = os::attributes_nofollow(destination);
  const bool link = attributes && attributes->is_link;
  if (link && !link_recorded) return false;
  const fs::path below = link ? destination.parent_path() : destination;
  // A link that is itself the location admitting it has no folder of its own below the location.
  auto admits = [&](const fs::path& base) {
    return !base.empty() && backup::is_within(destination, base) &&
           ((link && backup::same_path(base, destination)) || settle_no_link_below(base, below));
  };
  return std::any_of(bounds.roots.begin(), bounds.roots.end(), admits) ||
         std::any_of(bounds.locations.begin(), bounds.locations.end(), admits);
}

KelvoError settle_refusal(std::string_view destination) {
  return settle_failure("The restore journal names paths that its restore did not write (" + std::string(destination) +
                        ")");
}

// The group's paths, refused unless they are exactly what a restore of this installation
// writes: a forged or damaged journal must not make the settlement move or delete anything
// else.
Result<SettleGroup> settle_paths(const JsonObject& group, std::string_view restore_id, const fs::path& folder,
                                 const SettleBounds& bounds, bool marked) {
  auto destination_text = KELVO_TRY(group_text(group, "destination"));
  auto new_text = KELVO_TRY(group_text(group, "new"));
  auto old_text = KELVO_TRY(group_text(group, "old"));
  SettleGroup out;
  out.object = &group;
  out.destination = os::path_from_utf8(destination_text);
  out.fresh = os::path_from_utf8(new_text);
  out.old = os::path_from_utf8(old_text);
  const KelvoError refusal = settle_refusal(destination_text);
  if (!out.destination.is_absolute() || !out.destination.has_filename()) return kelvo_base::fail(refusal);
  if (out.fresh != sibling(out.destination, restore_id, "new") || out.old != sibling(out.destination, restore_id, "old"))
    return kelvo_base::fail(refusal);
  if (backup::is_within(folder, out.destination)) return kelvo_base::fail(refusal);
  bool link_recorded = false;
  if (const JsonValue* link = group.find("link"); link && link->as_string()) {
    const auto stored = os::link_target(out.destination);
    link_recorded = stored && inventory::lossy_text(*stored) == *link->as_string();
  }
  // A journal with marks never writes through what stands at the destination unless it holds
  // the mark, and moves a link found there aside as itself: another program's link put at the
  // live name is admitted, to be kept aside.
  if (!settle_destination_owned(out.destination, bounds, link_recorded || marked)) return kelvo_base::fail(refusal);
  out.outside = !inside_roots(out.destination, bounds.roots);
  out.lasting = file_numbers_last(out.destination);
  out.recorded_volume = settle_recorded_volume(group);
  if (const auto folder = identity_text(out.destination.parent_path()))
    if (const auto identity = settle_parse_identity(*folder)) out.volume_now = identity->volume;
  return out;
}

Result<fs::path> settle_join(const fs::path& root, std::string_view relative) {
  auto joined = join_relative(root, relative);
  if (!joined) return kelvo_base::fail(settle_failure("The restore journal has an unusable path " + std::string(relative)));
  return *joined;
}

// What the group's snapshot keeps besides files: each link's relative path with the text it
// stored, and the empty folders. A journal of a group that held none (or of a restore from
// before such records) has neither.
struct SettleKeptShapes {
  std::map<std::string, std::string> links;
  std::set<std::string> folders;
};

Result<SettleKeptShapes> settle_kept_shapes(const JsonObject& object) {
  SettleKeptShapes out;
  if (const JsonValue* links = object.find("links"); links && links->as_array()) {
    for (const JsonValue& item : *links->as_array()) {
      const JsonObject* link = item.as_object();
      if (link == nullptr) continue;
      auto path = KELVO_TRY(group_text(*link, "path"));
      auto target = KELVO_TRY(group_text(*link, "target"));
      if (path.empty() || !join_relative(fs::path("."), path))
        return kelvo_base::fail(settle_failure("The restore journal has an unusable path " + std::string(path)));
      out.links.insert_or_assign(std::string(path), std::string(target));
    }
  }
  if (const JsonValue* folders = object.find("empty_folders"); folders && folders->as_array()) {
    for (const JsonValue& item : *folders->as_array()) {
      const std::string* path = item.as_string();
      if (path == nullptr) continue;
      if (path->empty() || !join_relative(fs::path("."), *path))
        return kelvo_base::fail(settle_failure("The restore journal has an unusable path " + *path));
      out.folders.insert(*path);
    }
  }
  return out;
}

// Whether every folder between `base` and `path` (neither included) is a plain folder: no link
// and nothing else. What the exchange moved in holds no links, so a name reached through one
// lies in what the user had, or outside.
bool settle_plain_folders_between(const fs::path& base, const fs::path& path) {
  for (fs::path p = path.parent_path(); !backup::same_path(p, base); p = p.parent_path()) {
    if (!p.has_relative_path()) return false;
    const auto attributes = os::attributes_nofollow(p);
    if (!attributes || attributes->is_link || !attributes->is_directory) return false;
  }
  return true;
}

// Whether `path` holds the link the snapshot recorded there, storing exactly that text.
bool settle_is_recorded_link(const fs::path& path, const std::string& text) {
  const auto attributes = os::attributes_nofollow(path);
  if (!attributes || !attributes->is_link) return false;
  const auto stored = os::link_target(path);
  return stored && inventory::lossy_text(*stored) == text;
}

// Removes what a restore added at `key` of the destination, and the folders above it that this
// leaves empty, up to the destination or a folder the snapshot recorded as empty: the staged
// contents made them for the added files. Nothing is removed through a link, and a link or an
// empty folder the snapshot recorded at that name is the user's, put back already.
Status settle_remove_added(const fs::path& destination, const std::string& key, const SettleKeptShapes& shapes) {
  auto target = KELVO_TRY(settle_join(destination, key));
  if (!settle_plain_folders_between(destination, target)) return {};
  const auto attributes = os::attributes_nofollow(target);
  if (!attributes) return {};
  if (const auto link = shapes.links.find(key); link != shapes.links.end() && settle_is_recorded_link(target, link->second))
    return {};
  if (shapes.folders.contains(key) && attributes->is_directory && !attributes->is_link) return {};
  KELVO_TRY(remove_path(target));
  std::string above = key;
  for (fs::path folder = target.parent_path(); !backup::same_path(folder, destination);
       folder = folder.parent_path()) {
    const auto slash = above.rfind('/');
    if (slash == std::string::npos) break;
    above.erase(slash);
    if (shapes.folders.contains(above)) break;
    const auto listed = os::list_folder(folder);
    if (!listed || !listed->empty()) break;
    KELVO_TRY(remove_path(folder));
  }
  return {};
}

// Makes the folders from `destination` down to `folder`, through plain folders only: a link
// or a file on the way is refused, never followed or replaced.
Status settle_make_folders(const fs::path& destination, const fs::path& folder) {
  bool plain = true;
  for (fs::path p = folder; plain && !backup::same_path(p, destination); p = p.parent_path()) {
    if (!p.has_relative_path()) {
      plain = false;
    } else if (const auto attributes = os::attributes_nofollow(p)) {
      plain = attributes->is_directory && !attributes->is_link;
    }
  }
  if (!plain)
    return kelvo_base::fail(settle_failure("The restore cannot put back " + inventory::lossy_text(folder) +
                                           ": something other than a folder stands on its way"));
  if (auto made = os::create_directories(folder); !made)
    return kelvo_base::fail(kelvo_base::fsutil::file_error("Cannot create", folder, made.error()));
  return {};
}

// Puts back a link the snapshot recorded, storing the recorded text and never followed: the
// snapshot's own copy gives the exact bytes of that text (and whether it is a folder's link),
// the journal's text where that copy is missing or differs.
Status settle_put_back_link(const fs::path& destination, const fs::path& snapshot, const std::string& key,
                            const std::string& text) {
  auto at = KELVO_TRY(settle_join(destination, key));
  KELVO_TRY(settle_make_folders(destination, at.parent_path()));
  if (settle_is_recorded_link(at, text)) return {};
  if (os::attributes_nofollow(at))
    return kelvo_base::fail(settle_failure("The restore cannot put back the link " + inventory::lossy_text(at) +
                                           " to " + text + ": something else stands there"));
  fs::path stored = os::path_from_utf8(text);
  bool folder = false;
  const auto kept = join_relative(snapshot, key);
  if (kept && settle_is_recorded_link(*kept, text)) {
    stored = *os::link_target(*kept);
    const auto attributes = os::attributes_nofollow(*kept);
    folder = attributes && attributes->is_directory;
  } else {
    const fs::path reached = stored.is_absolute() ? stored : at.parent_path() / stored;
    const auto status = os::status_follow(reached);
    folder = status && status->type == os::FileType::Directory;
  }
  if (auto made = os::create_link(stored, at, folder); !made)
    return kelvo_base::fail(kelvo_base::fsutil::file_error("Cannot put back the link", at, made.error()));
  return {};
}

// Rebuilds the destination as it was before the exchange from what the restore moved in (or
// from the previous contents an earlier settlement already put back): what the restore added
// goes, the files it replaced or removed come back from the snapshot, and so do the links and
// empty folders, each as itself.
Status settle_from_snapshot(const SettleGroup& group, const fs::path& folder, const CancelToken& cancel) {
  const JsonObject& object = *group.object;
  auto name = KELVO_TRY(group_text(object, "name"));
  auto kind = KELVO_TRY(group_text(object, "kind"));
  if (name.find('/') != std::string_view::npos || !join_relative(folder / "snapshot", name))
    return kelvo_base::fail(settle_failure("The restore journal has an unusable group name " + std::string(name)));
  const fs::path snapshot = folder / "snapshot" / os::path_from_utf8(name);
  // A link at the destination is one the group recorded (no other is admitted), moved aside
  // as itself and back in place: nothing is removed or written through it.
  if (const auto own = os::attributes_nofollow(group.destination); own && own->is_link) return {};
  const SettleKeptShapes shapes = kind == "file" ? SettleKeptShapes{} : KELVO_TRY(settle_kept_shapes(object));
  if (const auto* added = object.find("added"); added && added->as_array()) {
    for (const JsonValue& item : *added->as_array()) {
      const std::string* relative = item.as_string();
      if (relative == nullptr) continue;
      if (kind == "file") {
        KELVO_TRY(remove_path(KELVO_TRY(settle_join(group.destination, *relative))));
      } else {
        KELVO_TRY(settle_remove_added(group.destination, *relative, shapes));
      }
    }
  }
  if (const auto* files = object.find("snapshot"); files && files->as_array()) {
    for (const JsonValue& item : *files->as_array()) {
      const JsonObject* element = item.as_object();
      const JsonValue* path_value = element ? element->find("path") : nullptr;
      const std::string relative = path_value && path_value->as_string() ? *path_value->as_string() : std::string();
      fs::path source = snapshot;
      if (kind != "file") source = KELVO_TRY(settle_join(snapshot, relative));
      auto target = KELVO_TRY(settle_join(group.destination, relative));
      auto proof = KELVO_TRY(copy_verified(source, target, cancel));
      const JsonValue* digest = element ? element->find("sha256") : nullptr;
      if (digest == nullptr || digest->as_string() == nullptr || *digest->as_string() != proof.sha256)
        return kelvo_base::fail(settle_failure("The restore snapshot of " + std::string(name) + " is damaged"));
    }
  }
  if (shapes.links.empty() && shapes.folders.empty()) return {};
  kill_point::reach("settle.rebuilt-files");
  for (const std::string& key : shapes.folders)
    KELVO_TRY(settle_make_folders(group.destination, KELVO_TRY(settle_join(group.destination, key))));
  for (const auto& [key, text] : shapes.links) KELVO_TRY(settle_put_back_link(group.destination, snapshot, key, text));
  return {};
}

// One change of a group's settlement, in the order carried out.
struct SettleStep {
  enum class Kind : std::uint8_t {
    Remove,   // `path` goes, with everything in it
    Move,     // `path` is renamed to `to` (destroys nothing)
    Keep,     // `path` stays as it is, unproven, and is named in the outcome
    Rebuild,  // the destination is rebuilt from the snapshot
    KeepAside,   // `path` (not the restore's) moves to a free "kept" sibling, named in the outcome
    RemoveMark,  // the restore's mark file goes from the folder `path`
    Checkpoint,  // the group's status becomes `status` in the journal on disk
  };
  Kind kind;
  fs::path path;
  fs::path to = {};
  std::string status = {};
};
using SettleSteps = std::vector<SettleStep>;

// What the identity the group's `member` recorded says of what lies at `path`: that it is the
// one recorded, that nothing was recorded (or nothing lies there), or that it is another.
enum class SettleProof : std::uint8_t { Proven, Unrecorded, Disproven };

//
// An identity is the volume's number and the file's number on it. Where file numbers last, a
// volume mounted again keeps its file numbers but may get another volume number (a drive
// plugged in again, a loop image attached again, a network, overlay or btrfs mount made anew):
// the file number alone then proves the thing, provided the volume number changed as a whole:
// every identity the group recorded names one volume, the folder that holds the destination
// now lies on another, and the thing at `path` lies on that folder's volume. A file number
// that differs disproves it on any volume number.
SettleProof settle_proof(const SettleGroup& group, const fs::path& path, std::string_view member) {
  const JsonValue* recorded = group.object->find(member);
  const std::string* text = recorded ? recorded->as_string() : nullptr;
  if (text == nullptr || !settle_exists(path)) return SettleProof::Unrecorded;
  const auto found = identity_text(path);
  if (!found) return SettleProof::Disproven;
  // Where numbers are handed out anew with each mount, a match proves nothing: another folder
  // may carry the recorded number now.
  if (!group.lasting) return SettleProof::Unrecorded;
  if (*found == *text) return SettleProof::Proven;
  const auto was = settle_parse_identity(*text);
  const auto is = settle_parse_identity(*found);
  if (!was || !is || was->index != is->index || was->volume == is->volume) return SettleProof::Disproven;
  const bool remounted = group.lasting && group.recorded_volume == was->volume && group.volume_now &&
                         *group.volume_now != was->volume && *group.volume_now == is->volume;
  return remounted ? SettleProof::Proven : SettleProof::Disproven;
}

// Whether what lies at `path` is the one the group's `member` recorded. A path that is gone
// or a member that is missing proves nothing.
bool settle_identity_matches(const SettleGroup& group, const fs::path& path, std::string_view member) {
  return settle_proof(group, path, member) == SettleProof::Proven;
}

// Whether an identity the group recorded says that what lies at `path` is not the one the
// restore made or moved, on a volume whose file numbers last: then the journal is not this
// restore's, and the settlement changes nothing. Elsewhere (FAT, exFAT) a number that changed
// proves nothing either way.
bool settle_disproven(const SettleGroup& group, const fs::path& path, std::string_view member) {
  return group.lasting && settle_proof(group, path, member) == SettleProof::Disproven;
}

// Whether the group carries any identity the exchange recorded; a journal that carries none
// was not written by a restore of ours once its exchange began.
bool settle_has_identities(const SettleGroup& group) {
  for (const char* member : kSettleIdentityMembers)
    if (const JsonValue* value = group.object->find(member); value && value->as_string()) return true;
  return false;
}

// Whether the destination is a second name of the file at the "old" name: where a volume
// refuses the no-replace flag a file is moved by a hard link to the new name and an unlink of
// the old one (NFS), and a stop between the two, in the exchange's move aside or in a
// settlement's move back, leaves one file under both names. Removing the destination's name
// then loses nothing: the old name holds the file.
bool settle_second_name(const SettleGroup& group) {
  const auto own = os::attributes_nofollow(group.destination);
  if (!own || own->is_directory || own->is_link || !settle_exists(group.old)) return false;
  const auto destination = identity_text(group.destination);
  const auto old = identity_text(group.old);
  return destination && old && *destination == *old;
}

// Whether what lies at the "old" name is not what this restore moved aside: the destination is
// still the one the exchange recorded as it began, so its move aside never happened (the name
// was taken when it was tried), and the "old" name holds something else. A rollback leaves
// both where they are: moving that thing into the destination's place would replace the live
// files with it.
bool settle_old_foreign(const SettleGroup& group) {
  return settle_exists(group.old) && settle_identity_matches(group, group.destination, "old_identity") &&
         !settle_identity_matches(group, group.old, "old_identity");
}

// An outside group's "new" sibling: removed where its recorded identity proves this restore
// made it, otherwise left under its name for the user to look at; refused where the identity
// disproves it on a volume whose numbers last.
Status settle_new_sibling(const SettleGroup& group, SettleSteps& steps) {
  if (!settle_exists(group.fresh)) return {};
  switch (settle_proof(group, group.fresh, "new_identity")) {
    case SettleProof::Proven:
      steps.push_back({SettleStep::Kind::Remove, group.fresh});
      return {};
    case SettleProof::Disproven:
      if (group.lasting) return kelvo_base::fail(settle_refusal(inventory::lossy_text(group.destination)));
      break;
    case SettleProof::Unrecorded:
      break;
  }
  steps.push_back({SettleStep::Kind::Keep, group.fresh});
  return {};
}

// The undo of a group whose destination lies in none of the installation's roots. Nothing
// there is removed unless an identity the restore recorded proves that the restore made or
// moved it. Where the destination's volume keeps its file numbers, an identity that does not
// match means the journal is not this restore's (forged, or of another folder): the group is
// refused and nothing changes. Only where the numbers do not last (FAT and exFAT after a
// remount or a rename, FUSE) can a genuine stop leave identities that prove nothing; there the
// exchange's own renames are reversed, which destroy nothing, and whatever is left unproven
// stays under its journal name and is named in the outcome. A group that carries no identity
// at all once its exchange began is not one of ours: where it would move or replace the
// destination it is refused.
Result<SettleSteps> settle_outside_steps(const SettleGroup& group, std::string_view status, bool existed) {
  SettleSteps steps;
  if (status == "pending" || status == "staged") {
    KELVO_TRY(settle_new_sibling(group, steps));
    return steps;
  }
  const bool ours = settle_has_identities(group);
  const bool destination_present = settle_exists(group.destination);
  const bool fresh_present = settle_exists(group.fresh);
  const bool old_moved = settle_exists(group.old) && !settle_old_foreign(group);
  const auto refused = [&] { return kelvo_base::fail(settle_refusal(inventory::lossy_text(group.destination))); };
  // The destination, which this restore may have moved in, leaves the way: removed on proof;
  // where numbers do not last, renamed to the free "new" name and kept there.
  const auto clear_destination = [&]() -> Status {
    if (settle_identity_matches(group, group.destination, "new_identity") || settle_second_name(group)) {
      steps.push_back({SettleStep::Kind::Remove, group.destination});
      return {};
    }
    if (!ours || fresh_present || group.lasting) return refused();
    steps.push_back({SettleStep::Kind::Move, group.destination, group.fresh});
    steps.push_back({SettleStep::Kind::Keep, group.fresh});
    return {};
  };
  if (old_moved) {
    if (!ours) return refused();
    // The folder put back must be the one the exchange moved aside, where that can be told.
    if (group.lasting && !settle_identity_matches(group, group.old, "old_identity")) return refused();
    if (destination_present) KELVO_TRY(clear_destination());
    steps.push_back({SettleStep::Kind::Move, group.old, group.destination});
    // Decided on the disk as it is now: a destination renamed to the "new" name above found
    // that name free, so this adds nothing for it.
    KELVO_TRY(settle_new_sibling(group, steps));
    return steps;
  }
  if (!existed) {
    if (destination_present) KELVO_TRY(clear_destination());
    KELVO_TRY(settle_new_sibling(group, steps));
    return steps;
  }
  if (fresh_present) {
    // Stopped before the old contents moved aside: the destination is still what it was.
    if (settle_disproven(group, group.destination, "old_identity")) return refused();
    KELVO_TRY(settle_new_sibling(group, steps));
    return steps;
  }
  if (destination_present) {
    // An earlier settlement already put the old contents back and was stopped before its
    // journal was written; only contents that the restore moved in are rebuilt. What cannot be
    // proven either way is left as it is (nothing is destroyed) and named, where numbers do
    // not last; elsewhere it is not what this restore left.
    if (settle_identity_matches(group, group.destination, "old_identity")) return steps;
    if (settle_identity_matches(group, group.destination, "new_identity")) {
      steps.push_back({SettleStep::Kind::Rebuild, group.destination});
      return steps;
    }
    if (!ours || group.lasting) return refused();
    steps.push_back({SettleStep::Kind::Keep, group.destination});
    return steps;
  }
  steps.push_back({SettleStep::Kind::Rebuild, group.destination});
  return steps;
}

bool settle_existed(const SettleGroup& group) {
  const JsonValue* existed_value = group.object->find("existed");
  return existed_value && existed_value->as_bool() ? *existed_value->as_bool() : true;
}

// A group's "new" sibling in the installation's roots: the restore made it under a name that
// was free, and recorded its identity before staging anything into it. It goes where that
// identity proves it, and where a journal from before such records (one that reached its
// staging without one) names it. What lies there otherwise was not made by this restore, or
// cannot be told from it (made and stopped before its identity was written): it stays and is
// named. Where file numbers do not last, an identity that does not match proves nothing and
// the name is believed.
void settle_inside_new(const SettleGroup& group, bool staging_written, SettleSteps& steps) {
  if (!settle_exists(group.fresh)) return;
  const JsonValue* recorded = group.object->find("new_identity");
  bool ours = false;
  if (recorded == nullptr || recorded->as_string() == nullptr) {
    ours = staging_written;
  } else {
    ours = !settle_disproven(group, group.fresh, "new_identity");
  }
  steps.push_back({ours ? SettleStep::Kind::Remove : SettleStep::Kind::Keep, group.fresh});
}

// The undo of a group in the installation's roots. Only what this restore moved is moved back:
// an "old" name that does not hold what the exchange moved aside stays as it is, and the
// destination with it; a destination that did not exist is removed only when it is what the
// exchange moved in (its "new" sibling is gone, and no identity disproves it).
SettleSteps settle_inside_steps(const SettleGroup& group, std::string_view status, bool existed,
                                bool staging_written) {
  using Kind = SettleStep::Kind;
  SettleSteps steps;
  if (status == "pending" || status == "staged") {
    settle_inside_new(group, staging_written, steps);
    return steps;
  }
  const bool old_present = settle_exists(group.old);
  const bool old_foreign = old_present && settle_old_foreign(group);
  if (old_present && !old_foreign) {
    steps = {{Kind::Remove, group.destination}, {Kind::Move, group.old, group.destination}};
    settle_inside_new(group, staging_written, steps);
    return steps;
  }
  if (!existed) {
    if (settle_exists(group.destination) && !settle_exists(group.fresh) &&
        !settle_disproven(group, group.destination, "new_identity"))
      steps.push_back({Kind::Remove, group.destination});
    settle_inside_new(group, staging_written, steps);
    return steps;
  }
  // The destination is still what it was: nothing moved aside, or nothing moved in over it.
  if (old_foreign || settle_exists(group.fresh)) {
    settle_inside_new(group, staging_written, steps);
    return steps;
  }
  return SettleSteps{{Kind::Rebuild, group.destination}};
}

// ---- Settlement by the restore's marks ----

// The extra check of file numbers where they last: the number the group's `member` recorded
// differs from that of what lies at `path` (the volume number may differ: a remount). The
// journal then does not describe this disk, and the settlement changes nothing. Where numbers
// are handed out per mount nothing is concluded from them, nor from an empty reservation at the
// name: a move stopped between reserving the name and renaming onto it (a volume without the
// no-replace rename whose numbers last, such as NFS) left it. Passing over an empty thing here
// only lets the settlement go on: it removes nothing by it, and an empty thing at the
// destination that is not the restore's own is then kept aside like any other.
bool settle_contradicted(const SettleGroup& group, const fs::path& path, std::string_view member) {
  if (!group.lasting || !settle_exists(path) || empty_reservation(path)) return false;
  // A file moved by copying it into its new name (a volume that renames it only by replacing and
  // makes no second name) is a new file there, with a number of its own: its recorded digest,
  // not its number, proves it is the very file the exchange moved.
  if (!group.directory) {
    const std::string& digest = member == "old_identity" ? group.old_sha256 : group.new_sha256;
    if (!digest.empty() && file_has_digest(path, digest)) return false;
  }
  const JsonValue* recorded = group.object->find(member);
  const std::string* text = recorded ? recorded->as_string() : nullptr;
  if (text == nullptr) return false;
  const auto was = settle_parse_identity(*text);
  const auto found = identity_text(path);
  const auto is = found ? settle_parse_identity(*found) : std::nullopt;
  return !was || !is || was->index != is->index;
}

// Whether what lies at `path` is what this restore staged: a folder holding its mark, or a file
// with the staged digest.
bool settle_staged(const SettleGroup& group, const fs::path& path) {
  return group.directory ? holds_mark(path, group.mark) : file_has_digest(path, group.new_sha256);
}

// Whether the "new" sibling is the restore's: staged (marked), an empty reservation (made and
// stopped before anything was written into it, which holds nobody's data), or the first part
// of the staged file at the destination that a stopped move of it back to the "new" name
// copied there (a volume that cannot rename a file without replacing copies it).
bool settle_fresh_ours(const SettleGroup& group) {
  return settle_staged(group, group.fresh) || empty_reservation(group.fresh) ||
         (!group.directory && settle_staged(group, group.destination) &&
          unfinished_copy(group.fresh, group.destination));
}

// Whether what lies at the destination is a part-way copy of a whole file the restore knows,
// which a stopped move into the destination left there (the volume cannot rename a file without
// replacing, so it is copied into a new file at the name, then its source removed): the first
// bytes of the staged file still at the "new" name, or of the previous file the exchange moved
// aside (by its recorded digest) that a settlement was moving back. It holds nothing its
// source does not. At least one byte must have been copied: an empty file at the live name is
// what another program may have made there as well (a stop right after the move created the
// file leaves it kept aside and named instead).
bool settle_destination_unfinished(const SettleGroup& group) {
  if (group.directory) return false;
  if (settle_staged(group, group.fresh) && begun_copy(group.destination, group.fresh)) return true;
  return file_has_digest(group.old, group.old_sha256) && begun_copy(group.destination, group.old);
}

// Whether a stopped move aside of a file left a part-way (or whole) copy of it at the "old"
// name while the previous file, by its recorded digest, still stands whole at the destination:
// nothing was moved, and the copy holds nothing the destination does not.
bool settle_old_unfinished(const SettleGroup& group) {
  return !group.directory && file_has_digest(group.destination, group.old_sha256) &&
         unfinished_copy(group.old, group.destination);
}

// Whether the thing at the "old" name is what the exchange moved aside. Only the restore's own
// exclusive rename makes that name, for this restore id, beside a destination that existed.
bool settle_old_ours(const SettleGroup& group, bool existed) {
  return existed && settle_exists(group.old) && !settle_contradicted(group, group.old, "old_identity");
}

KelvoError settle_not_this_drive(const SettleGroup& group) {
  const fs::path folder = group.destination.parent_path();
  return KelvoError::make(ErrorKind::RecoveryRequired,
                          "The interrupted restore cannot recognise " + inventory::lossy_text(group.destination) +
                              ": " + inventory::lossy_text(folder) +
                              " holds none of the marks the restore left there, so it is not the drive the "
                              "restore wrote to. Connect that drive in its place and run the recovery again; "
                              "nothing was changed, and the restore stays pending until then")
      .with_subject(kelvo_base::Subject::Destination)
      .with_operation(ErrorOperation::Restore)
      .with_reason(ErrorReason::NotFound)
      .with_path(folder);
}

// Takes what the restore staged away from the destination: renamed to the free "new" name and
// removed there, so that a stop half-way leaves it under the restore's name (still marked), not
// a half-removed folder at the live name.
void settle_drop_destination(const SettleGroup& group, bool fresh_there, bool fresh_ours, SettleSteps& steps) {
  using Kind = SettleStep::Kind;
  if (fresh_there && !fresh_ours) {
    steps.push_back({Kind::Remove, group.destination});
    return;
  }
  if (fresh_there) steps.push_back({Kind::Remove, group.fresh});
  steps.push_back({Kind::Move, group.destination, group.fresh});
  steps.push_back({Kind::Remove, group.fresh});
}

// What stands at the destination that the restore did not stage: a stopped move's own
// reservation (a folder holding the mark) or part-way copy goes; anything else (a folder, a
// file, a link another program put there, empty ones too) is moved aside whole under a name
// the outcome reports. A move stopped between taking its mark away and its rename, or between
// creating its file and writing the first bytes, leaves an empty folder or file that cannot be
// told from another program's: it is kept aside and named like one, so nothing of anyone's is
// ever removed on a guess.
void settle_clear_foreign(const SettleGroup& group, SettleSteps& steps) {
  if (marked_reservation(group.destination) || settle_destination_unfinished(group)) {
    steps.push_back({SettleStep::Kind::Remove, group.destination});
  } else {
    steps.push_back({SettleStep::Kind::KeepAside, group.destination});
  }
}

// The undo of a group of a journal that carries marks, in the installation's roots or outside
// them alike: only what holds the restore's mark (or is at a name only the restore makes) is
// removed or moved back; whatever else stands at the destination is kept aside and named, and
// the destination ends exactly as before the restore. A group that has begun its exchange and
// of whose marks nothing is found is on another drive (or a folder put in its place): refused.
Result<SettleSteps> settle_marked_undo(const SettleGroup& group, std::string_view status, bool existed) {
  using Kind = SettleStep::Kind;
  SettleSteps steps;
  const bool fresh_there = settle_exists(group.fresh);
  const bool fresh_ours = fresh_there && settle_fresh_ours(group);
  const auto fresh_last = [&] {
    if (fresh_there) steps.push_back({fresh_ours ? Kind::Remove : Kind::Keep, group.fresh});
  };
  if (status == "pending" || status == "staged" || status == "undone") {
    fresh_last();
    return steps;
  }
  // A group that only moves its destination aside left nothing to undo before that move: what
  // stands there is still the user's.
  if (group.takes_away && !settle_exists(group.old)) return steps;
  const bool dest_there = settle_exists(group.destination);
  // A file the backup holds with the very bytes the destination had carries the staged digest
  // before its move aside as well: where numbers last, the one the exchange recorded as the
  // destination it moves aside is still the user's, never taken for what the restore staged.
  const bool dest_ours = dest_there && settle_staged(group, group.destination) &&
                         !(group.lasting && settle_identity_matches(group, group.destination, "old_identity"));
  const bool old_there = settle_exists(group.old);
  const bool old_ours = old_there && settle_old_ours(group, existed);
  if (!fresh_there && !dest_ours && !old_there) return kelvo_base::fail(settle_not_this_drive(group));
  // Where numbers last they tell a move aside that never happened (its name was taken, so the
  // destination is still the one recorded as it began) from one that did: what holds the "old"
  // name then is someone else's, and stays there, named. Where they do not last the two cannot
  // be told apart, and the thing at the destination is the one kept aside instead: either way
  // nothing is lost and both are named.
  if (existed && old_there && dest_there && !dest_ours && group.object->find("old_identity") &&
      settle_contradicted(group, group.old, "old_identity") &&
      !settle_contradicted(group, group.destination, "old_identity")) {
    steps.push_back({Kind::Keep, group.old});
    fresh_last();
    return steps;
  }
  // Where numbers last they must agree with every mark found.
  const bool moved_aside = existed && old_there;
  if (settle_contradicted(group, group.fresh, "new_identity") ||
      (dest_ours && settle_contradicted(group, group.destination, "new_identity")) ||
      (moved_aside && settle_contradicted(group, group.old, "old_identity")) ||
      (existed && !old_there && !dest_ours && settle_contradicted(group, group.destination, "old_identity")))
    return kelvo_base::fail(settle_refusal(inventory::lossy_text(group.destination)));
  // The group's end is recorded before the settlement removes the last thing of the restore's
  // that a later settlement could recognise it by (the "new" sibling, a reservation at the "old"
  // name): stopped after that removal, one that still read the exchange as begun would find
  // neither the previous contents aside nor a mark, and take the user's destination for another
  // drive's, a dead end.
  const SettleStep undone{Kind::Checkpoint, group.destination, {}, "undone"};
  if (old_ours) {
    // A stopped move aside leaves an empty reservation at the "old" name while the destination
    // is still the user's: nothing was moved. (An empty destination may be the other half of a
    // stopped move in instead: the "old" one then comes back, and the empty thing at the
    // destination, unproven, is kept aside.)
    if (dest_there && !dest_ours &&
        ((empty_reservation(group.old) && !empty_reservation(group.destination) &&
          !settle_destination_unfinished(group)) ||
         settle_old_unfinished(group))) {
      steps.push_back({Kind::Remove, group.old});
      steps.push_back(undone);
      fresh_last();
      return steps;
    }
    if (dest_ours) {
      settle_drop_destination(group, fresh_there, fresh_ours, steps);
    } else if (settle_second_name(group)) {
      // A stopped move by link and unlink left the previous file under both names.
      steps.push_back({Kind::Remove, group.destination});
    } else if (dest_there) {
      settle_clear_foreign(group, steps);
    }
    steps.push_back({Kind::Move, group.old, group.destination});
    steps.push_back(undone);
    if (fresh_there && !(dest_ours && fresh_ours)) fresh_last();
    return steps;
  }
  // Something at the "old" name that the exchange did not put there stays, named.
  if (old_there) steps.push_back({Kind::Keep, group.old});
  if (!existed) {
    if (dest_ours) {
      settle_drop_destination(group, fresh_there, fresh_ours, steps);
      steps.push_back(undone);
      if (fresh_there && !fresh_ours) steps.push_back({Kind::Keep, group.fresh});
      return steps;
    }
    if (dest_there) settle_clear_foreign(group, steps);
    steps.push_back(undone);
    fresh_last();
    return steps;
  }
  if (fresh_there) {
    // The move aside never happened: the destination is still the user's.
    steps.push_back(undone);
    fresh_last();
    return steps;
  }
  if (dest_ours) {
    // What the exchange moved aside is gone: the previous contents come back from the
    // snapshot, over what the restore moved in, and its mark goes.
    steps.push_back({Kind::Rebuild, group.destination});
    if (group.directory) steps.push_back({Kind::RemoveMark, group.destination});
    steps.push_back(undone);
    return steps;
  }
  return kelvo_base::fail(settle_not_this_drive(group));
}

// The finishing of a committed group of a journal that carries marks: the "old" sibling goes,
// then the journal says the group is finished, then the mark goes. Finding neither the previous
// contents nor the mark of an unfinished group means another drive stands in the place.
Result<SettleSteps> settle_marked_commit(const SettleGroup& group, std::string_view status, bool existed) {
  using Kind = SettleStep::Kind;
  SettleSteps steps;
  if (status != "finished") {
    const bool old_there = existed && settle_exists(group.old);
    const bool dest_ours = settle_staged(group, group.destination);
    // A group that took away what stood at its destination has no mark to find: with its
    // previous contents gone it is finished.
    if (!old_there && !dest_ours && !group.takes_away) return kelvo_base::fail(settle_not_this_drive(group));
    if ((old_there && settle_contradicted(group, group.old, "old_identity")) ||
        (dest_ours && settle_contradicted(group, group.destination, "new_identity")))
      return kelvo_base::fail(settle_refusal(inventory::lossy_text(group.destination)));
    if (old_there) steps.push_back({Kind::Remove, group.old});
    steps.push_back({Kind::Checkpoint, group.destination, {}, "finished"});
  }
  if (group.directory) steps.push_back({Kind::RemoveMark, group.destination});
  return steps;
}

// A legacy journal (from before marks) proves what stands at a destination outside the roots
// by file numbers alone, which another drive repeats and a journal can copy: it may still move
// the restore's own siblings, but whatever would remove or rebuild the destination itself is
// refused.
Result<SettleSteps> settle_legacy_outside_guard(const SettleGroup& group, SettleSteps steps) {
  // A second name of the file at the "old" name loses nothing when it goes.
  const bool second_name = settle_second_name(group);
  for (const SettleStep& step : steps) {
    const bool at_destination = backup::same_path(step.path, group.destination);
    if ((step.kind == SettleStep::Kind::Remove && at_destination && !second_name) ||
        step.kind == SettleStep::Kind::Rebuild)
      return kelvo_base::fail(settle_failure(
          "The restore journal of " + inventory::lossy_text(group.destination) +
          " was written by an earlier version, which left no proof of what it moved there. Look at " +
          inventory::lossy_text(group.destination) + " and the folders beside it named " +
          inventory::lossy_text(group.fresh.filename()) + " and " + inventory::lossy_text(group.old.filename()) +
          ", keep the one that holds your files at " + inventory::lossy_text(group.destination.filename()) +
          ", then remove the restore folder that holds this journal"));
  }
  return steps;
}

// The undo of one group, decided from the journal and the disk before anything changes.
// `staging_written` says whether the journal reached the write that starts the staging.
Result<SettleSteps> settle_undo_steps(const SettleGroup& group, bool staging_written) {
  auto status = KELVO_TRY(group_text(*group.object, "status"));
  const bool existed = settle_existed(group);
  if (!group.mark.empty()) return settle_marked_undo(group, status, existed);
  if (group.outside) return settle_legacy_outside_guard(group, KELVO_TRY(settle_outside_steps(group, status, existed)));
  return settle_inside_steps(group, status, existed, staging_written);
}

// The finishing of a committed group: its "old" sibling goes, outside the roots only on the
// proof of its recorded identity; an identity that disproves it where numbers last refuses. A
// group whose destination did not exist moved nothing aside, so nothing at its "old" name is
// the restore's.
Result<SettleSteps> settle_commit_steps(const SettleGroup& group) {
  if (!group.mark.empty()) {
    auto status = KELVO_TRY(group_text(*group.object, "status"));
    return settle_marked_commit(group, status, settle_existed(group));
  }
  if (!group.outside) {
    if (!settle_existed(group)) return SettleSteps{};
    return SettleSteps{{SettleStep::Kind::Remove, group.old}};
  }
  switch (settle_proof(group, group.old, "old_identity")) {
    case SettleProof::Proven:
      return SettleSteps{{SettleStep::Kind::Remove, group.old}};
    case SettleProof::Disproven:
      if (group.lasting) return kelvo_base::fail(settle_refusal(inventory::lossy_text(group.destination)));
      break;
    case SettleProof::Unrecorded:
      if (!settle_exists(group.old)) return SettleSteps{};
      break;
  }
  return SettleSteps{{SettleStep::Kind::Keep, group.old}};
}

// A link among the installation's locations whose target is missing, and the path it names.
struct SettleDanglingLink {
  fs::path link;
  fs::path target;
};

// The refusal of a settlement that would have to act on a place that is away: a save folder
// routed to a drive that is not plugged in (its folder gone, or an empty mount point in its
// place), or reached through a link that now leads nowhere. The restore has made or moved
// things there (it recorded their identities), and the drive holds the user's files under the
// restore's names: settling now would rebuild them elsewhere, or mark the restore finished
// while they stay under those names. Nothing is changed and the journal stays pending, so the
// recovery run again once the drive is back ends it exactly as it would have. A group that
// recorded no identity has changed nothing outside, and needs no place.
std::optional<KelvoError> settle_unreachable(const SettleGroup& group, bool committed,
                                             std::span<const SettleDanglingLink> links) {
  if (!group.outside || (group.mark.empty() && !settle_has_identities(group))) return std::nullopt;
  const bool existed = settle_existed(group);
  bool reached = false;
  if (committed) {
    reached = settle_exists(group.destination);
  } else if (existed) {
    reached = settle_exists(group.destination) || settle_exists(group.old);
  } else {
    reached = settle_exists(group.destination.parent_path());
  }
  if (reached) return std::nullopt;
  // The outermost folder of the destination's path that is missing: the drive's mount folder,
  // or the destination itself where an empty mount point stands in for the drive.
  fs::path missing = group.destination;
  while (missing.has_relative_path() && missing.parent_path() != missing && !settle_exists(missing.parent_path()))
    missing = missing.parent_path();
  std::string through;
  for (const SettleDanglingLink& link : links) {
    if (backup::is_within(group.destination, link.target)) {
      through = " (" + inventory::lossy_text(link.link) + " leads there)";
      break;
    }
  }
  return KelvoError::make(ErrorKind::RecoveryRequired,
                          "The interrupted restore cannot reach " + inventory::lossy_text(group.destination) + ": " +
                              inventory::lossy_text(missing) + " is missing" + through +
                              ". Connect the drive that holds it and run the recovery again; nothing was changed, "
                              "and the restore stays pending until then")
      .with_subject(kelvo_base::Subject::Destination)
      .with_operation(ErrorOperation::Restore)
      .with_reason(ErrorReason::NotFound)
      .with_path(missing);
}

// The n-th name things are kept aside under beside the group's destination:
// "<name>.restore-<id>.kept", then "...kept-2" and so on.
fs::path settle_kept_name(const SettleGroup& group, unsigned n) {
  return sibling(group.destination, group.restore_id, n == 1 ? "kept" : "kept-" + std::to_string(n));
}

// The places a location that is a link leads through, hop by hop, each with its folders
// resolved and its own name kept. The installation's own name that is a link (a save folder kept
// on a drive) hands over the place it names even where something now stands there that leads on
// elsewhere: another program's link put there while the restore had the folder moved aside,
// which the settlement must reach to keep aside, never follow.
std::vector<fs::path> settle_link_hops(const fs::path& location) {
  std::vector<fs::path> hops;
  fs::path at = location;
  for (int hop = 0; hop < 40; ++hop) {
    const auto own = os::attributes_nofollow(at);
    if (!own || !own->is_link) break;
    const auto target = os::link_target(at);
    if (!target || target->empty()) break;
    auto named = kelvo_prepare::paths::resolve_keeping_name(target->is_absolute() ? *target : at.parent_path() / *target);
    if (!named) break;
    hops.push_back(*named);
    at = std::move(*named);
  }
  return hops;
}

// Moves what the settlement cannot call the restore's away from the destination, whole, to the
// first free kept name. A kept name that holds only what a stopped move of this very thing left
// there (a reservation still marked, or the first bytes of the file still whole at `path`, or
// all of them) counts as free: it holds nothing the thing does not, and would otherwise stay
// beside the name the next settlement keeps the thing under, named by none. An empty folder or
// file there does not: an earlier settlement of this journal may have kept another program's
// empty thing there, and it stays, named with the rest.
Status settle_keep_aside(const SettleGroup& group, const fs::path& path) {
  for (unsigned n = 1;; ++n) {
    const fs::path aside = settle_kept_name(group, n);
    if (settle_exists(aside)) {
      if (!marked_reservation(aside) && !begun_copy(aside, path)) continue;
      KELVO_TRY(remove_path(aside));
    }
    return restore::rename(path, aside);
  }
}

// Names every kept name of the group that holds something, in the order of their numbers: what
// this settlement kept aside, and what an earlier settlement of the same journal kept before it
// was stopped, whose answer nobody saw.
void settle_name_kept(const SettleGroup& group, JsonArray& kept) {
  const std::string first = inventory::lossy_text(settle_kept_name(group, 1).filename());
  const auto listed = os::list_folder(group.destination.parent_path());
  if (!listed) return;
  std::map<unsigned, fs::path> found;
  for (const os::ListedEntry& entry : *listed) {
    const std::string name = inventory::lossy_text(entry.name);
    if (!name.starts_with(first)) continue;
    unsigned n = 1;
    if (name.size() > first.size()) {
      const std::string_view number = std::string_view(name).substr(first.size() + 1);
      const auto read = std::from_chars(number.data(), number.data() + number.size(), n);
      if (name[first.size()] != '-' || number.empty() || read.ec != std::errc() ||
          read.ptr != number.data() + number.size() || n < 2)
        continue;
    }
    found.emplace(n, group.destination.parent_path() / entry.name);
  }
  for (const auto& [n, path] : found) {
    JsonValue text(inventory::lossy_text(path));
    if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(std::move(text));
  }
}

Status settle_carry_out(const SettleGroup& group, const SettleSteps& steps, const fs::path& folder,
                        const CancelToken& cancel, JsonArray& kept, JsonObject& journal,
                        const fs::path& journal_path) {
  for (const SettleStep& step : steps) {
    switch (step.kind) {
      case SettleStep::Kind::KeepAside:
        KELVO_TRY(settle_keep_aside(group, step.path));
        break;
      case SettleStep::Kind::RemoveMark:
        KELVO_TRY(remove_mark(step.path, group.mark));
        break;
      case SettleStep::Kind::Checkpoint: {
        JsonValue* list = journal.find("groups");
        JsonArray* groups = list ? list->as_array() : nullptr;
        if (groups && group.index < groups->size())
          if (JsonObject* object = (*groups)[group.index].as_object()) object->insert_or_assign("status", step.status);
        KELVO_TRY(write_journal(journal_path, JsonValue(journal)));
        break;
      }
      case SettleStep::Kind::Remove:
        KELVO_TRY(remove_path(step.path));
        break;
      case SettleStep::Kind::Move:
        KELVO_TRY(restore::rename(step.path, step.to));
        break;
      case SettleStep::Kind::Keep:
        kept.push_back(inventory::lossy_text(step.path));
        break;
      case SettleStep::Kind::Rebuild:
        KELVO_TRY(settle_from_snapshot(group, folder, cancel));
        break;
    }
  }
  return {};
}

}  // namespace

SettleBounds settle_bounds(const inventory::Inventory& inventory) {
  SettleBounds bounds;
  bounds.roots = {inventory.roots.activation, inventory.roots.data, inventory.roots.package, inventory.roots.state};
  // A place that is not the installation's (the user's folder around a settings file linked in
  // from there, a route status refuses) is never restored into, so no journal of ours names it.
  for (const inventory::Entry& entry : inventory.entries) {
    if (entry.owned && entry.category != inventory::Category::State &&
        entry.category != inventory::Category::Generated && entry.category != inventory::Category::Logs) {
      bounds.locations.push_back(entry.path);
      // A location that is a link the user made at the installation's name is restored into
      // what the link names.
      if (const auto own = os::attributes_nofollow(entry.path); own && own->is_link && os::status_follow(entry.path))
        if (auto named = kelvo_prepare::paths::resolve(entry.path)) bounds.locations.push_back(std::move(*named));
      // So is a document of the settings documents' folder that is such a link: the restore
      // takes that folder's documents one by one. A link with nothing at its end (its file moved
      // aside by a stopped restore) is a location itself, which the settlement follows.
      if (entry.logical_name == "environments" && entry.kind == inventory::EntryKind::Directory) {
        for (const std::string& relative : linked_files(entry.path, true)) {
          const auto at = join_relative(entry.path, relative);
          if (!at) continue;
          bounds.locations.push_back(*at);
          if (auto named = kelvo_prepare::paths::resolve(*at); named && os::status_follow(*at))
            bounds.locations.push_back(std::move(*named));
        }
      }
    }
  }
  return bounds;
}

Result<JsonValue> settle(const fs::path& journal_path, const CancelToken& cancel, const SettleBounds& bounds) {
  auto loaded = kelvo_base::fsutil::load_json_object(journal_path);
  if (!loaded) return kelvo_base::fail(settle_failure("Cannot read the restore journal: " + loaded.error().message));
  JsonObject journal = std::move(*loaded);
  const JsonValue* format = journal.find("format");
  if (format == nullptr || format->as_string() == nullptr || *format->as_string() != "ostrelin_restore_journal_v1")
    return kelvo_base::fail(settle_failure("The restore journal has an unknown format"));

  fs::path folder = journal_path.parent_path();
  if (folder.empty()) folder = ".";
  std::string restore_id = inventory::lossy_text(folder.filename());
  if (restore_id.starts_with("restore-")) restore_id.erase(0, std::string_view("restore-").size());

  // A location that is a link with nothing at its end still routes the installation's files
  // to what it names: a stop between the two renames of a linked save folder's exchange leaves
  // the link so, and its recovery must reach the folder.
  SettleBounds reach = bounds;
  std::vector<SettleDanglingLink> dangling;
  for (const fs::path& location : bounds.locations) {
    if (auto named = inventory::dangling_link_target(location)) {
      reach.locations.push_back(*named);
      dangling.push_back({location, std::move(*named)});
    }
    for (fs::path& hop : settle_link_hops(location)) reach.locations.push_back(std::move(hop));
  }

  // A journal's mark: what the restore staged carries it (see make_mark).
  std::string mark;
  if (const JsonValue* value = journal.find("mark"); value && value->as_string()) mark = *value->as_string();
  std::vector<SettleGroup> groups;
  if (const JsonValue* list = journal.find("groups"); list && list->as_array()) {
    std::size_t index = 0;
    for (const JsonValue& item : *list->as_array()) {
      if (const JsonObject* group = item.as_object()) {
        SettleGroup settled = KELVO_TRY(settle_paths(*group, restore_id, folder, reach, !mark.empty()));
        settled.mark = mark;
        settled.index = index;
        settled.restore_id = restore_id;
        if (const JsonValue* kind = group->find("kind"); kind && kind->as_string()) settled.directory = *kind->as_string() != "file";
        if (const JsonValue* digest = group->find("new_sha256"); digest && digest->as_string())
          settled.new_sha256 = *digest->as_string();
        if (const JsonValue* digest = group->find("old_sha256"); digest && digest->as_string())
          settled.old_sha256 = *digest->as_string();
        if (const JsonValue* taken = group->find("takes_away"); taken && taken->as_bool())
          settled.takes_away = *taken->as_bool();
        groups.push_back(std::move(settled));
      }
      ++index;
    }
  }

  const JsonValue* state = journal.find("state");
  const bool committed = state && state->as_string() && *state->as_string() == "committed";
  // Before this write nothing was staged: a "new" sibling then carries no identity because
  // its restore was stopped before writing it, not because the journal predates such records.
  const bool staging_written = !(state && state->as_string() && *state->as_string() == "prepared");
  for (const SettleGroup& group : groups)
    if (auto refusal = settle_unreachable(group, committed, dangling)) return kelvo_base::fail(std::move(*refusal));
  JsonArray kept;
  if (committed) {
    // As for an undo, a journal refused for one group changes nothing of the others.
    for (const SettleGroup& group : groups) KELVO_TRY(settle_commit_steps(group));
    for (std::size_t g = 0; g < groups.size(); ++g) {
      KELVO_TRY(settle_carry_out(groups[g], KELVO_TRY(settle_commit_steps(groups[g])), folder, cancel, kept, journal,
                                 journal_path));
      kill_point::reach("settle.old_removed", g);
    }
  } else {
    // Every group's undo is decided first, so that a journal refused for one group changes
    // nothing of the others; each is decided again when carried out, on the disk as the
    // groups before it left it.
    for (const SettleGroup& group : groups) KELVO_TRY(settle_undo_steps(group, staging_written));
    for (std::size_t g = groups.size(); g-- > 0;) {
      KELVO_TRY(settle_carry_out(groups[g], KELVO_TRY(settle_undo_steps(groups[g], staging_written)), folder, cancel,
                                 kept, journal, journal_path));
      kill_point::reach("settle.undone", g);
    }
  }
  // Whatever stands under a group's kept names is named, whichever settlement of this journal
  // moved it there: one stopped after keeping something aside never gave its answer.
  for (const SettleGroup& group : groups) settle_name_kept(group, kept);

  const char* outcome = committed ? "complete" : "rolled_back";
  journal.insert_or_assign("state", outcome);
  journal.insert_or_assign("settled", kelvo_core::log::timestamp(std::chrono::system_clock::now()));
  KELVO_TRY(write_journal(journal_path, JsonValue(std::move(journal))));
  kill_point::reach("settle.written");
  JsonObject answer{{"journal", inventory::lossy_text(journal_path)},
                    {"outcome", outcome},
                    {"snapshot", inventory::lossy_text(folder / "snapshot")}};
  // Only a settlement that left something unproven says so; the answer is otherwise as always.
  if (!kept.empty()) answer.append_new("kept", std::move(kept));
  return JsonValue(std::move(answer));
}

Result<std::optional<JsonValue>> recover_pending(const fs::path& activation_root, const fs::path& data_root,
                                                 const CancelToken& cancel, std::span<const fs::path> locations) {
  if (!pending_restore(data_root)) return std::optional<JsonValue>();
  auto quiet = KELVO_TRY(session::quiesce(activation_root, ErrorOperation::Restore));
  remove_stopped_restore_leftovers(data_root);
  const SettleBounds bounds{{activation_root, data_root}, {locations.begin(), locations.end()}};
  std::optional<JsonValue> last;
  // Every folder any of the settlements kept is named in the answer, not only the last one's.
  JsonArray kept;
  while (auto journal = pending_restore(data_root)) {
    last = KELVO_TRY(settle(*journal, cancel, bounds));
    if (const JsonValue* named = last->as_object()->find("kept"); named && named->as_array())
      kept.insert(kept.end(), named->as_array()->begin(), named->as_array()->end());
  }
  if (last && !kept.empty()) last->as_object()->insert_or_assign("kept", std::move(kept));
  (void)quiet;
  return last;
}

}  // namespace kelvo_core::restore
