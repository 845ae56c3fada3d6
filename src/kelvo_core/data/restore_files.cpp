/*
 * Supplies the disk and journal steps that a restore and its recovery are built from. New contents
 * are copied under a sibling name beside the destination and proved by reading them back, and
 * names are then exchanged by renames that never replace anything. The journal is a JSON value
 * edited in memory; an edit reaches the disk only when write_journal is called. Identities,
 * digests and mark files recorded along the way let later checks tell which file stands at a name.
 * The one piece of shared state is the replaceable identity source, which the identity and volume
 * queries consult before asking the system.
 */
#include "kelvo_core/data/restore_files.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/system.hpp"
#include "kelvo_base/random.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_core/data/backup_open.hpp"

namespace kelvo_core::restore {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::KelvoError;

namespace {

// One pause before each retry in rename: six retries after the first attempt, so at most seven
// attempts and 1,575 ms of waiting in total.
constexpr std::array<std::chrono::milliseconds, 6> kRestoreRenamePauses = {
    std::chrono::milliseconds(25),  std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800),
};

// The path's text with anything that is not valid Unicode replaced.
std::string restore_lossy_text(const fs::path& p) {
  return os::utf16_to_utf8(os::utf8_to_utf16(os::path_to_utf8(p)));
}

// One piece of a relative text as a single name below a folder, or none.
std::optional<fs::path> restore_plain_component(std::string_view piece) {
  // An empty piece is refused, so "a//b", "/a" and "a/" all fail as a whole in join_relative
  // instead of being tidied into a valid path.
  if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path component = os::path_from_utf8(piece);
  // On Windows a drive ("C:"), a root or a backslash would make the piece more than one name.
  if (component.has_root_path()) return std::nullopt;
  // The piece must parse to exactly one path element. On Windows "a\b" yields two here, although
  // join_relative, which splits only at "/", passed it on as one.
  auto it = component.begin();
  if (it == component.end() || std::next(it) != component.end()) return std::nullopt;
  if (*it == "." || *it == "..") return std::nullopt;
  return component;
}

// Collects a member's bytes in memory.
class RestoreBufferWriter final : public kelvo_base::hashing::ByteWriter {
 public:
  // Keeps a reference, so the string must outlive the writer; bytes are appended after whatever
  // the string already holds.
  explicit RestoreBufferWriter(std::string& out) : out_(out) {}
  os::OsResult<void> write_all(const void* data, std::size_t size) override {
    out_.append(static_cast<const char*>(data), size);
    return {};
  }

 private:
  std::string& out_;
};

// The copy's handle is closed and the file removed: nothing unproven keeps the name.
void restore_discard_copy(os::File& file, const fs::path& destination) {
  // The handle goes first because Windows can refuse to delete a file that is still open.
  file.close();
  (void)kelvo_base::fsutil::remove(destination, true);
}

}  // namespace

// Builds a name in the destination's own folder, so that moving between the two is a plain rename
// and not a copy across folders. With the id "ab12" and the suffix "new", "/data/saves" and
// "/data/saves/" both give "/data/saves.restore-ab12.new". The same arguments give the same name
// each time, which is how record_identities finds the staged file again.
fs::path sibling(const fs::path& destination, std::string_view restore_id, std::string_view suffix) {
  fs::path named = destination;
  // A trailing separator names the same folder as the path without it.
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  const fs::path final_component = named.filename();
  std::string name;
  // A final "." or ".." contributes nothing, since putting it in front of the suffix would make a
  // misleading file name; the result then starts with ".restore-".
  if (final_component != "." && final_component != "..") name = restore_lossy_text(final_component);
  name += ".restore-";
  name += restore_id;
  name += '.';
  name += suffix;
  return named.parent_path() / os::path_from_utf8(name);
}

// Appends a "/"-separated text to root one checked piece at a time, so the text cannot climb out
// with ".." or replace root with an absolute path. "a/b" gives root/a/b, while "a/../b" gives
// none. Empty text names root itself, so a caller that needs something below root must rule that
// out. Only the text is judged; the disk is not consulted.
std::optional<fs::path> join_relative(const fs::path& root, std::string_view relative) {
  fs::path joined = root;
  if (relative.empty()) return joined;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const auto component = restore_plain_component(
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (!component) return std::nullopt;
    joined /= *component;
    if (slash == std::string_view::npos) return joined;
    start = slash + 1;
  }
}

// Hashes the bytes while copying them, closes the copy, then reads it back by name and compares
// both size and digest. Once the destination has been opened, each failure removes it, so a file
// left at that name after a failure is not mistaken for a proven copy. Parent folders made on the
// way stay. The proof carries the size and the hex digest of what was copied.
Result<CopyProof> copy_verified(const fs::path& source, const fs::path& destination, const CancelToken& cancel,
                                const ReadBack& read_back, CopyFlush flush) {
  namespace fsutil = kelvo_base::fsutil;
  namespace hashing = kelvo_base::hashing;
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    if (auto made = os::create_directories(parent); !made)
      return kelvo_base::fail(fsutil::file_error("Cannot create", parent, made.error()));
  }
  auto input = os::File::open_read(source);
  if (!input) return kelvo_base::fail(fsutil::file_error("Cannot read", source, input.error()));
  auto output = os::File::create_truncate(destination);
  if (!output) return kelvo_base::fail(fsutil::file_error("Cannot create", destination, output.error()));

  hashing::FileReader reader(*input);
  hashing::FileWriter writer(*output);
  auto copied = hashing::copy_hashing(reader, &writer, hashing::kNoLimit, cancel);
  input->close();
  if (!copied) {
    restore_discard_copy(*output, destination);
    return kelvo_base::fail(std::move(copied).error());
  }
  // With another flush choice the bytes are not forced to disk here, and the proof then says only
  // that they read back correctly, not that they would survive a power loss.
  if (flush == CopyFlush::Now) {
    if (auto flushed = output->flush(); !flushed) {
      KelvoError error = fsutil::file_error("Cannot write", destination, flushed.error());
      restore_discard_copy(*output, destination);
      return kelvo_base::fail(std::move(error));
    }
  }
  output->close();

  // A caller's read_back stands in for the plain hashing of the file; its answer goes through the
  // same comparison below.
  auto reread = read_back ? read_back(destination, cancel) : hashing::sha256_file(destination, cancel);
  if (!reread) {
    restore_discard_copy(*output, destination);
    return kelvo_base::fail(std::move(reread).error());
  }
  if (reread->size != copied->size || reread->digest != copied->digest) {
    restore_discard_copy(*output, destination);
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::ArtifactIntegrity, "The copy of " + os::path_to_utf8(source) + " did not verify"));
  }
  return CopyProof{copied->size, hashing::hex(copied->digest)};
}

// Moves without replacing: a name already taken at the target is a failure, so an earlier file
// there is not lost. Only failures classed as locked are retried, and the error reported is that
// of the last attempt.
Status rename(const fs::path& from, const fs::path& to, const kelvo_base::fsutil::Pause& pause) {
  auto moved = os::rename_noreplace(from, to);
  // Only a program holding the file (a scanner's brief hold) is waited out. A taken name, a
  // missing source or any other refusal answers the same however long one waits: it is
  // answered at once, so that no clock decides whether a restore moves its files.
  for (std::size_t retry = 0; !moved && os::is_locked_failure(moved.error()); ++retry) {
    // Checked before the pause is looked up, so the index stays inside the table and no wait
    // follows the final attempt.
    if (retry == kRestoreRenamePauses.size()) break;
    if (pause) {
      pause(kRestoreRenamePauses[retry]);
    } else {
      std::this_thread::sleep_for(kRestoreRenamePauses[retry]);
    }
    moved = os::rename_noreplace(from, to);
  }
  if (moved) return {};
  return kelvo_base::fail(
      KelvoError::io("Cannot move " + os::path_to_utf8(from) + " to " + os::path_to_utf8(to), moved.error()));
}

// Removes whatever stands at the path, judging a link by itself and not by its target. A path that
// is already missing counts as success, so a recovery that was stopped can repeat the removal.
Status remove_path(const fs::path& path) {
  namespace fsutil = kelvo_base::fsutil;
  auto attributes = os::attributes_nofollow(path);
  if (!attributes) {
    if (attributes.error().klass == os::IoClass::NotFound) return {};
    return kelvo_base::fail(fsutil::file_error("Cannot remove", path, attributes.error()));
  }
  os::OsResult<void> removed;
  if (attributes->is_directory) {
    // A folder is emptied without entering the links inside it; a link to a folder (a Windows
    // folder link or junction) is removed as itself, which only the folder removal can do.
    removed = os::remove_tree(path);
  } else {
    removed = fsutil::remove(path, true);
  }
  if (!removed) {
    // An entry deep in a folder may vanish during the removal and be reported as not found while
    // the folder itself still stands. Only when the path can no longer be looked up either is that
    // taken as success.
    if (removed.error().klass == os::IoClass::NotFound && !os::attributes_nofollow(path)) return {};
    return kelvo_base::fail(fsutil::file_error("Cannot remove", path, removed.error()));
  }
  return {};
}

// Replaces the value that a JSON pointer names, such as "/groups/0/state". It does not create
// anything: a missing member, an array position past the end or a malformed pointer leaves the
// journal unchanged, and the caller is not told. Members must therefore exist before they are set
// this way. An empty pointer replaces the whole journal.
void set(JsonValue& journal, std::string_view pointer, JsonValue value) {
  JsonValue* target = &journal;
  if (!pointer.empty()) {
    if (pointer.front() != '/') return;
    std::size_t start = 1;
    for (;;) {
      const std::size_t slash = pointer.find('/', start);
      const std::string_view raw =
          pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      std::string token;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Undoes the pointer escapes in a single pass: "a~1b" means the member "a/b", and "~01"
        // becomes "~1", not "/", because an unescaped character is not looked at again.
        if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          token += raw[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          token += raw[i];
        }
      }
      if (JsonObject* object = target->as_object()) {
        target = object->find(token);
      } else if (kelvo_base::JsonArray* array = target->as_array()) {
        // Array positions are plain decimal numbers: no sign, no leading zero.
        const bool digits = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos &&
                            (token.size() == 1 || token[0] != '0');
        // Eighteen digits always fit in 64 bits, so the conversion below cannot throw for
        // overflow.
        if (!digits || token.size() > 18) return;
        const std::size_t index = std::stoull(token);
        target = index < array->size() ? &(*array)[index] : nullptr;
      } else {
        target = nullptr;
      }
      if (target == nullptr) return;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  *target = std::move(value);
}

Status write_journal(const fs::path& path, const JsonValue& journal) {
  return kelvo_base::fsutil::atomic_write_bytes(path, kelvo_base::legacy_json::pretty_file_bytes(journal));
}

// Gives the part of path below root with "/" separators, comparing without regard to letter case
// but keeping the path's own spelling. For the root "C:\Data\" and the path "c:\data\Saves\A.bin"
// the prefix "c:/data/" matches and the result is "Saves/A.bin". The root itself and anything
// outside it give none.
std::optional<std::string> posix_relative(const fs::path& path, const fs::path& root) {
  std::string root_text = foreign_form(restore_lossy_text(root), false);
  while (!root_text.empty() && root_text.back() == '/') root_text.pop_back();
  const std::string path_text = foreign_form(restore_lossy_text(path), false);
  const std::string wanted = kelvo_base::unicode::lowercase(root_text) + "/";
  // The cut falls after the "/" at which the path's own lowercased prefix equals the root's, so
  // that a character whose lowercase form has another length never splits the remainder.
  for (std::size_t slash = path_text.find('/'); slash != std::string::npos; slash = path_text.find('/', slash + 1)) {
    // The wanted text ends in "/", so "c:/database/x" does not pass for something below "c:/data".
    if (kelvo_base::unicode::lowercase(std::string_view(path_text).substr(0, slash + 1)) != wanted) continue;
    if (slash + 1 == path_text.size()) return std::nullopt;
    return path_text.substr(slash + 1);
  }
  return std::nullopt;
}

std::string foreign_form(std::string_view text, bool ignore_case) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return ignore_case ? kelvo_base::unicode::lowercase(out) : out;
}

// Walks the tree below folder with its own stack and returns the sorted relative paths of links
// that lead to regular files, plus, when dangling is set, links whose target is missing. Links are
// not entered, so a link pointing back up the tree cannot make the walk endless. A folder that
// cannot be listed and names that are not Unicode are passed over, so the result is not proof that
// nothing else is there.
std::vector<std::string> linked_files(const fs::path& folder, bool dangling) {
  std::vector<std::string> found;
  std::vector<std::pair<fs::path, std::string>> pending{{folder, std::string()}};
  while (!pending.empty()) {
    // Taken out of the stack before the loop adds to it, because growing the vector would
    // invalidate a reference to its last element.
    auto [at, prefix] = std::move(pending.back());
    pending.pop_back();
    auto listed = os::list_folder(at);
    if (!listed) continue;
    for (const os::ListedEntry& item : *listed) {
      if (!item.unicode_name) continue;
      const std::string name = os::path_to_utf8(item.name);
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      if (item.type == os::ListedType::Directory) {
        pending.emplace_back(at / item.name, std::move(relative));
      } else if (item.type == os::ListedType::Link) {
        const auto status = os::status_follow(at / item.name);
        const bool missing = !status && status.error().klass == os::IoClass::NotFound;
        if ((status && status->type == os::FileType::Regular) || (dangling && missing))
          found.push_back(std::move(relative));
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Opens the archive afresh on each call and holds the whole member in memory, so it suits small
// members. A failed copy returns the error and drops the bytes gathered so far.
Result<std::string> member_bytes(const fs::path& backup, const kelvo_core::backup::ManifestEntry& entry,
                                 const CancelToken& cancel) {
  kelvo_base::zip::Archive archive = KELVO_TRY(kelvo_core::backup::open_archive(backup));
  std::string bytes;
  RestoreBufferWriter writer(bytes);
  KELVO_TRY(kelvo_core::backup::copy_member(archive, entry, writer, cancel));
  return bytes;
}

// The returned view points into the group's own string, so it must not be used once that member is
// changed or the journal is gone. A member that is missing and one that is not a string are
// refused alike, as a journal needing recovery.
Result<std::string_view> group_text(const JsonObject& group, std::string_view name) {
  const JsonValue* value = group.find(name);
  const std::string* text = value ? value->as_string() : nullptr;
  if (text == nullptr) {
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::RecoveryRequired, "The restore journal has no " + std::string(name))
            .with_operation(ErrorOperation::Restore)
            .with_reason(ErrorReason::RollbackFailure));
  }
  return std::string_view(*text);
}

namespace {

// Writes volume and index in hex, for example "1a2b:ff" for index 255. Two numbers of up to 16
// digits, the colon and the terminator need 34 characters, which fit the buffer. These texts are
// stored in the journal, so a change of format would stop older journals from matching.
std::string restore_identity_text(const os::FileIdentity& identity) {
  char text[40];
  std::snprintf(text, sizeof text, "%llx:%llx", static_cast<unsigned long long>(identity.volume),
                static_cast<unsigned long long>(identity.index));
  return std::string(text);
}

// Process-wide: restore_read_identity and file_numbers_last both read it, so it must not be
// exchanged while another thread is using them.
IdentitySource restore_identity_source;

os::OsResult<os::FileIdentity> restore_read_identity(const fs::path& path) {
  return restore_identity_source.reader ? restore_identity_source.reader(path) : os::identity_nofollow(path);
}

}  // namespace

// Hands back the previous source so that the caller can put it back afterwards.
IdentitySource set_identity_reader(IdentitySource source) { return std::exchange(restore_identity_source, source); }

// Tells whether file numbers on the path's volume stay the same over time, which decides how far a
// recorded identity can be relied on. The path may not exist yet, so the question goes up from
// parent to parent until one of them answers.
bool file_numbers_last(const fs::path& path) {
  if (restore_identity_source.numbers) return *restore_identity_source.numbers == os::FileNumbers::Lasting;
  // A volume that cannot be asked counts as one whose numbers last: a journal is then refused
  // where its identities do not match rather than believed.
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    if (auto numbers = os::volume_file_numbers(at)) return *numbers == os::FileNumbers::Lasting;
    // The parent of a root is the root itself, so without this stop the loop would not end.
    if (at == at.parent_path()) break;
  }
  return true;
}

// True only for a path strictly below one of the roots. A root itself does not count, so a caller
// guarding removals with this cannot be led to a whole root, and an empty root matches nothing.
bool inside_roots(const fs::path& path, std::span<const fs::path> roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    return !root.empty() && backup::is_within(path, root) && !backup::same_path(path, root);
  });
}

// Any failure gives none, a missing file included. identity_record reads the same identity but
// returns the error, for callers that must not go on without one.
std::optional<std::string> identity_text(const fs::path& path) {
  auto identity = restore_read_identity(path);
  if (!identity) return std::nullopt;
  return restore_identity_text(*identity);
}

Result<std::string> identity_record(const fs::path& path) {
  auto identity = restore_read_identity(path);
  if (!identity) return kelvo_base::fail(kelvo_base::fsutil::file_error("Cannot read", path, identity.error()));
  return restore_identity_text(*identity);
}

// The pointer reaches into the journal itself, so changes through it are changes to the journal.
// It is null where the shape is not as expected or the index is past the end, and it stops being
// valid when the groups array is altered.
JsonObject* journal_group(JsonValue& journal, std::size_t index) {
  JsonObject* root = journal.as_object();
  JsonValue* groups = root ? root->find("groups") : nullptr;
  kelvo_base::JsonArray* list = groups ? groups->as_array() : nullptr;
  return list && index < list->size() ? (*list)[index].as_object() : nullptr;
}

// Notes in the journal's group what stands at the staged name and at the destination. It has to
// run after staging and before the exchange, while the destination still holds the previous
// contents; later it would record the new file as the old one. The notes are in memory only until
// the caller writes the journal. An error can leave some members already set.
Status record_identities(JsonValue& journal, std::size_t index, const fs::path& destination, bool existed,
                         std::string_view restore_id, bool staged) {
  JsonObject* group = journal_group(journal, index);
  if (group == nullptr) return {};
  if (staged)
    group->insert_or_assign("new_identity", KELVO_TRY(identity_record(sibling(destination, restore_id, "new"))));
  if (existed) group->insert_or_assign("old_identity", KELVO_TRY(identity_record(destination)));
  // A file moved aside on a volume that cannot rename it without replacing is copied into the
  // "old" name and then removed: its digest tells the whole previous file from a copy that a
  // stop left part-way, at either name. A FIFO or device standing there is never read.
  if (existed) {
    const auto own = os::attributes_nofollow(destination);
    // The attributes tell only links and folders apart from the rest, so the type is asked for
    // separately. It is evaluated last, when the path is known not to be a link, so following has
    // nothing to follow.
    const auto regular = [&] {
      const auto kind = os::status_follow(destination);
      return kind && kind->type == os::FileType::Regular;
    };
    if (own && !own->is_link && !own->is_directory && regular()) {
      const auto hashed = kelvo_base::hashing::sha256_file(destination, CancelToken());
      if (!hashed)
        return kelvo_base::fail(hashed.error());
      group->insert_or_assign("old_sha256", kelvo_base::hashing::hex(hashed->digest));
    }
  }
  return {};
}

std::string make_mark() { return kelvo_base::random::alnum(32); }

// Writes the mark bare, without a line end, because holds_mark accepts only a file of exactly the
// same length and text.
Status write_mark(const fs::path& folder, std::string_view mark) {
  const fs::path at = folder / os::path_from_utf8(kMarkFile);
  auto file = os::File::create_new(at);
  if (!file) return kelvo_base::fail(kelvo_base::fsutil::file_error("Cannot create", at, file.error()));
  if (auto written = file->write_all(mark.data(), mark.size()); !written)
    return kelvo_base::fail(kelvo_base::fsutil::file_error("Cannot write", at, written.error()));
  file->close();
  return {};
}

// Proves that a folder is the one marked earlier, not another that has taken its name. The folder
// and the mark file must each be the real thing and not a link, and any failed query or read
// answers no. An empty mark is refused at once, since an empty file would otherwise match it.
bool holds_mark(const fs::path& folder, std::string_view mark) {
  if (mark.empty()) return false;
  const auto own = os::attributes_nofollow(folder);
  if (!own || own->is_link || !own->is_directory) return false;
  const fs::path at = folder / os::path_from_utf8(kMarkFile);
  const auto attributes = os::attributes_nofollow(at);
  if (!attributes || attributes->is_link || attributes->is_directory) return false;
  auto file = os::File::open_read_nofollow(at);
  if (!file) return false;
  // One byte more than the mark is asked for, so that a longer file shows itself: for a mark of 32
  // characters a 40-byte file fills all 33 bytes, and 33 is not 32.
  std::string bytes(mark.size() + 1, '\0');
  std::size_t got = 0;
  // A read may deliver less than was asked for, so reading goes on until the buffer is full or the
  // file ends.
  while (got < bytes.size()) {
    auto read = file->read(bytes.data() + got, bytes.size() - got);
    if (!read) return false;
    if (*read == 0) break;
    got += *read;
  }
  return got == mark.size() && std::string_view(bytes.data(), got) == mark;
}

// Removes the mark file only when it holds this very mark; otherwise nothing is touched and the
// answer is still success, which makes a repeated call harmless.
Status remove_mark(const fs::path& folder, std::string_view mark) {
  if (!holds_mark(folder, mark)) return {};
  return remove_path(folder / os::path_from_utf8(kMarkFile));
}

// Compares against the text form that hashing::hex produces, so the recorded digest must be in
// that form. A missing path, a link, a folder, an empty digest or a failed read all answer no.
bool file_has_digest(const fs::path& path, std::string_view sha256) {
  const auto own = os::attributes_nofollow(path);
  if (sha256.empty() || !own || own->is_link || own->is_directory) return false;
  const auto identity = kelvo_base::hashing::sha256_file(path, CancelToken());
  return identity && kelvo_base::hashing::hex(identity->digest) == sha256;
}

namespace {

// What a folder holds when it is empty or a reservation: nothing, or only the OS layer's mark
// (an empty file it keeps there until the move's rename). None for anything else.
enum class ReservedFolder : std::uint8_t { Empty, Marked };

// More than one entry already rules a reservation out. A single entry counts only if it is a
// regular file of zero bytes under the reservation name; a folder that cannot be listed gives
// none, so it is treated as holding something.
std::optional<ReservedFolder> reserved_folder(const fs::path& path) {
  const auto own = os::attributes_nofollow(path);
  if (!own || own->is_link || !own->is_directory) return std::nullopt;
  const auto listed = os::list_folder(path);
  if (!listed || listed->size() > 1) return std::nullopt;
  if (listed->empty()) return ReservedFolder::Empty;
  const os::ListedEntry& only = listed->front();
  if (only.type == os::ListedType::Regular && only.size == 0 && os::path_to_utf8(only.name) == os::kReservationMark)
    return ReservedFolder::Marked;
  return std::nullopt;
}

}  // namespace

// True for a folder that is empty or holds only the reservation mark, and for a regular file of
// zero bytes. The contents decide, not who made it: an ordinary empty file or folder answers yes
// as well.
bool empty_reservation(const fs::path& path) {
  const auto own = os::attributes_nofollow(path);
  if (!own || own->is_link) return false;
  if (own->is_directory) return reserved_folder(path).has_value();
  const auto status = os::status_follow(path);
  return status && status->type == os::FileType::Regular && status->size == 0;
}

// An optional without a value does not equal Marked, so anything that is not a reservation answers
// no, and so does a plainly empty folder.
bool marked_reservation(const fs::path& path) { return reserved_folder(path) == ReservedFolder::Marked; }

namespace {

// The length of `copy` where it holds the first bytes of `source` (all of them, or none), both
// regular files themselves; none otherwise.
std::optional<std::uint64_t> copied_part(const fs::path& copy, const fs::path& source) {
  for (const fs::path* path : {&copy, &source}) {
    const auto own = os::attributes_nofollow(*path);
    if (!own || own->is_link || own->is_directory) return std::nullopt;
  }
  auto copied = os::File::open_read_nofollow(copy);
  auto original = os::File::open_read_nofollow(source);
  if (!copied || !original) return std::nullopt;
  std::array<char, 64 * 1024> left{}, right{};
  // Reads the copy in blocks of up to 64 KiB and compares each with the same range of the source.
  // A copy of 100,000 bytes takes blocks of 65,536 and 34,464 when reads come back full, and the
  // result is 100,000 if both match. The source may go on beyond that point, which is what a copy
  // stopped part-way looks like.
  for (std::uint64_t at = 0;;) {
    auto got = copied->read_at(at, left.data(), left.size());
    if (!got) return std::nullopt;
    if (*got == 0) return at;
    std::size_t have = 0;
    // Gathers exactly as many source bytes as the copy delivered, even over several short reads.
    // If the source ends first, the copy is longer than it and cannot be its beginning.
    while (have < *got) {
      auto more = original->read_at(at + have, right.data() + have, *got - have);
      if (!more || *more == 0) return std::nullopt;
      have += *more;
    }
    if (!std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(*got), right.begin())) return std::nullopt;
    at += *got;
  }
}

}  // namespace

// A copy of zero bytes and a complete one both count, since each holds the source's first bytes as
// far as it goes.
bool unfinished_copy(const fs::path& copy, const fs::path& source) { return copied_part(copy, source).has_value(); }

// Asks for at least one matching byte, because an empty file agrees with any source and so shows
// nothing about where it came from.
bool begun_copy(const fs::path& copy, const fs::path& source) {
  const auto part = copied_part(copy, source);
  return part && *part > 0;
}

}  // namespace kelvo_core::restore
