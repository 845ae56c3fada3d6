/*
 * Keeps the state of a running update as one JSON object on disk and hands its parts to the steps
 * that swap or restore files. load and create both ask the update gate whether an update is
 * pending, set changes the object in memory, and advance moves the state forward and writes
 * everything out. The document is kept raw, so the readers check paths and types at each call. The
 * free functions at the end give those steps common rules for paths, digests and results.
 */
#include "kelvo_core/update/update_journal.hpp"

#include <utility>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/package_inventory.hpp"

namespace kelvo_core::update_journal {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

// A member of the wrong type counts as absent, so a null digest reads as "no such side".
std::optional<std::string> journal_member_text(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

JsonValue journal_optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

JsonValue journal_optional_size(const std::optional<std::uint64_t>& size) {
  return size ? JsonValue(*size) : JsonValue(nullptr);
}

// The member's value copied whole, null when absent.
JsonValue journal_copied(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? *v : JsonValue(nullptr);
}

// A path's final separator makes its last component empty; compare folders without it.
fs::path journal_folder_form(fs::path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  // "/a/b/" becomes "/a/b", while a bare root such as "/" has no relative path and is returned
  // unchanged.
  return p;
}

}  // namespace

// All journal failures share this kind, operation and reason, so callers can recognise one without
// reading its message.
KelvoError journal_error(std::string message) {
  return KelvoError::make(ErrorKind::RecoveryRequired, std::move(message))
      .with_operation(ErrorOperation::Update)
      .with_reason(ErrorReason::RollbackFailure);
}

// Refuses a value that is no object, is empty, or has a path that fails the member check. The path
// is later joined to the installation root, so it must be checked before an entry exists.
std::optional<Entry> Entry::parse(const JsonValue& value) {
  const JsonObject* o = value.as_object();
  if (!o || o->empty()) return std::nullopt;
  auto path = journal_member_text(*o, "path");
  if (!path || !package_inventory::check_member_path(*path)) return std::nullopt;
  Entry e;
  e.path = std::move(*path);
  e.old_sha256 = journal_member_text(*o, "old_sha256");
  e.new_sha256 = journal_member_text(*o, "new_sha256");
  // as_u64 answers only integers that fit: negative and fractional sizes count as absent.
  if (const JsonValue* v = o->find("old_bytes")) e.old_bytes = v->as_u64();
  if (const JsonValue* v = o->find("new_bytes")) e.new_bytes = v->as_u64();
  return e;
}

// Absent members are written as null, which parse reads back as absent, so an entry survives the
// round trip.
JsonValue Entry::to_value() const {
  JsonObject o;
  o.append_new("path", path);
  o.append_new("old_sha256", journal_optional_text(old_sha256));
  o.append_new("old_bytes", journal_optional_size(old_bytes));
  o.append_new("new_sha256", journal_optional_text(new_sha256));
  o.append_new("new_bytes", journal_optional_size(new_bytes));
  return JsonValue(std::move(o));
}

// There are three outcomes: an empty optional when nothing is pending, an error when something is
// pending but cannot be read or has another format, and otherwise the journal. Callers must not
// take the error for "no update".
Result<std::optional<Journal>> Journal::load(const fs::path& root) {
  // The same test the update gate makes: whatever stands there is a pending update.
  if (!update_gate::pending(root)) return std::optional<Journal>();
  fs::path path = update_gate::journal_path(root);
  auto document = kelvo_base::fsutil::load_json_object(path, update_gate::kUpdateDocumentLimit);
  if (!document) return fail(journal_error(std::string(kUnreadable)));
  auto format = journal_member_text(*document, "format");
  if (!format || *format != kJournalFormat) return fail(journal_error(std::string(kUnsupportedFormat)));
  return std::optional<Journal>(Journal(std::move(path), std::move(*document)));
}

// A pending journal is never overwritten, as it may be the only record of how to undo the earlier
// update. The object is returned only once its file has been written.
Result<Journal> Journal::create(const fs::path& root, JsonObject document) {
  if (update_gate::pending(root)) return fail(journal_error(std::string(kPending)));
  fs::path path = update_gate::journal_path(root);
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(path, JsonValue(document)));
  return Journal(std::move(path), std::move(document));
}

// Nothing reaches the disk until the next advance. The activation backup relies on this: its list
// of targets and the state "rebinding" are stored in the same write.
void Journal::set(std::string_view key, JsonValue value) {
  document_.insert_or_assign(std::string(key), std::move(value));
}

namespace {

// Where a state stands in the normal order; recovery_failed after all of them; none for a
// text that is no state.
std::optional<int> journal_state_rank(std::string_view state) {
  constexpr std::string_view order[] = {kStateReplacing, kStateReplaced, kStateRebinding, kStateValidating,
                                        kStateCommitted, kStateRecoveryFailed};
  for (int i = 0; i < 6; ++i)
    if (order[i] == state) return i;
  return std::nullopt;
}

// Steps may be skipped or repeated: "replaced" (1) to "validating" (3) passes, as does "replaced"
// to itself, but "validating" to "replacing" (0) is refused.
bool advance_allowed(std::string_view from, std::string_view to) {
  const auto target = journal_state_rank(to);
  if (!target) return false;
  // A failed rollback can follow any step but the commit, also a step this build does not
  // know; a journal that failed to roll back is only ever rolled back again.
  if (to == kStateRecoveryFailed) return from != kStateCommitted;
  const auto current = journal_state_rank(from);
  return current && *current <= *target && from != kStateRecoveryFailed;
}

}  // namespace

Status Journal::advance(std::string_view state) {
  // A step back would make a recovery judge the update by a step it has passed: a committed
  // update rolled back, or a swapped package taken for an untouched one.
  if (!advance_allowed(this->state(), state))
    return fail(journal_error("The update journal cannot go from state \"" + this->state() + "\" to \"" +
                              std::string(state) + "\""));
  set("state", JsonValue(state));
  // The whole document is written, including members changed with set since the last write.
  return kelvo_base::fsutil::atomic_write_json(path_, JsonValue(document_));
}

// An absent member and an empty text give the same answer, so use this only where the difference
// does not matter.
std::string Journal::text(std::string_view key) const {
  return journal_member_text(document_, key).value_or(std::string());
}

// One invalid change refuses the whole list, so no step works from part of it. An empty array is
// valid and gives no entries.
Result<std::vector<Entry>> Journal::entries() const {
  const JsonValue* changes = document_.find("changes");
  if (!changes || !changes->is_array()) return fail(journal_error(std::string(kNoChanges)));
  std::vector<Entry> out;
  out.reserve(changes->as_array()->size());
  for (const JsonValue& change : *changes->as_array()) {
    auto entry = Entry::parse(change);
    if (!entry) return fail(journal_error(std::string(kInvalidChange)));
    out.push_back(std::move(*entry));
  }
  return out;
}

// No usable record gives an empty optional, but a path that fails the member check is an error. A
// record without a digest means that no runtime stood there, and the set-aside step then does
// nothing.
Result<std::optional<RootRuntime>> Journal::root_runtime() const {
  const JsonValue* v = document_.find("root_runtime");
  if (!v || !v->is_object()) return std::optional<RootRuntime>();
  auto path = journal_member_text(*v->as_object(), "path");
  if (!path) return std::optional<RootRuntime>();
  if (!package_inventory::check_member_path(*path)) return fail(journal_error(std::string(kInvalidRootRuntime)));
  return std::optional<RootRuntime>(RootRuntime{std::move(*path), journal_member_text(*v->as_object(), "sha256")});
}

// Runs the three readers for their checks alone and drops the values, so a bad journal can be
// refused before any file is touched.
Status Journal::validate(const fs::path& root) const {
  KELVO_TRY(entries());
  KELVO_TRY(root_runtime());
  KELVO_TRY(staging_folder(root));
  return {};
}

// With the root "/g", "/g/.update-2.0-77" passes, "/g/data/.update-x" fails on its parent folder
// and "/g/../.update-x" on its "..".
Result<fs::path> Journal::staging_folder(const fs::path& root) const {
  // The discard removes the staging folder's "package" and "proposal.json": it may only name
  // a staging folder of this installation.
  auto staging = journal_member_text(document_, "staging");
  bool inside = false;
  if (staging && !staging->empty() && staging->find('\0') == std::string::npos) {
    const fs::path named = os::path_from_utf8(*staging);
    // "." and ".." are refused rather than folded: after a link, ".." leads elsewhere.
    bool climbs = false;
    for (const fs::path& part : named) climbs = climbs || part == "." || part == "..";
    fs::path folder = journal_folder_form(named);
    const std::string name = os::path_to_utf8(folder.filename());
    // Both paths must be absolute or both relative before their folders are compared. The search
    // for separators matters where a backslash is an ordinary character in a file name.
    inside = !climbs && folder.is_absolute() == journal_folder_form(root).is_absolute() && name.starts_with(".update-") &&
             name.find_first_of("/\\") == std::string::npos &&
             kelvo_catalog::paths::same_path(folder.parent_path(), journal_folder_form(root));
  }
  if (!inside) return fail(journal_error(std::string(kStagingOutside)));
  // The path is returned as the journal spells it, a final separator included.
  return os::path_from_utf8(*staging);
}

fs::path result_path(const fs::path& root) { return update_gate::update_directory(root) / "result.json"; }

// The member is checked before it is joined, so the result stays below "old": "kelvo/a.dll" gives
// "old/kelvo/a.dll" in the update directory.
Result<fs::path> old_path(const fs::path& root, std::string_view member) {
  KELVO_TRY(package_inventory::check_member_path(member));
  return kelvo_catalog::paths::join_posix(update_gate::update_directory(root) / "old", member);
}

Result<std::string> digest(const fs::path& path) {
  auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(path, kelvo_base::CancelToken()));
  return kelvo_base::hashing::hex(identity.digest);
}

// Goes from cheap to costly: file kind, then size when one is known, then the digest. A link never
// matches, even when its target has the right bytes, and a file that cannot be read counts as no
// match, not as an error.
bool matches(const fs::path& path, std::string_view sha256, std::optional<std::uint64_t> bytes) {
  auto attributes = os::attributes_nofollow(path);
  if (!attributes || attributes->is_directory || attributes->is_link) return false;
  auto status = os::status_follow(path);
  if (!status || status->type != os::FileType::Regular) return false;
  if (bytes && *bytes != status->size) return false;
  auto text = digest(path);
  return text && *text == sha256;
}

Status create_parent(const fs::path& path) {
  fs::path folder = path.parent_path();
  // A bare file name has no parent part, so there is no folder to make.
  if (folder.empty()) return {};
  auto made = os::create_directories(folder);
  if (!made) return fail(KelvoError::io("Cannot create " + os::path_to_utf8(folder), std::move(made).error()));
  return {};
}

// The status comes from the caller, not from the journal's state. Keys the journal lacks become
// null, so each result has the same members.
JsonValue result_value(const Journal& journal, std::string_view status, std::optional<std::string_view> error) {
  const JsonObject& j = journal.document();
  JsonObject o;
  o.append_new("format", JsonValue(kResultFormat));
  o.append_new("id", JsonValue(journal.id()));
  o.append_new("status", JsonValue(status));
  for (std::string_view key : {"previous_version", "version", "hud_layout", "authenticity", "locally_modified",
                               "config_changes"})
    o.append_new(std::string(key), journal_copied(j, key));
  o.append_new("error", error ? JsonValue(*error) : JsonValue(nullptr));
  return JsonValue(std::move(o));
}

}  // namespace kelvo_core::update_journal
