/*
 * Checks a proposal against the staged package and the live installation, and builds the journal
 * the update starts from. The changes are gone through first, comparing staged files with their
 * digests and recording what is installed now. Files in use, the update's own folders and the free
 * space follow. The first write comes after the changes and the two program files have passed, and
 * it goes to the update folder, so a refusal leaves the installed files as they were. The journal
 * is returned to the caller and not written here.
 */
#include "kelvo_core/update/helper_preflight.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/member_changes.hpp"
#include "kelvo_core/update/package_inventory.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_native/system.hpp"

namespace kelvo_core::update_helper {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

// 256 MiB that must stay free on top of the space for the old files.
constexpr std::uint64_t kPreflightSpareBytes = 268'435'456;

// A missing key and a value that is not a string both read as empty text.
std::string preflight_text(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v != nullptr && v->is_string() ? *v->as_string() : std::string();
}

KelvoError staged_changed(const std::string& path) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity, "The staged " + path + " changed after it was verified")
      .with_subject(kelvo_base::Subject::Package)
      .with_operation(ErrorOperation::PackageVerify);
}

// Compares the size first, which spares hashing a file of the wrong length; without a listed size
// the digest alone decides. A file that cannot be read counts as changed.
bool staged_matches(const fs::path& staged, const std::string& sha256, std::optional<std::uint64_t> bytes) {
  if (bytes) {
    auto status = os::status_follow(staged);
    if (!status || status->size != *bytes) return false;
  }
  auto digest = update_journal::digest(staged);
  return digest && *digest == sha256;
}

// Follows links, and a path that does not exist is simply no file.
bool preflight_is_file(const fs::path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Regular;
}

}  // namespace

bool in_use(const fs::path& path) { return os::held_against_replacement(path); }

Result<JsonObject> preflight(const JsonObject& proposal, const fs::path& root) {
  const fs::path package = os::path_from_utf8(preflight_text(proposal, "staging")) / "package";
  const auto release = KELVO_TRY(layout::for_target("x86_64-w64-windows-gnu"));

  std::vector<update_journal::Entry> entries;
  std::uint64_t kept_bytes = 0;
  const JsonValue* changes = proposal.find("changes");
  // Static because `list` is a reference to it when the proposal has no array of changes; the loop
  // then runs zero times.
  static const JsonArray no_changes;
  const JsonArray& list = changes != nullptr && changes->is_array() ? *changes->as_array() : no_changes;
  for (const JsonValue& change : list) {
    const JsonObject empty;
    const JsonObject& c = change.is_object() ? *change.as_object() : empty;
    update_journal::Entry entry;
    entry.path = preflight_text(c, "path");
    // Checked before the path is joined to the package or the root, so that both joins work on an
    // accepted member path.
    KELVO_TRY(package_inventory::check_member_path(entry.path));
    if (package_inventory::preserved(entry.path))
      return fail(KelvoError::make(ErrorKind::InvalidInput, "The update may not change " + entry.path)
                      .with_operation(ErrorOperation::Update));
    if (const JsonValue* v = c.find("new_sha256"); v != nullptr && v->is_string()) entry.new_sha256 = *v->as_string();
    if (const JsonValue* v = c.find("new_bytes"); v != nullptr) entry.new_bytes = v->as_u64();
    // A change without new_sha256 has no staged file to compare, but the file installed at its
    // path is still examined below.
    if (entry.new_sha256) {
      const fs::path staged = KELVO_TRY(kelvo_catalog::paths::join_posix(package, entry.path));
      if (!staged_matches(staged, *entry.new_sha256, entry.new_bytes)) return fail(staged_changed(entry.path));
    }
    const fs::path live = KELVO_TRY(kelvo_catalog::paths::join_posix(root, entry.path));
    // Looks at the entry itself without following a link, so a link is refused here and its target
    // is not hashed as if it were the installed file. When nothing exists at the path, the old
    // digest and size stay empty, which marks the file as new.
    if (auto attributes = os::attributes_nofollow(live)) {
      if (attributes->is_directory || attributes->is_link)
        return fail(KelvoError::make(ErrorKind::InvalidInput, os::path_to_utf8(live) + " is not a regular file")
                        .with_operation(ErrorOperation::Update));
      auto status = os::status_follow(live);
      if (status) {
        // Asked before hashing, so a file held by another program ends the preflight with an error
        // that names it.
        if (in_use(live)) return fail(package_inventory::held_file(live));
        entry.old_sha256 = KELVO_TRY(package_inventory::live_file_digest(live));
        entry.old_bytes = status->size;
      }
    }
    // Adds up the installed sizes: replacing a file of 10 MiB adds 10 MiB, a new file adds
    // nothing.
    kept_bytes += entry.old_bytes.value_or(0);
    entries.push_back(std::move(entry));
  }

  // These two are tested even if the changes do not list them. One that is not there is skipped.
  for (std::string_view name : {release.playable_title, release.title_aot_library}) {
    const fs::path held = KELVO_TRY(kelvo_catalog::paths::join_posix(root, name));
    if (preflight_is_file(held) && in_use(held)) return fail(package_inventory::held_file(held));
  }

  // The update's own folders: a link or file put at one of their names is removed as itself, so
  // that the journal, the old files and the activation's backups are never written through it
  // elsewhere. No update is pending here, so nothing in them is still needed.
  const fs::path folder = update_gate::update_directory(root);
  // The parent comes first, as the other two lie inside it.
  for (const fs::path& own : {folder, folder / "old", folder / "activation"}) {
    if (auto created = kelvo_base::fsutil::make_own_folder(own); !created)
      return fail(KelvoError::io("Cannot create " + os::path_to_utf8(own), created.error()));
  }

  // Where the old files can stay as hard links, keeping them costs no space.
  const std::string probe_name = ".link-probe-" + std::to_string(os::current_pid());
  const fs::path probe = folder / probe_name;
  const fs::path link = folder / (probe_name + ".link");
  if (kelvo_base::fsutil::atomic_write_bytes(probe, "probe")) {
    // One successful link is taken to hold for all the old files. For 300 MiB of them the space
    // needed then drops from 556 MiB to the spare 256 MiB. If the probe cannot be written or
    // linked, the full sum stands.
    if (os::create_hard_link(probe, link)) kept_bytes = 0;
  }
  (void)os::remove_file(link);
  (void)os::remove_file(probe);

  // When the free space cannot be determined the check is passed over and the update goes on.
  if (auto free = kelvo_native::system::available_space(root); free && *free < kept_bytes + kPreflightSpareBytes)
    return fail(KelvoError::make(ErrorKind::StorageFull,
                                 "Not enough free space to keep the old files until the update finishes")
                    .with_operation(ErrorOperation::Update)
                    .with_reason(ErrorReason::InsufficientSpace));

  const fs::path root_runtime = KELVO_TRY(kelvo_catalog::paths::join_posix(root, release.playable_title));
  // Stays null when the root has no such file, which tells that apart from a file with a known
  // digest.
  JsonValue runtime_digest(nullptr);
  if (preflight_is_file(root_runtime)) runtime_digest = JsonValue(KELVO_TRY(update_journal::digest(root_runtime)));

  std::string helper;
  if (auto self = os::executable_path()) helper = os::path_to_utf8(*self);

  JsonObject journal;
  journal.append_new("format", JsonValue(update_journal::kJournalFormat));
  // Copied from the proposal unchanged. A key the proposal lacks is written as null, so a reader
  // of the journal finds every one of these names.
  for (std::string_view key : {"id", "activation", "data_root", "staging", "previous_version", "version",
                               "authenticity", "installed_state", "installed_reason", "recipe", "hud_layout",
                               "allow_downgrade", "locally_modified", "rebind", "validate", "relaunch"}) {
    const JsonValue* v = proposal.find(key);
    journal.append_new(std::string(key), v != nullptr ? *v : JsonValue(nullptr));
  }
  journal.append_new("state", JsonValue(update_journal::kStateReplacing));
  journal.append_new("helper", JsonValue(helper));
  JsonObject runtime;
  runtime.append_new("path", JsonValue(release.playable_title));
  runtime.append_new("sha256", std::move(runtime_digest));
  journal.append_new("root_runtime", JsonValue(std::move(runtime)));
  JsonArray out;
  // Entries keep the proposal's order and carry the old digests and sizes gathered above.
  for (const auto& e : entries) out.push_back(e.to_value());
  journal.append_new("changes", JsonValue(std::move(out)));
  return journal;
}

}  // namespace kelvo_core::update_helper
