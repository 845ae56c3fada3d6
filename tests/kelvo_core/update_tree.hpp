#pragma once
// A small desktop installation in the middle of a package update, for the swap, commit,
// rollback and recovery tests and for the crash scenario's update modes: the old package in
// place, the new one staged, and the journal the helper would write before its first change.
//
// Changes: "runtime/Ostrelin.exe" and "kelvo/dir3o_game_module.dll" replaced,
// "docs/legacy/notes.txt" removed (the last file of its two folders), "titles/extra/new.dll"
// added. The root runtime "Morrowgleam.exe" is set aside by the swap and placed again by the
// rebind, which also rewrites both launch profiles; the activation targets are the six of an
// installation whose active-title file names no prepared title.
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/update/commit.hpp"
#include "kelvo_core/update/rollback.hpp"
#include "kelvo_core/update/swap_steps.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "support/file_tree.hpp"

namespace update_tree {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

inline const std::string kStaging = ".update-1.1.0-4242";

// The installation's own files ("/"-separated path to bytes) before the update.
inline Files before() {
  return {{"Morrowgleam.exe", "root runtime 1.0\n"},
          {"runtime/Ostrelin.exe", "runtime 1.0\n"},
          {"kelvo/dir3o_game_module.dll", "module 1.0\n"},
          {"docs/legacy/notes.txt", "notes\n"},
          {"docs/readme.txt", "readme\n"},
          {"Ostrelin.launch.json", "{\"profile\": 1}\n"},
          {"data/Morrowgleam.launch.json", "{\"installed profile\": 1}\n"},
          {"data/active-title.json", "{}\n"},
          {"data/config/Ostrelin.json", "{\"config\": 1}\n"}};
}

// The same after a committed update.
inline Files after() {
  Files f = before();
  f.erase("docs/legacy/notes.txt");
  f["runtime/Ostrelin.exe"] = "runtime 1.1 (longer)\n";
  f["kelvo/dir3o_game_module.dll"] = "module 1.1\n";
  f["titles/extra/new.dll"] = "new 1.1\n";
  f["Morrowgleam.exe"] = "runtime 1.1 (longer)\n";
  f["Ostrelin.launch.json"] = "{\"profile\": 2}\n";
  f["data/Ostrelin.launch.json"] = "{\"profile\": 2}\n";
  f["data/Morrowgleam.launch.json"] = "{\"installed profile\": 2}\n";
  return f;
}

inline Files staged() {
  return {{"runtime/Ostrelin.exe", "runtime 1.1 (longer)\n"},
          {"kelvo/dir3o_game_module.dll", "module 1.1\n"},
          {"titles/extra/new.dll", "new 1.1\n"}};
}

inline std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

using kelvo_test::file_tree::put;

inline kelvo_base::JsonValue side(const Files& files, const std::string& path) {
  auto it = files.find(path);
  return it == files.end() ? kelvo_base::JsonValue(nullptr) : kelvo_base::JsonValue(kelvo_base::hashing::sha256_hex(it->second));
}

inline kelvo_base::JsonValue size_of(const Files& files, const std::string& path) {
  auto it = files.find(path);
  return it == files.end() ? kelvo_base::JsonValue(nullptr)
                           : kelvo_base::JsonValue(static_cast<std::uint64_t>(it->second.size()));
}

// The journal document the helper writes before its first change, in state "replacing".
inline kelvo_base::JsonObject journal_document(const fs::path& root) {
  using kelvo_base::JsonValue;
  const Files old_files = before();
  const Files new_files = after();
  kelvo_base::JsonArray changes;
  for (const char* path :
       {"runtime/Ostrelin.exe", "kelvo/dir3o_game_module.dll", "docs/legacy/notes.txt", "titles/extra/new.dll"}) {
    kelvo_base::JsonObject change;
    change.append_new("path", JsonValue(path));
    change.append_new("old_sha256", side(old_files, path));
    change.append_new("old_bytes", size_of(old_files, path));
    change.append_new("new_sha256", side(new_files, path));
    change.append_new("new_bytes", size_of(new_files, path));
    changes.emplace_back(std::move(change));
  }
  kelvo_base::JsonObject runtime;
  runtime.append_new("path", JsonValue("Morrowgleam.exe"));
  runtime.append_new("sha256", side(old_files, "Morrowgleam.exe"));
  kelvo_base::JsonObject o;
  o.append_new("format", JsonValue("ostrelin_update_journal_v1"));
  o.append_new("id", JsonValue("0123456789abcdef01234567"));
  o.append_new("activation", JsonValue(utf8(root)));
  o.append_new("data_root", JsonValue(utf8(root / "data")));
  o.append_new("staging", JsonValue(utf8(root / kStaging)));
  o.append_new("previous_version", JsonValue("1.0.0"));
  o.append_new("version", JsonValue("1.1.0"));
  o.append_new("authenticity", JsonValue(kelvo_base::JsonObject{{"status", JsonValue("signed")}, {"key_id", JsonValue("k1")}}));
  o.append_new("installed_state", JsonValue("ready"));
  o.append_new("installed_reason", JsonValue(nullptr));
  o.append_new("hud_layout", JsonValue("keep"));
  o.append_new("locally_modified", JsonValue(kelvo_base::JsonArray{}));
  o.append_new("state", JsonValue("replacing"));
  o.append_new("helper", JsonValue(""));
  o.append_new("root_runtime", JsonValue(std::move(runtime)));
  o.append_new("changes", JsonValue(std::move(changes)));
  return o;
}

// Writes the old installation, the staged package and the journal into an empty `root`.
inline void prepare(const fs::path& root) {
  kelvo_test::file_tree::write_tree(root, before());
  const fs::path staging = root / kStaging;
  kelvo_test::file_tree::write_tree(staging / "package", staged());
  put(staging / "proposal.json", "{}\n");
  put(staging / "ostrelin-update-helper.exe", "helper\n");
  fs::create_directories(root / ".kelvo-update");
  auto created = kelvo_core::update_journal::Journal::create(root, journal_document(root));
  if (!created) throw std::runtime_error(created.error().message);
}

// The installation's files: everything below the root but the update folder, the staging
// folders and the lock files.
template <class Tree>
Files installation(const Tree& tree) {
  Files out;
  for (const auto& [path, bytes] : tree) {
    if (path.starts_with(".kelvo-update") || path.starts_with(".update-") || path.starts_with("data/.kelvo-activation"))
      continue;
    if (bytes == "<folder>") continue;
    out[path] = bytes;
  }
  return out;
}

// The helper's transaction with the new tool's two runs stood in for: the rebind places the
// root runtime again and rewrites the launch profiles. With `fail_validation` the validation
// refuses and the update is rolled back. Stops at the first error.
inline kelvo_base::Status run_update(const fs::path& root, bool fail_validation) {
  namespace uj = kelvo_core::update_journal;
  auto loaded = KELVO_TRY(uj::Journal::load(root));
  if (!loaded) return kelvo_base::fail(kelvo_base::KelvoError::invalid("no update journal"));
  uj::Journal& journal = *loaded;
  kelvo_base::Status transaction = [&]() -> kelvo_base::Status {
    KELVO_TRY(uj::move_root_runtime_aside(journal));
    KELVO_TRY(uj::replace_files(journal));
    KELVO_TRY(journal.advance(uj::kStateReplaced));
    const auto targets = KELVO_TRY(uj::activation_targets(root, root / "data"));
    KELVO_TRY(uj::back_up_activation(journal, targets));
    const Files target = after();
    for (const char* path :
         {"Morrowgleam.exe", "Ostrelin.launch.json", "data/Ostrelin.launch.json", "data/Morrowgleam.launch.json"})
      KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(root / kelvo_base::os::path_from_utf8(path), target.at(path)));
    journal.set("config_changes", kelvo_base::JsonValue(kelvo_base::JsonArray{}));
    KELVO_TRY(journal.advance(uj::kStateValidating));
    KELVO_TRY(uj::validate_tuple(journal, true));
    if (fail_validation) return kelvo_base::fail(kelvo_base::KelvoError::invalid("the validation refused"));
    kelvo_base::kill_point::reach("scenario.committing");
    return journal.advance(uj::kStateCommitted);
  }();
  if (!transaction) {
    KELVO_TRY(uj::rollback(journal, transaction.error().message));
    return {};
  }
  KELVO_TRY(uj::finish(journal));
  return {};
}

}  // namespace update_tree
