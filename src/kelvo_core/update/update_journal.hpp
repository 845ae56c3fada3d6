#pragma once
// The update journal ("ostrelin_update_journal_v1"): the durable record of one package update
// in the activation root's ".kelvo-update" folder. The helper writes it before the first
// package file changes and rewrites it at every step; both programs read it to let the engine
// runs pass the update gate, to finish a committed update and to roll back any other. Also the
// layout of the update folder and the file identity test the swap, the rollback and the
// validation share.
//
// Only the process holding the update gate exclusively writes the journal, and every write
// replaces the file by a rename, so a reader sees one complete document or the next.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::update_journal {

inline constexpr std::string_view kJournalFormat = "ostrelin_update_journal_v1";
inline constexpr std::string_view kResultFormat = "ostrelin_update_result_v1";

// The steps of an update, in their normal order; "recovery_failed" can follow any of them but
// "committed". Only "committed" is finished by a recovery: every other text, also an empty or
// unknown one, is rolled back.
inline constexpr std::string_view kStateReplacing = "replacing";
inline constexpr std::string_view kStateReplaced = "replaced";
inline constexpr std::string_view kStateRebinding = "rebinding";
inline constexpr std::string_view kStateValidating = "validating";
inline constexpr std::string_view kStateCommitted = "committed";
inline constexpr std::string_view kStateRecoveryFailed = "recovery_failed";

// The statuses of the update result.
inline constexpr std::string_view kStatusUpdated = "updated";
inline constexpr std::string_view kStatusRolledBack = "rolled_back";
inline constexpr std::string_view kStatusRecoveryRequired = "recovery_required";
inline constexpr std::string_view kStatusRefused = "refused";

// Messages of the journal's own refusals.
inline constexpr std::string_view kUnreadable = "The update journal cannot be read";
inline constexpr std::string_view kUnsupportedFormat = "The update journal has an unsupported format";
inline constexpr std::string_view kPending = "Another update is pending; finish or undo it first";
inline constexpr std::string_view kNoChanges = "The update journal lists no changes";
inline constexpr std::string_view kInvalidChange = "The update journal has an invalid change";
inline constexpr std::string_view kInvalidRootRuntime = "The update journal has an invalid root runtime";
inline constexpr std::string_view kStagingOutside =
    "The update journal names a staging folder outside the installation";

// An error raised by the update journal code itself: kind RecoveryRequired, operation Update,
// reason RollbackFailure, nothing else set.
kelvo_base::KelvoError journal_error(std::string message);

// One change object: the member path and the live file's identity before and after the update.
// A replaced member has all four values, an added one only the new pair, a removed one only
// the old pair.
struct Entry {
  std::string path;  // "/"-separated, relative to the activation root; a safe member path
  std::optional<std::string> old_sha256;
  std::optional<std::uint64_t> old_bytes;
  std::optional<std::string> new_sha256;
  std::optional<std::uint64_t> new_bytes;

  // None unless the value is a non-empty object with a text "path" that is a safe member
  // path. Mistyped optional members count as absent (a negative or fractional size too).
  static std::optional<Entry> parse(const kelvo_base::JsonValue& value);
  // {"path", "old_sha256", "old_bytes", "new_sha256", "new_bytes"}, absent values as null.
  kelvo_base::JsonValue to_value() const;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The playable-title executable moved aside during the swap, as the journal records it.
struct RootRuntime {
  std::string path;  // relative to the activation root
  std::optional<std::string> sha256;  // none when no regular file stood there

  friend bool operator==(const RootRuntime&, const RootRuntime&) = default;
};

class Journal {
 public:
  // The activation root's journal; none when its metadata cannot be read (there is no
  // journal). A file that is not a JSON object, or of another format, is refused.
  static kelvo_base::Result<std::optional<Journal>> load(const std::filesystem::path& root);
  // Writes a new journal (file form, atomic). Refused, writing nothing, while any file stands
  // at the journal's path. The update folder must exist already.
  static kelvo_base::Result<Journal> create(const std::filesystem::path& root, kelvo_base::JsonObject document);

  // Replaces or appends a member, in memory only.
  void set(std::string_view key, kelvo_base::JsonValue value);
  // Sets "state" and rewrites the whole file. Only a step forward in the normal order (or the
  // same step again) is taken, and "recovery_failed" after any step but "committed"; any other
  // step is refused and changes nothing. On a write error the file keeps its previous content
  // while the document in memory keeps the new state.
  kelvo_base::Status advance(std::string_view state);

  // Member texts, empty when absent or not a text.
  std::string state() const { return text("state"); }
  std::string id() const { return text("id"); }
  std::string text(std::string_view key) const;

  // The changes in their order; refused when "changes" is not an array or one change does
  // not parse (the first bad change refuses the whole list).
  kelvo_base::Result<std::vector<Entry>> entries() const;
  // The root runtime record: none when "root_runtime" is not an object with a text "path";
  // refused when that path is not a safe member path, so that nothing restores a file
  // outside the activation root.
  kelvo_base::Result<std::optional<RootRuntime>> root_runtime() const;
  // Every path the journal gives a later step to touch, checked before any is used: the
  // changes, the root runtime and the staging folder (which must be a ".update-" folder
  // directly inside the activation root when the journal names one).
  kelvo_base::Status validate(const std::filesystem::path& root) const;
  // The staging folder the journal names, refused unless it is a ".update-" folder directly
  // inside the activation root.
  kelvo_base::Result<std::filesystem::path> staging_folder(const std::filesystem::path& root) const;

  const std::filesystem::path& path() const { return path_; }
  const kelvo_base::JsonObject& document() const { return document_; }

 private:
  Journal(std::filesystem::path path, kelvo_base::JsonObject document)
      : path_(std::move(path)), document_(std::move(document)) {}

  std::filesystem::path path_;
  kelvo_base::JsonObject document_;
};

// <root>/.kelvo-update/result.json
std::filesystem::path result_path(const std::filesystem::path& root);
// <root>/.kelvo-update/old joined with the member path one "/"-component at a time. The
// member path must be safe (an Entry's or a RootRuntime's); another is refused.
kelvo_base::Result<std::filesystem::path> old_path(const std::filesystem::path& root, std::string_view member);

// The file's SHA-256 as 64 lowercase hexadecimal digits.
kelvo_base::Result<std::string> digest(const std::filesystem::path& path);
// Whether the path is a regular file (never a folder, a link or a junction) of that size,
// when one is given, and that digest. The size is compared before the file is read; any
// failure answers false.
bool matches(const std::filesystem::path& path, std::string_view sha256, std::optional<std::uint64_t> bytes);
// Creates the folder the path lies in, with its missing ancestors.
kelvo_base::Status create_parent(const std::filesystem::path& path);

// The result document built from a journal: "format", "id" (empty unless a text), "status",
// the journal's "previous_version", "version", "hud_layout", "authenticity",
// "locally_modified" and "config_changes" copied whole (null when absent), and "error" (null
// without one).
kelvo_base::JsonValue result_value(const Journal& journal, std::string_view status,
                                   std::optional<std::string_view> error);

}  // namespace kelvo_core::update_journal
