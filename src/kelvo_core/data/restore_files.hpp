#pragma once
// The small file and path operations a restore rests on: a copy that proves itself by reading
// the copy back, a rename that rides out short-lived sharing failures, the sibling paths that
// carry a destination's incoming and previous contents, "/"-separated relative paths on native
// folders, the removal of a path of any kind that never follows a link, the pieces of the
// restore journal, and the reading of one backup member into memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/system.hpp"
#include "kelvo_core/data/backup_manifest.hpp"

namespace kelvo_core::restore {

using kelvo_base::CancelToken;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;
using kelvo_base::Status;

// The path beside `destination` named after it: its final component, ".restore-", the restore
// id, "." and `suffix` ("new" for the staged contents, "old" for the previous ones). A
// destination without a final component counts as the empty name; a name that is not valid
// Unicode is taken with replacement characters.
std::filesystem::path sibling(const std::filesystem::path& destination, std::string_view restore_id,
                              std::string_view suffix);

// `root` with each "/"-separated piece of `relative` appended as one component; `root` itself
// for the empty text. None when a piece is not one plain name below the root (empty, "." or
// "..", a NUL, or on Windows a drive, a root or a backslash): relative texts come from backups
// and journals on disk, and must never lead out of the root.
std::optional<std::filesystem::path> join_relative(const std::filesystem::path& root, std::string_view relative);

struct CopyProof {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
};

// How a written copy is read back to be proven; tests stand in storage that returns other bytes.
using ReadBack = std::function<Result<kelvo_base::hashing::Identity>(const std::filesystem::path&, const CancelToken&)>;

// When a copy reaches the disk: at once (a flush of its own), or at a barrier the caller runs
// over all its copies (kelvo_base::os::WriteBarrier) before it relies on any of them.
enum class CopyFlush : std::uint8_t { Now, AtBarrier };

// Copies one file to `destination` (its folders created, an existing file truncated), flushes
// it (or leaves that to the caller's barrier), then reads it back and compares size and SHA-256
// with what was copied. A copy that fails or does not verify is removed, so no unproven file
// keeps the destination's name; the error for a mismatch is "The copy of <source> did not
// verify" (ArtifactIntegrity). The source is never changed.
Result<CopyProof> copy_verified(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const CancelToken& cancel, const ReadBack& read_back = {},
                                CopyFlush flush = CopyFlush::Now);

// Moves a file or folder to a name that must be free: whatever holds the name (a file that
// appeared at a destination during the restore, a folder, a link) is never replaced, so neither
// the exchange nor its undo can destroy what it did not snapshot. A locked-file failure (another
// program holds the file) is tried again after 25, 50, 100, 200, 400 and 800 ms (seven attempts);
// any other failure, a taken name among them, at once. Then "Cannot move <from> to <to>: <cause>".
// Call it qualified (restore::rename): its path arguments also bring std::filesystem::rename in.
Status rename(const std::filesystem::path& from, const std::filesystem::path& to,
              const kelvo_base::fsutil::Pause& pause = {});

// Removes whatever is at `path`: a folder with all its contents, a file, or a link as itself
// (never what it points to). A missing path counts as removed; other failures are
// "Cannot remove <path>: <cause>".
Status remove_path(const std::filesystem::path& path);

// Replaces the value at a JSON pointer ("/state", "/groups/3/status") of the journal document;
// a pointer that does not lead to an existing value changes nothing.
void set(JsonValue& journal, std::string_view pointer, JsonValue value);

// Writes the journal in the file form of JSON, atomically.
Status write_journal(const std::filesystem::path& path, const JsonValue& journal);

// The "/"-separated form of `path` strictly below `root`, compared without regard to case and
// cut from the path's own text; none when the path does not lie below the root.
std::optional<std::string> posix_relative(const std::filesystem::path& path, const std::filesystem::path& root);

// A path stored by another platform in comparable form: every "\" becomes "/", and the text is
// lowercased when the comparison ignores case.
std::string foreign_form(std::string_view text, bool ignore_case);

// The files below `folder` (links to folders not entered) that are links to regular files, by
// "/"-separated relative path: the documents of a settings folder the user keeps elsewhere, one
// by one. With `dangling`, also the links with nothing at their end (such a document moved
// aside by a stopped restore). None when the folder cannot be read.
std::vector<std::string> linked_files(const std::filesystem::path& folder, bool dangling = false);

// The bytes of the member of `entry` in the backup ZIP at `backup`, proven against the entry's
// size and SHA-256 (see backup::copy_member); the archive is closed on every path.
Result<std::string> member_bytes(const std::filesystem::path& backup, const kelvo_core::backup::ManifestEntry& entry,
                                 const CancelToken& cancel);

// A text member of a journal group; missing or of another type: "The restore journal has no
// <name>" (RecoveryRequired, operation Restore, reason RollbackFailure).
Result<std::string_view> group_text(const JsonObject& group, std::string_view name);

// The identity of what lies at `path` itself (never a link's target) as journal text: volume
// and number on it, both hexadecimal, joined by ":". None when nothing can be read there.
std::optional<std::string> identity_text(const std::filesystem::path& path);

// What identity_text and record_identities read identities with, and what kind of volume the
// settlement takes a destination's to be. Tests install their own to give what a volume whose
// file numbers do not last (FAT, exFAT) gives after a remount, and to say which kind of volume
// they stand for; none (the default) reads both from the OS. Returns the source it replaces.
using IdentityReader = kelvo_base::os::OsResult<kelvo_base::os::FileIdentity> (*)(const std::filesystem::path&);
struct IdentitySource {
  IdentitySource(IdentityReader identities = nullptr,
                 std::optional<kelvo_base::os::FileNumbers> volume_numbers = std::nullopt)
      : reader(identities), numbers(volume_numbers) {}
  IdentityReader reader;                               // none: the OS's identity_nofollow
  std::optional<kelvo_base::os::FileNumbers> numbers;  // none: the volume's own kind
};
IdentitySource set_identity_reader(IdentitySource source);

// Whether the file numbers of the volume that holds `path` (or would: the nearest folder above
// it that exists is asked) last, so that an identity that does not match proves the thing at a
// path is not the one recorded. Only a volume known to hand numbers out anew says no.
bool file_numbers_last(const std::filesystem::path& path);

// Whether `path` lies strictly inside one of `roots` (is none of them): the places a restore
// writes on the journal's word alone. Anything else (a save folder routed elsewhere) is
// changed only on the proof of the identities the restore recorded.
bool inside_roots(const std::filesystem::path& path, std::span<const std::filesystem::path> roots);

// The identity of what lies at `path` itself as journal text, for a record; "Cannot read
// <path>: <cause>" when it cannot be read.
Result<std::string> identity_record(const std::filesystem::path& path);

// The restore's own marks. Every journal a restore writes carries a random text of its own
// ("mark"); each folder the restore stages holds a file named kMarkFile with exactly that text,
// from the moment the folder is made until the restore is finished, and the journal records
// each staged file's SHA-256 ("new_sha256"). What holds the mark (a folder), or the recorded
// digest (a file), is what this restore staged, on any volume, after any remount, replug or
// reboot; what holds neither is something else. File numbers cannot tell: volumes that number
// per mount (exFAT, FAT, FUSE) reuse them, another drive repeats them, and a journal can copy
// them.
inline constexpr std::string_view kMarkFile = ".ostrelin-restore-mark";
// A fresh mark: 32 random letters and digits.
std::string make_mark();
// Writes the mark file into `folder`, which must exist; the file is made new (an existing one
// is never written through). Not flushed: the caller's barrier takes it.
Status write_mark(const std::filesystem::path& folder, std::string_view mark);
// Whether `folder` is a folder itself (not a link) holding the mark file, a regular file
// itself, with exactly `mark` as its bytes. An empty mark is held by nothing.
bool holds_mark(const std::filesystem::path& folder, std::string_view mark);
// Removes the mark file from `folder` where it holds `mark`; anything else is left.
Status remove_mark(const std::filesystem::path& folder, std::string_view mark);
// Whether `path` is a regular file itself whose SHA-256 is `sha256` (64 lowercase hex digits).
bool file_has_digest(const std::filesystem::path& path, std::string_view sha256);
// Whether `path` is an empty folder or a 0-byte regular file, itself (never a link): what an
// exclusive creation reserves and nothing has been written into. Only at a name that nobody but
// the restore makes (its "new" and "old" siblings) does that make it the restore's own: at a
// live name another program may have put it there, and an empty thing is still theirs.
bool empty_reservation(const std::filesystem::path& path);
// Whether `path` is a folder itself holding nothing but the OS layer's reservation mark (an
// empty regular file named os::kReservationMark): a name that a stopped move of a folder
// reserved and had not yet renamed onto. That is the one empty thing at a name another program
// may use that proves to be the restore's own; an empty folder without the mark proves nothing.
bool marked_reservation(const std::filesystem::path& path);
// Whether `copy` holds the first bytes of `source` (all of them, or none), both regular files
// themselves: what a move that copies a file into a new name (where the volume cannot rename it
// without replacing) leaves at that name when it is stopped, the source still whole. Removing
// such a copy loses nothing that the source does not hold.
bool unfinished_copy(const std::filesystem::path& copy, const std::filesystem::path& source);
// unfinished_copy with at least one byte copied: the proof a name another program may use needs,
// since an empty file is the first part of every file and anyone can make one.
bool begun_copy(const std::filesystem::path& copy, const std::filesystem::path& source);

// The journal document's group object at `index`, or null when the journal has no such group.
JsonObject* journal_group(JsonValue& journal, std::size_t index);

// Records in journal group `index` the proof of what the exchange of `destination` is about to
// move: "new_identity", the staged contents that become the destination (none where nothing
// was staged, `staged` false), and, when it existed, "old_identity", the destination that
// moves aside. A settlement that finds a destination outside the installation's roots changes
// it only where these match what is on disk, so a journal naming a folder its restore never
// moved cannot make it remove or replace that folder. Fails when the staged contents (or the
// existing destination) cannot be read.
Status record_identities(JsonValue& journal, std::size_t index, const std::filesystem::path& destination,
                         bool existed, std::string_view restore_id, bool staged = true);

}  // namespace kelvo_core::restore
