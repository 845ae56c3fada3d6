#pragma once
// An installation about to be updated by the update helper, for the helper's tests and the
// crash scenario's "helper" mode: the old package in place, the new one staged with its
// proposal, the fake runtime standing in for the new package's tool (which the helper runs to
// rebind and to validate) and for the front end it starts again at the end.
//
// Changes: "kelvo/ostrelin-kelvo.exe" replaced (the old tool by the new one, the fake),
// "docs/legacy/notes.txt" removed (the last file of its two folders), "titles/extra/new.dll"
// added. The rebind places the root runtime "Morrowgleam.exe" again, with new bytes.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "support/fake_program.hpp"
#include "support/file_tree.hpp"
#include "support/kill_points.hpp"
#include "support/temp_dir.hpp"

namespace helper_package {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

inline const std::string kStaging = ".update-1.1.0-4242";
inline const std::string kId = "00112233445566778899aabb";
inline const std::string kEngine = "kelvo/ostrelin-kelvo.exe";
inline const std::string kFrontEnd = "OstrelinKelvo.exe";

inline std::string read_bytes(const fs::path& p) { return kelvo_test::read_file(p); }

inline const std::string& fake_bytes() {
  static const std::string bytes = read_bytes(kelvo_test::built_fake("fake_runtime"));
  return bytes;
}

// The trees are built once: each holds the fake program's bytes (megabytes in the sanitized
// build), and the crash tests compare against them after every stop.
inline const Files& before() {
  static const Files files = {{"Morrowgleam.exe", "root runtime 1.0\n"},
                              {kEngine, "old tool 1.0\n"},
                              {"kelvo/dir3o_game_module.dll", "module 1.0\n"},
                              {"docs/legacy/notes.txt", "notes\n"},
                              {"docs/readme.txt", "readme\n"},
                              {kFrontEnd, fake_bytes()},
                              {"data/active-title.json", "{}\n"},
                              {"data/config/Ostrelin.json", "{\"config\": 1}\n"}};
  return files;
}

inline const Files& staged() {
  static const Files files = {{kEngine, fake_bytes()}, {"titles/extra/new.dll", "new 1.1\n"}};
  return files;
}

inline const Files& after() {
  static const Files files = [] {
    Files f = before();
    f.erase("docs/legacy/notes.txt");
    for (const auto& [path, bytes] : staged()) f[path] = bytes;
    f["Morrowgleam.exe"] = "root runtime 1.1\n";
    return f;
  }();
  return files;
}

inline std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }
inline fs::path at(const fs::path& root, const std::string& member) {
  return root / kelvo_base::os::path_from_utf8(member);
}

using kelvo_test::file_tree::put;

inline kelvo_base::JsonValue program_value(const fs::path& program, std::vector<std::string> args) {
  kelvo_base::JsonArray a;
  for (auto& s : args) a.emplace_back(s);
  return kelvo_base::JsonValue(
      kelvo_base::JsonObject{{"program", kelvo_base::JsonValue(utf8(program))}, {"arguments", kelvo_base::JsonValue(std::move(a))}});
}

inline kelvo_base::JsonObject proposal(const fs::path& root) {
  using kelvo_base::JsonValue;
  const Files& old_files = before();
  const Files& new_files = staged();
  kelvo_base::JsonArray changes;
  for (const std::string& path : {kEngine, std::string("docs/legacy/notes.txt"), std::string("titles/extra/new.dll")}) {
    kelvo_base::JsonObject c;
    c.append_new("path", JsonValue(path));
    auto o = old_files.find(path);
    auto n = new_files.find(path);
    c.append_new("action", JsonValue(o == old_files.end() ? "add" : n == new_files.end() ? "remove" : "replace"));
    c.append_new("old_sha256", o == old_files.end() ? JsonValue(nullptr) : JsonValue(kelvo_base::hashing::sha256_hex(o->second)));
    c.append_new("old_bytes", o == old_files.end() ? JsonValue(nullptr) : JsonValue(std::uint64_t{o->second.size()}));
    c.append_new("new_sha256", n == new_files.end() ? JsonValue(nullptr) : JsonValue(kelvo_base::hashing::sha256_hex(n->second)));
    c.append_new("new_bytes", n == new_files.end() ? JsonValue(nullptr) : JsonValue(std::uint64_t{n->second.size()}));
    changes.emplace_back(std::move(c));
  }
  const fs::path engine = at(root, kEngine);
  kelvo_base::JsonObject p;
  p.append_new("format", JsonValue("ostrelin_update_proposal_v1"));
  p.append_new("id", JsonValue(kId));
  p.append_new("activation", JsonValue(utf8(root)));
  p.append_new("data_root", JsonValue(utf8(root / "data")));
  p.append_new("staging", JsonValue(utf8(root / kStaging)));
  p.append_new("previous_version", JsonValue("1.0.0"));
  p.append_new("version", JsonValue("1.1.0"));
  p.append_new("authenticity", JsonValue(kelvo_base::JsonObject{{"status", JsonValue("signed")}, {"key_id", JsonValue("k1")}}));
  p.append_new("installed_state", JsonValue("ready"));
  p.append_new("installed_reason", JsonValue(nullptr));
  p.append_new("recipe", JsonValue(nullptr));
  p.append_new("hud_layout", JsonValue("keep"));
  p.append_new("allow_downgrade", JsonValue(false));
  p.append_new("locally_modified", JsonValue(kelvo_base::JsonArray{}));
  p.append_new("changes", JsonValue(std::move(changes)));
  p.append_new("rebind", program_value(engine, {"refresh", "--package-root", utf8(root)}));
  p.append_new("validate", program_value(engine, {"status", "--package-root", utf8(root)}));
  p.append_new("relaunch", program_value(at(root, kFrontEnd),
                                         {"--update-result", utf8(kelvo_core::update_journal::result_path(root))}));
  return p;
}

inline fs::path proposal_path(const fs::path& root) { return root / kStaging / "proposal.json"; }

inline void write_proposal(const fs::path& root, const kelvo_base::JsonObject& p) {
  put(proposal_path(root), kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(p)));
}

// The new tool's answers: the rebind places the root runtime again; the validation answers
// `state`. `extra` steps come first (a sleep, say).
inline std::string engine_scenario(const fs::path& root, const std::string& state = "ready",
                                   const std::string& extra = "") {
  // The fake reads a backslash as an escape, so a Windows path has its backslashes doubled.
  std::string runtime;
  for (const char c : utf8(at(root, "Morrowgleam.exe"))) runtime += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return extra + "on refresh out progress\\n\n" + "on refresh write-path " + runtime +
         " root runtime 1.1\\n\n" + "on refresh out {\"status\": \"updated\"}\\n\n" + "on status out {\"format\": \"ostrelin_installation_state_v1\", \"status\": \"" +
         state + "\"}\\n\n";
}

// The new tool's answers when the game is bound to a runtime the update left as it was: the
// rebind places nothing and answers "unchanged"; the validation answers ready.
inline std::string unchanged_engine_scenario() {
  return "on refresh out {\"status\": \"unchanged\", \"reason\": \"current\"}\\n\n"
         "on status out {\"format\": \"ostrelin_installation_state_v1\", \"status\": \"ready\"}\\n\n";
}

// After such an update: the new files, the root runtime as it was.
inline const Files& after_unchanged_rebind() {
  static const Files files = [] {
    Files f = after();
    f["Morrowgleam.exe"] = before().at("Morrowgleam.exe");
    return f;
  }();
  return files;
}

// The old installation, the staged new package with the fake engine's scenario beside its
// tool, and the proposal, in an empty `root`.
inline void prepare(const fs::path& root, const std::string& state = "ready", const std::string& extra = "") {
  kelvo_test::file_tree::write_tree(root, before());
  kelvo_test::file_tree::write_tree(root / kStaging / "package", staged());
  put(at(root, kEngine + ".scenario"), engine_scenario(root, state, extra));
  // The programs must be executable where the file mode says so.
  for (const fs::path& program : {at(root, kFrontEnd), root / kStaging / "package" / kelvo_base::os::path_from_utf8(kEngine)})
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
  write_proposal(root, proposal(root));
}

// The installation's own files: no update or staging folder, no lock files, nothing the fakes
// keep beside themselves, nor what `leave_out` names.
inline Files installation(const fs::path& root, const std::function<bool(const std::string&)>& leave_out = {}) {
  Files out;
  for (const auto& [path, bytes] : kelvo_test::kill_points::tree(root, leave_out)) {
    if (bytes == "<folder>" || path.starts_with(".kelvo-update") || path.starts_with(".update-") ||
        path.find(".kelvo") != std::string::npos)
      continue;
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if ( name.ends_with(".scenario") || name.ends_with(".record") ||
        name.ends_with(".record.tmp"))
      continue;
    out[path] = bytes;
  }
  return out;
}

// Files by digest, so that a difference prints short.
inline std::string digests(const Files& files) {
  std::string out;
  for (const auto& [path, bytes] : files) out += path + " " + kelvo_base::hashing::sha256_hex(bytes).substr(0, 12) + "\n";
  return out;
}

}  // namespace helper_package
