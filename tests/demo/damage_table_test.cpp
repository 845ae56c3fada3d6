// The damage table: the demo installed by the real programs, then every name the installation
// holds (found by walking it, so that a new name the tool makes is covered without anyone
// listing it) and the few names the tool reads that an install does not make, each damaged in
// every way a user's disk can give it. For each case status must answer and name a state and a
// remedy; that remedy, run as the user would, must end "ready" with every file the game reads
// intact (or, where only the user can act, status says exactly what and doing it works); no
// command may wait without bound; and nothing outside the installation may change.
//
// The whole table takes long: scripts/damage-table runs it (KELVO_DAMAGE_TABLE=full). CI runs a
// fixed sample (KELVO_DAMAGE_TABLE=sample) that meets every damage at every kind of name, split
// into parts ("sample:1/6"); "only:<glob>" runs every damage at the names the glob matches.
// Without the variable the case skips: a plain run of the program would otherwise spend
// minutes here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/build_tree.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace damage_table_test {
namespace {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::ProgramRun;

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

fs::path make_demo_program() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tools/make-demo/" + KELVO_MAKE_DEMO_NAME);
}
// The tool built with the demo's settings, which accepts the demo's interface pack.
fs::path demo_cli_program() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tests/" + KELVO_DEMO_CLI_NAME);
}

// Only a guard against a run that waits for ever: the verdicts never depend on how long a run
// took, and the slowest run (an install under the sanitizers on a loaded machine) takes seconds.
constexpr std::chrono::milliseconds kHangGuard{180000};

// ---------------------------------------------------------------------------------------------
// The names.

// Names the tool reads that an install does not make, relative to the installation's two
// roots ("package/" the package folder, "data/" the data folder). Everything else comes from
// the walk of the installed tree.
constexpr const char* kNamesAnInstallDoesNotMake[] = {
    "package/data/.kelvo-activation/journal.json",       // an activation that stopped
    "package/data/.kelvo-activation/game-session.lock",  // the game's session
    "package/data/.kelvo-activation/kelvo-instance.lock",
    "package/data/.kelvo-update",                        // a package update under way
    "package/data/.kelvo-update/journal.json",
    "package/data/logs/native-stderr.log",               // the game's own log
    "data/runtime-state.json",                           // what the game writes as it runs
    "data/logs/game-stderr.log",
    "data/config/romfs_mods.json",                       // the RomFS mod settings
    "data/backups/restore-20260101-000000/journal.json", // a restore's journal
};

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A name component that is a content digest (16 or more hexadecimal digits, maybe with an
// extension), or a time stamp of a restore's folder.
std::string shown_component(const std::string& part) {
  const std::size_t dot = part.find('.', 1);
  const std::string stem = dot == std::string::npos ? part : part.substr(0, dot);
  const std::string rest = dot == std::string::npos ? "" : part.substr(dot);
  if (stem.size() >= 16 && is_hex(stem)) return "<digest>" + rest;
  if (part.starts_with("restore-") && part.size() == 23) return "restore-<time>";
  return part;
}

// The name as the table shows it: digests and time stamps as placeholders.
std::string shown_name(const std::string& name) {
  std::string out;
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t slash = name.find('/', at);
    const std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!out.empty()) out += '/';
    out += shown_component(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

enum class Node { File, Folder, Absent };

struct Name {
  std::string name;   // relative, "/"-separated, beginning with "package/" or "data/"
  std::string shown;  // with placeholders
  Node node;          // what the intact installation holds there
  std::string kind;   // the kind of name, derived from what was found
  std::uintmax_t size = 0;
  bool executable = false;
};

// The kind of a name, from where it lies, what it is and how it is named.
std::string kind_of(const std::string& name, Node node, bool executable, bool planted_folder) {
  const std::string file = name.substr(name.rfind('/') + 1);
  const std::string shown = shown_component(file);
  if (name == "data") return "data root";
  if (node == Node::Folder || planted_folder) return shown.starts_with("<digest>") ? "digest-named folder" : "own folder";
  if (file.ends_with(".lock")) return "lock";
  if (file == "journal.json") return "journal";
  if (file.ends_with(".log")) return "log";
  if (executable) return "program";
  if (name.starts_with("data/sources/")) return "kept input";
  if (file == "runtime-state.json" || file.ends_with(".launch.json")) return "runtime file";
  if (file.ends_with(".json")) return "document";
  return "derived file";
}

// ---------------------------------------------------------------------------------------------
// The damages.

enum class Damage {
  OneByte,       // one byte changed
  Cut,           // the second half cut off
  Emptied,       // a file with nothing in it; a folder with nothing in it
  Folder,        // a folder in a file's place
  File,          // a file in a folder's place (or where nothing was)
  Fifo,          // a FIFO without a writer
  LinkToZero,    // a link to /dev/zero
  DanglingLink,  // a link to a path that does not exist
  LinkOutside,   // a link to a file outside the installation
  Mode000,       // no rights for anyone
  Removed,
};
constexpr Damage kDamages[] = {Damage::OneByte, Damage::Cut, Damage::Emptied, Damage::Folder,
                               Damage::File, Damage::Fifo, Damage::LinkToZero, Damage::DanglingLink,
                               Damage::LinkOutside, Damage::Mode000, Damage::Removed};

const char* damage_name(Damage d) {
  switch (d) {
    case Damage::OneByte: return "one byte changed";
    case Damage::Cut: return "cut";
    case Damage::Emptied: return "emptied";
    case Damage::Folder: return "a folder";
    case Damage::File: return "a file";
    case Damage::Fifo: return "a FIFO";
    case Damage::LinkToZero: return "a link to /dev/zero";
    case Damage::DanglingLink: return "a dangling link";
    case Damage::LinkOutside: return "a link to a file outside";
    case Damage::Mode000: return "mode 000";
    case Damage::Removed: return "removed";
  }
  return "?";
}

bool applies(Damage d, const Name& n) {
  switch (n.node) {
    case Node::File:
      if (d == Damage::File) return false;
      if (d == Damage::OneByte || d == Damage::Emptied) return n.size >= 1;
      if (d == Damage::Cut) return n.size >= 2;
      return true;
    case Node::Folder:
      return d != Damage::OneByte && d != Damage::Cut && d != Damage::Folder;
    case Node::Absent:
      // What stands where nothing was: a file of bytes that are no such file, an empty file and
      // every other node.
      return d != Damage::OneByte && d != Damage::Cut && d != Damage::Removed;
  }
  return false;
}

// Gives back the owner's rights to everything below `p` that is not a link, so that it can be
// removed or read.
void open_up(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || fs::is_symlink(st) || !fs::exists(st)) return;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  if (!fs::is_directory(st)) return;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) open_up(it->path());
}

void remove_everything(const fs::path& p) {
  open_up(p);
  std::error_code ec;
  kelvo_test::remove_all(p, ec);
}

// Puts the damage at `at`; empty on success, else why this host cannot make it.
std::string put_damage(Damage d, const Name& n, const fs::path& at, const fs::path& outside) {
  std::error_code ec;
  if (n.node == Node::Absent) fs::create_directories(at.parent_path(), ec);
  switch (d) {
    case Damage::OneByte: {
      std::string bytes = kelvo_test::read_file(at);
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
      kelvo_test::write_file(at, bytes);
      return {};
    }
    case Damage::Cut:
      fs::resize_file(at, n.size / 2);
      return {};
    case Damage::Emptied:
      if (n.node == Node::Folder) {
        for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) remove_everything(it->path());
        return {};
      }
      remove_everything(at);
      kelvo_test::write_file(at, "");
      return {};
    case Damage::Folder:
      remove_everything(at);
      fs::create_directory(at);
      kelvo_test::write_file(at / "inside.bin", "put there");
      return {};
    case Damage::File:
      remove_everything(at);
      kelvo_test::write_file(at, "x");
      return {};
    case Damage::Fifo:
      remove_everything(at);
      return kelvo_test::make_fifo(at);
    case Damage::LinkToZero:
      remove_everything(at);
      return kelvo_test::make_symlink("/dev/zero", at);
    case Damage::DanglingLink:
      remove_everything(at);
      return kelvo_test::make_symlink(outside / "missing", at);
    case Damage::LinkOutside:
      remove_everything(at);
      return kelvo_test::make_symlink(outside / "file.txt", at);
    case Damage::Mode000:
      if (n.node == Node::Absent) kelvo_test::write_file(at, "x");
      fs::permissions(at, fs::perms::none);
      return {};
    case Damage::Removed:
      remove_everything(at);
      return {};
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// The cases that still fail today, by shown name ("*" stands for any text) and damage. Each is
// expected to fail; one that passes fails the test until it is taken out here, so the table
// only shrinks. Every other case must pass.

struct KnownFailure {
  const char* name;
  std::vector<Damage> damages;
};

const std::vector<KnownFailure>& still_failing() {
  static const std::vector<KnownFailure> table = {};
  return table;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (glob_match(pattern.substr(1), text.substr(skip))) return true;
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && glob_match(pattern.substr(1), text.substr(1));
}

bool known_to_fail(const std::string& shown, Damage d) {
  for (const KnownFailure& k : still_failing())
    if (std::find(k.damages.begin(), k.damages.end(), d) != k.damages.end() && glob_match(k.name, shown)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// One installation a worker damages again and again, always from the same intact copy: the
// installation's documents hold absolute paths, so the copy is put back where it was made.

enum class Outcome {
  Ready, Remedied, UserAction, DeadEnd, FalseReady, LinkReplaced, NoAnswer, Hang, OutsideChanged, NotMade, HarnessFault
};

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Ready: return "ready as it is";
    case Outcome::Remedied: return "ready after the remedy";
    case Outcome::UserAction: return "user action named and working";
    case Outcome::DeadEnd: return "dead end";
    case Outcome::FalseReady: return "false ready";
    case Outcome::LinkReplaced: return "the user's link replaced";
    case Outcome::NoAnswer: return "no state or remedy named";
    case Outcome::Hang: return "a command waited without bound";
    case Outcome::OutsideChanged: return "something outside changed";
    case Outcome::NotMade: return "damage not made here";
    case Outcome::HarnessFault: return "the table itself failed";
  }
  return "?";
}
bool passes(Outcome o) { return o == Outcome::Ready || o == Outcome::Remedied || o == Outcome::UserAction; }

struct Case {
  Name name;  // as the first installation has it
  std::size_t index;  // in the walk of every installation
  Damage damage;
};

struct Result {
  Outcome outcome = Outcome::NotMade;
  std::string first_state;   // the state and remedy status named with the damage in place
  std::string trail;         // each step: what status said, what ran, what it answered
};

JsonObject parse_object(const std::string& text) {
  auto parsed = kelvo_base::legacy_json::load_object(text);
  return parsed ? std::move(*parsed) : JsonObject{};
}
std::string text_of(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}
std::string one_line(std::string s, std::size_t limit = 300) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  if (s.size() > limit) s = s.substr(0, limit) + "...";
  return s;
}

class Installation {
 public:
  // Makes the demo in `base`, keeps the package as it was extracted, installs it, backs it up
  // and restores that backup (so a finished restore's journal is among the names), and keeps
  // a copy of the installed tree.
  explicit Installation(fs::path base) : base_(std::move(base)) {
    const ProgramRun made = kelvo_test::run_program(make_demo_program(), {utf8(base_ / "demo")}, "", kHangGuard);
    if (made.status != 0) throw std::runtime_error("make-demo: " + made.err);
    fs::create_directories(outside());
    fs::rename(base_ / "demo" / "game.3ds", outside() / "game.3ds");
    kelvo_test::write_file(outside() / "file.txt", "the user's own file");
    fs::create_directories(data());
    fs::copy(package(), base_ / "extracted", fs::copy_options::recursive);
    require(run({"install", "--rom", utf8(outside() / "game.3ds")}), "install");
    require(run({"backup", utf8(outside() / "backup.zip")}), "backup");
    require(run({"restore", utf8(outside() / "backup.zip")}), "restore");
    const ProgramRun status = run({"status"});
    if (text_of(parse_object(status.out), "status") != "ready") throw std::runtime_error("not ready: " + status.out);
    fs::create_directories(base_ / "intact");
    fs::copy(package(), base_ / "intact" / "package", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(data(), base_ / "intact" / "data", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(outside(), base_ / "intact" / "outside", fs::copy_options::recursive);
    outside_digest_ = kelvo_test::kill_points::tree_sha256(outside());
  }

  fs::path root() const { return base_ / "demo"; }
  fs::path package() const { return root() / "package"; }
  fs::path data() const { return root() / "data"; }
  fs::path outside() const { return base_ / "outside"; }
  fs::path intact() const { return base_ / "intact"; }
  fs::path extracted() const { return base_ / "extracted"; }
  fs::path at(const std::string& name) const { return root() / fs::path(name); }

  ProgramRun run(std::vector<std::string> args) const {
    for (const std::string& a : {std::string("--package-root"), utf8(package()), std::string("--data-root"), utf8(data())})
      args.push_back(a);
    return kelvo_test::run_program(demo_cli_program(), args, "", kHangGuard);
  }

  // The intact installation and outside tree again, whatever the case before left.
  void put_back() const {
    for (const char* part : {"package", "data"}) {
      remove_everything(root() / part);
      fs::copy(intact() / part, root() / part, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    if (kelvo_test::kill_points::tree_sha256(outside()) != outside_digest_ || fs::exists(outside() / "missing")) {
      remove_everything(outside());
      fs::copy(intact() / "outside", outside(), fs::copy_options::recursive);
    }
  }

  // Whether the tree outside is as it was. `users_own` is a file there the user chose to have
  // the installation write (a settings document they linked to it), left out of the check.
  bool outside_unchanged(const std::optional<fs::path>& users_own = std::nullopt) const {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(outside() / "missing", ec))) return false;
    if (!users_own) return kelvo_test::kill_points::tree_sha256(outside()) == outside_digest_;
    const std::string bytes = kelvo_test::read_file(intact() / "outside" / users_own->lexically_relative(outside()));
    const std::string now = kelvo_test::read_file(*users_own);
    kelvo_test::write_file(*users_own, bytes);
    const bool same = kelvo_test::kill_points::tree_sha256(outside()) == outside_digest_;
    kelvo_test::write_file(*users_own, now);
    return same;
  }

  // Every name of the intact installation: the data folder and everything in it, and what
  // the install added to the package (what the extracted package does not hold).
  std::vector<Name> walk() const {
    std::vector<Name> names;
    const auto add = [&](const std::string& name, const fs::path& p) {
      const auto st = fs::symlink_status(p);
      Name n;
      n.name = name;
      n.shown = shown_name(name);
      n.node = fs::is_directory(st) ? Node::Folder : Node::File;
      if (n.node == Node::File) n.size = fs::file_size(p);
      n.executable = n.node == Node::File && (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
      n.kind = kind_of(name, n.node, n.executable, false);
      names.push_back(std::move(n));
    };
    add("data", intact() / "data");
    for (const auto& e : fs::recursive_directory_iterator(intact() / "data"))
      add("data/" + e.path().lexically_relative(intact() / "data").generic_string(), e.path());
    for (const auto& e : fs::recursive_directory_iterator(intact() / "package")) {
      const fs::path rel = e.path().lexically_relative(intact() / "package");
      std::error_code ec;
      if (fs::exists(fs::symlink_status(extracted() / rel, ec))) continue;
      add("package/" + rel.generic_string(), e.path());
    }
    for (const char* name : kNamesAnInstallDoesNotMake) {
      if (std::any_of(names.begin(), names.end(), [&](const Name& n) { return n.name == name; })) continue;
      Name n;
      n.name = name;
      n.shown = name;  // as listed: a planted time stamp is told from the restore's own
      n.node = Node::Absent;
      const bool folder = !std::string_view(name).substr(std::string_view(name).rfind('/')).contains('.') ||
                          std::string_view(name).ends_with(".kelvo-update");
      n.kind = kind_of(name, Node::Absent, false, folder);
      names.push_back(std::move(n));
    }
    // By the shown name first: each worker's installation has digests and time stamps of its
    // own (some follow from its path), and the same case must meet the same name in each.
    std::sort(names.begin(), names.end(),
              [](const Name& a, const Name& b) { return std::tie(a.shown, a.name) < std::tie(b.shown, b.name); });
    return names;
  }

  // What the game reads when it starts, as the launch profile names it, and the runtime
  // itself: each file must be what the intact installation holds there, as itself (no link, no
  // other node), readable. Empty when it is, else what is not.
  std::string play_check() const {
    const fs::path profile = package() / "data" / "Morrowgleam.launch.json";
    std::vector<fs::path> read;
    read.push_back(package() / "Morrowgleam");
    read.push_back(profile);
    const auto st = fs::symlink_status(profile);
    if (!fs::is_regular_file(st)) return "the launch profile is not a file";
    const JsonObject document = parse_object(read_bounded(profile));
    const JsonValue* arguments = document.find("arguments");
    if (!arguments || !arguments->as_array()) return "the launch profile holds no arguments";
    for (const JsonValue& a : *arguments->as_array()) {
      const std::string* text = a.as_string();
      if (!text) continue;
      std::string p = *text;
      if (p.starts_with("${runtime_dir}")) p = utf8(package()) + p.substr(14);
      if (!p.starts_with("/")) continue;
      read.push_back(kelvo_base::os::path_from_utf8(p));
    }
    for (const fs::path& p : read) {
      const fs::path rel = p.lexically_relative(root());
      if (rel.empty() || rel.begin()->string() == "..") continue;
      const fs::path kept = intact() / rel;
      std::error_code ec;
      const auto was = fs::symlink_status(kept, ec);
      if (!fs::exists(was)) continue;  // what the game writes itself (its output, its caches)
      const auto now = fs::symlink_status(p, ec);
      // A folder the game writes into (its saves) it makes itself; a folder it reads from is
      // checked through the files the profile names in it.
      if (fs::is_directory(was)) continue;
      // The settings are the user's: whatever loads is a choice, which status checks itself,
      // and a document may be the user's link to a file elsewhere.
      const bool users_settings = rel.generic_string().starts_with("data/config/");
      if (!fs::is_regular_file(users_settings ? fs::status(p, ec) : now)) return utf8(rel) + " is not a file";
      std::ifstream in(p, std::ios::binary);
      if (!in) return utf8(rel) + " cannot be read";
      // The launch profile names files by path: where the user routed a folder elsewhere (a
      // link the tool keeps), it may name them where they are, so its paths count as the same
      // when they lead to the same place.
      const bool same = p == profile ? same_profile(p, kept) : kelvo_test::read_file(p) == kelvo_test::read_file(kept);
      if (!users_settings && !same) return utf8(rel) + " differs from the install's";
      if (fs::is_regular_file(was) && (was.permissions() & fs::perms::owner_exec) != fs::perms::none &&
          (now.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return utf8(rel) + " is no longer executable";
    }
    return {};
  }

  // Whether the launch profile `p` holds what the intact one, `kept`, does, each path taken as
  // the place it leads to now (the intact profile's paths name the installation's own place).
  bool same_profile(const fs::path& p, const fs::path& kept) const {
    const auto places = [](JsonValue document) {
      const JsonObject* object = document.as_object();
      if (!object) return document;
      JsonObject copy = *object;
      if (const JsonValue* arguments = copy.find("arguments"); arguments && arguments->as_array()) {
        kelvo_base::JsonArray resolved;
        for (const JsonValue& a : *arguments->as_array()) {
          const std::string* text = a.as_string();
          std::error_code ec;
          if (text && text->starts_with("/"))
            resolved.push_back(JsonValue(utf8(fs::weakly_canonical(kelvo_base::os::path_from_utf8(*text), ec))));
          else
            resolved.push_back(a);
        }
        copy.insert_or_assign("arguments", JsonValue(std::move(resolved)));
      }
      return JsonValue(std::move(copy));
    };
    return places(JsonValue(parse_object(read_bounded(p)))) == places(JsonValue(parse_object(read_bounded(kept))));
  }

  // "Extract the package again": every file of the package as extracted is written at its
  // name again, whatever stands there, the rest of the folder kept.
  void extract_package_again() const {
    open_up_path(package());
    for (auto it = fs::recursive_directory_iterator(extracted()); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path target = package() / it->path().lexically_relative(extracted());
      const auto now = fs::symlink_status(target);
      if (it->is_directory()) {
        if (!fs::is_directory(now)) {
          remove_everything(target);
          fs::create_directory(target);
        } else {
          fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
        }
        continue;
      }
      remove_everything(target);
      fs::copy_file(it->path(), target);
    }
  }

  // Gives the owner back the rights to `p`, when it is not a link.
  static void open_up_path(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_symlink(st))
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  }

 private:
  static std::string read_bounded(const fs::path& p) {
    std::error_code ec;
    if (fs::file_size(p, ec) > (16u << 20) || ec) return {};
    return kelvo_test::read_file(p);
  }
  static void require(const ProgramRun& r, const char* what) {
    if (r.status != 0 || r.timed_out) throw std::runtime_error(std::string(what) + ": " + r.out + r.err);
  }

  fs::path base_;
  std::string outside_digest_;
};

// The status, remedies and user actions of one case, with the damage in place. `drive` is set
// to the place the user connected a drive at, when status asked for that.
void follow_remedies(const Installation& inst, const fs::path& at, Result& result, std::optional<fs::path>& drive);

// A settings document (a file of the settings folder) that is a link to a regular file
// elsewhere is the user's linked document, a choice the tool keeps: its remedy writes into the
// file the link names and leaves the link in place.
bool users_linked_document(const Name& name, Damage damage) {
  return damage == Damage::LinkOutside && name.node == Node::File && fs::path(name.name).parent_path() == "data/config";
}

// Runs one case on the worker's installation, at `name`: the case's name as that installation
// has it. Whatever the commands answered, a change outside the installation fails the case.
Result run_case(const Installation& inst, const Case& c, const Name& name) {
  Result result;
  inst.put_back();
  const fs::path at = inst.at(name.name);
  if (std::string why = put_damage(c.damage, name, at, inst.outside()); !why.empty()) {
    result.trail = why;
    return result;
  }
  std::optional<fs::path> drive;
  follow_remedies(inst, at, result, drive);
  // The drive the user connected is theirs to write to; unplugged again, the rest must be as
  // it was.
  if (drive) remove_everything(*drive);
  const bool linked = users_linked_document(name, c.damage);
  if (!inst.outside_unchanged(linked ? std::optional<fs::path>(inst.outside() / "file.txt") : std::nullopt)) {
    result.outcome = Outcome::OutsideChanged;
    result.trail += "; the sentinel tree outside changed";
  } else if (linked && passes(result.outcome) && !fs::is_symlink(fs::symlink_status(at))) {
    result.outcome = Outcome::LinkReplaced;
    result.trail += "; the user's link at " + name.name + " is gone";
  }
  return result;
}

void follow_remedies(const Installation& inst, const fs::path& at, Result& result, std::optional<fs::path>& drive) {
  std::set<std::string> steps_seen;
  bool user_acted = false;
  std::error_code ignored;
  for (int step = 0;; ++step) {
    const ProgramRun status = inst.run({"status"});
    if (status.timed_out) {
      result.outcome = Outcome::Hang;
      result.trail += "status: no answer";
      return;
    }
    const JsonObject state = parse_object(status.out);
    const std::string code = text_of(state, "status");
    const JsonValue* explanation = state.find("explanation");
    std::string action =
        explanation && explanation->as_object() ? text_of(*explanation->as_object(), "primary_action") : "";
    const JsonValue* reason_value = state.find("reason");
    const std::string reason =
        reason_value && reason_value->as_object() ? text_of(*reason_value->as_object(), "kind") : "";
    const std::string said = code + (reason.empty() ? "" : "/" + reason) + (action.empty() ? "" : " -> " + action);
    if (step == 0) result.first_state = said;
    result.trail += "status " + said;
    if (code.empty()) {
      result.outcome = Outcome::NoAnswer;
      result.trail += " (" + one_line(status.out + status.err) + ")";
      return;
    }
    if (code == "ready") {
      if (const std::string wrong = inst.play_check(); !wrong.empty()) {
        result.outcome = Outcome::FalseReady;
        result.trail += " but " + wrong;
        return;
      }
      result.outcome = step == 0 ? Outcome::Ready : user_acted ? Outcome::UserAction : Outcome::Remedied;
      return;
    }
    // Nothing installed: what the user does is select the ROM.
    if (code == "not_installed") action = "select_rom";
    if (action.empty()) {
      result.outcome = Outcome::NoAnswer;
      result.trail += " (" + one_line(status.out) + ")";
      return;
    }
    // The same state and remedy a second time: the remedy changed nothing.
    if (!steps_seen.insert(said).second || step >= 3) {
      result.outcome = Outcome::DeadEnd;
      return;
    }
    std::optional<ProgramRun> remedy;
    std::string ran;
    if (action == "check_installation" || (action == "open_recovery_options" && reason == "interrupted_activation")) {
      ran = "repair";
      remedy = inst.run({"repair"});
    } else if (action == "open_recovery_options" && reason == "interrupted_restore") {
      ran = "restore --recover";
      remedy = inst.run({"restore", "--recover"});
    } else if (action == "open_recovery_options" && reason == "interrupted_update") {
      ran = "update --recover";
      remedy = inst.run({"update", "--recover"});
    } else if (action == "restore_settings") {
      ran = "restore";
      remedy = inst.run({"restore", utf8(inst.outside() / "backup.zip")});
    } else if (action == "select_rom") {
      // The user selects the ROM again.
      ran = "install --rom";
      user_acted = true;
      remedy = inst.run({"install", "--rom", utf8(inst.outside() / "game.3ds")});
    } else if (action == "choose_compatible_package") {
      ran = "the package extracted again";
      user_acted = true;
      inst.extract_package_again();
    } else if (!drive && fs::is_symlink(fs::symlink_status(at)) && !fs::exists(fs::status(at, ignored)) &&
               explanation && explanation->as_object() &&
               text_of(*explanation->as_object(), "details").find(utf8(at)) != std::string::npos &&
               text_of(*explanation->as_object(), "details").find("not connected") != std::string::npos) {
      // Status names the link whose drive is away: the user connects the drive, which holds
      // what the installation had there.
      ran = "the drive connected";
      user_acted = true;
      drive = fs::read_symlink(at);
      fs::copy(inst.intact() / at.lexically_relative(inst.root()), *drive,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } else if (action == "review_access" && explanation && explanation->as_object() &&
               text_of(*explanation->as_object(), "details").find(utf8(at)) != std::string::npos) {
      // Status names the very entry that cannot be read: the user gives the rights back.
      ran = "rights given back to the named entry";
      user_acted = true;
      Installation::open_up_path(at);
    } else {
      result.outcome = Outcome::DeadEnd;
      result.trail += " (" +
                      one_line(explanation && explanation->as_object() ? text_of(*explanation->as_object(), "details")
                                                                       : text_of(state, "details")) +
                      ")";
      return;
    }
    result.trail += "; " + ran;
    if (remedy) {
      if (remedy->timed_out) {
        result.outcome = Outcome::Hang;
        result.trail += ": no answer";
        return;
      }
      const JsonObject answer = parse_object(remedy->out);
      const std::string error = text_of(answer, "error");
      result.trail += ": " + std::to_string(remedy->status) + " " +
                      one_line(error.empty() ? text_of(answer, "status") + text_of(answer, "format") : error);
    }
    result.trail += "; ";
  }
}

// ---------------------------------------------------------------------------------------------
// Which cases run.

struct Selection {
  bool full = false;
  std::string only;  // a glob over the shown names: every damage at each name it matches
  std::size_t part = 0, parts = 1;  // 0-based part of `parts`
  std::size_t jobs = 1;
};

std::optional<Selection> selection_from_environment(std::string& problem) {
  const auto value = kelvo_base::os::environment_variable("KELVO_DAMAGE_TABLE");
  if (!value || value->empty()) return std::nullopt;
  Selection s;
  std::string text = *value;
  const std::size_t colon = text.find(':');
  const std::string mode = text.substr(0, colon);
  if (mode == "only" && colon != std::string::npos) {
    s.only = text.substr(colon + 1);
    s.full = true;
    return s;
  }
  if (mode == "full") s.full = true;
  else if (mode != "sample")
    problem = "KELVO_DAMAGE_TABLE is \"full\" or \"sample\" (maybe with \":<part>/<parts>\") or \"only:<name glob>\"";
  if (colon != std::string::npos) {
    const std::string part = text.substr(colon + 1);
    const std::size_t slash = part.find('/');
    s.part = std::strtoul(part.c_str(), nullptr, 10);
    s.parts = slash == std::string::npos ? 0 : std::strtoul(part.c_str() + slash + 1, nullptr, 10);
    if (s.part < 1 || s.parts < s.part) problem = "the part of KELVO_DAMAGE_TABLE is <part>/<parts>, from 1";
    else --s.part;
  }
  if (const auto jobs = kelvo_base::os::environment_variable("KELVO_DAMAGE_TABLE_JOBS"))
    s.jobs = std::max<std::size_t>(1, std::strtoul(jobs->c_str(), nullptr, 10));
  return s;
}

// Every case, or the sample: for each kind of name (and whether the install made it), the
// first name of that kind in name order meets every damage that applies to it. Deterministic.
std::vector<Case> cases_of(const std::vector<Name>& names, const Selection& s) {
  std::vector<Case> all;
  std::set<std::pair<std::string, int>> sampled;
  for (std::size_t index = 0; index < names.size(); ++index) {
    const Name& n = names[index];
    if (!s.only.empty() && !glob_match(s.only, n.shown)) continue;
    if (!s.full && !sampled.insert({n.kind, static_cast<int>(n.node)}).second) continue;
    for (Damage d : kDamages)
      if (applies(d, n)) all.push_back(Case{n, index, d});
  }
  std::vector<Case> mine;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (i % s.parts == s.part) mine.push_back(all[i]);
  return mine;
}

// ---------------------------------------------------------------------------------------------
// Running as the installation's owner, never as root (to whom mode 000 means nothing).

constexpr std::string_view kCase = "DamageTable.EveryDamageAtEveryNameEndsReadyOrNamesWhatTheUserDoes";
constexpr std::string_view kUnprivilegedRun = "KELVO_TEST_UNPRIVILEGED_RUN";

bool rights_hold_here(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  kelvo_test::write_file(probe, "x");
  fs::permissions(probe, fs::perms::none);
  const bool refused = !std::ifstream(probe, std::ios::binary).is_open();
  fs::permissions(probe, fs::perms::owner_all);
  fs::remove(probe);
  return refused;
}

bool open_to_others(const fs::path& path) {
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    const auto perms = fs::status(p, ec).permissions();
    if (ec || (perms & fs::perms::others_exec) == fs::perms::none) return false;
    if (p == p.parent_path()) break;
  }
  return true;
}

void run_as_nobody() {
  if (kelvo_base::os::environment_variable(kUnprivilegedRun))
    FAIL() << "the unprivileged user reads a file of mode 000; the table cannot run";
  const auto setpriv = kelvo_test::host_program("setpriv");
  ASSERT_TRUE(setpriv.has_value()) << "setpriv (util-linux) is needed to run the table as an unprivileged user";
  auto program = kelvo_base::os::executable_path();
  ASSERT_TRUE(program.has_value()) << program.error().text;
  ASSERT_TRUE(open_to_others(program->parent_path()) && open_to_others(make_demo_program().parent_path()))
      << "the build tree is closed to other users";
  kelvo_test::TempDir dir;
  // The home folder apart from the installations: messages show paths below it shortened.
  const fs::path temp = dir / "temp", home = dir / "home";
  fs::permissions(dir.path(), fs::perms::all);
  for (const fs::path& p : {temp, home}) {
    fs::create_directory(p);
    fs::permissions(p, fs::perms::all);
  }
  kelvo_test::ScopedEnv env;
  env.set(std::string(kUnprivilegedRun), "1")
      .set("TMPDIR", utf8(temp))
      .set("HOME", utf8(home))
      .unset("GTEST_TOTAL_SHARDS")
      .unset("GTEST_SHARD_INDEX")
      .unset("GTEST_FILTER")
      .unset("GTEST_OUTPUT");
  // No guard of its own: each command the child runs has one.
  const auto run = kelvo_test::run_program(
      *setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", utf8(*program), "--gtest_filter=" + std::string(kCase)});
  std::cout << run.out;
  std::cerr << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("[       OK ] " + std::string(kCase)), std::string::npos);
}

// ---------------------------------------------------------------------------------------------

std::string summary(const std::vector<Case>& cases, const std::vector<Result>& results) {
  std::ostringstream out;
  std::map<Outcome, std::size_t> by_outcome;
  std::map<std::string, std::map<Outcome, std::size_t>> by_kind, by_name, by_damage;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Outcome o = results[i].outcome;
    ++by_outcome[o];
    ++by_kind[cases[i].name.kind][o];
    ++by_name[cases[i].name.shown][o];
    ++by_damage[damage_name(cases[i].damage)][o];
  }
  const auto line = [&](const std::map<Outcome, std::size_t>& counts) {
    std::size_t total = 0, failing = 0;
    for (const auto& [o, n] : counts) {
      total += n;
      if (!passes(o) && o != Outcome::NotMade) failing += n;
    }
    std::ostringstream l;
    l << total << " cases";
    for (Outcome o : {Outcome::Ready, Outcome::Remedied, Outcome::UserAction})
      if (counts.contains(o)) l << ", " << counts.at(o) << " " << outcome_name(o);
    l << ", " << failing << " failing";
    for (const auto& [o, n] : counts)
      if (!passes(o)) l << " (" << n << " " << outcome_name(o) << ")";
    return l.str();
  };
  out << "damage table: " << line(by_outcome) << "\n";
  out << "by kind of name:\n";
  for (const auto& [k, counts] : by_kind) out << "  " << k << ": " << line(counts) << "\n";
  out << "by damage:\n";
  for (const auto& [k, counts] : by_damage) out << "  " << k << ": " << line(counts) << "\n";
  out << "by name:\n";
  for (const auto& [k, counts] : by_name) out << "  " << k << ": " << line(counts) << "\n";
  out << "failing cases:\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Result& r = results[i];
    if (passes(r.outcome) || r.outcome == Outcome::NotMade) continue;
    out << "  " << cases[i].name.shown << " | " << damage_name(cases[i].damage) << " | " << outcome_name(r.outcome)
        << " | " << r.first_state << " | " << r.trail << "\n";
  }
  return out.str();
}

TEST(DamageTable, EveryDamageAtEveryNameEndsReadyOrNamesWhatTheUserDoes) {
  if (kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows)
    GTEST_SKIP() << "the table's damages are POSIX nodes (FIFOs, /dev/zero, modes); it runs on the Linux build";
  std::string problem;
  const auto selection = selection_from_environment(problem);
  ASSERT_TRUE(problem.empty()) << problem;
  if (!selection)
    GTEST_SKIP() << "runs with KELVO_DAMAGE_TABLE set: its own CTest entries (a sample) and scripts/damage-table";
  {
    kelvo_test::TempDir probe;
    if (!rights_hold_here(probe.path())) {
      run_as_nobody();
      return;
    }
  }
  kelvo_test::TempDir dir;
  std::vector<std::unique_ptr<Installation>> installations(selection->jobs);
  std::vector<std::thread> setup;
  std::mutex mutex;
  std::string setup_failure;
  for (std::size_t w = 0; w < installations.size(); ++w)
    setup.emplace_back([&, w] {
      try {
        installations[w] = std::make_unique<Installation>(dir / ("worker-" + std::to_string(w)));
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        setup_failure = e.what();
      }
    });
  for (std::thread& t : setup) t.join();
  ASSERT_TRUE(setup_failure.empty()) << setup_failure;

  std::vector<std::vector<Name>> walks;
  for (const auto& inst : installations) walks.push_back(inst->walk());
  for (const auto& walk : walks) {
    ASSERT_EQ(walk.size(), walks.front().size()) << "the installations hold different names";
    for (std::size_t i = 0; i < walk.size(); ++i)
      ASSERT_EQ(walk[i].shown + walk[i].kind, walks.front()[i].shown + walks.front()[i].kind);
  }
  const std::vector<Case> cases = cases_of(walks.front(), *selection);
  ASSERT_FALSE(cases.empty());
  std::vector<Result> results(cases.size());
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < installations.size(); ++w)
    workers.emplace_back([&, w] {
      for (std::size_t i; (i = next++) < cases.size();) {
        try {
          results[i] = run_case(*installations[w], cases[i], walks[w][cases[i].index]);
        } catch (const std::exception& e) {
          results[i].outcome = Outcome::HarnessFault;
          results[i].trail += std::string(" (") + e.what() + ")";
        }
        // Progress, on standard error, so that a long run shows where it is.
        std::lock_guard lock(mutex);
        std::cerr << "[" << ++done << "/" << cases.size() << "] " << cases[i].name.shown << " | "
                  << damage_name(cases[i].damage) << " | " << outcome_name(results[i].outcome) << std::endl;
      }
    });
  for (std::thread& t : workers) t.join();
  installations.clear();
  for (std::size_t w = 0; w < selection->jobs; ++w) remove_everything(dir / ("worker-" + std::to_string(w)));
  std::cout << summary(cases, results);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    if (r.outcome == Outcome::NotMade) {
      std::cout << "[  SKIPPED ] " << c.name.shown << " as " << damage_name(c.damage) << ": " << r.trail << "\n";
      continue;
    }
    const bool known = known_to_fail(c.name.shown, c.damage);
    if (r.outcome == Outcome::HarnessFault) {
      ADD_FAILURE() << c.name.shown << " as " << damage_name(c.damage) << ": the table failed: " << r.trail;
    } else if (known) {
      EXPECT_FALSE(passes(r.outcome)) << "now passes, so take it out of still_failing(): " << c.name.shown
                                      << " as " << damage_name(c.damage) << " (" << outcome_name(r.outcome) << ")";
    } else {
      EXPECT_TRUE(passes(r.outcome)) << c.name.shown << " as " << damage_name(c.damage) << ": "
                                     << outcome_name(r.outcome) << ": " << r.trail;
    }
  }
  // Every kind of damage met some name; and in the whole table every known failure is still a
  // case, so that one whose name the tool no longer makes leaves the table too.
  std::set<Damage> damages;
  for (const Case& c : cases) damages.insert(c.damage);
  if (selection->parts == 1 && selection->only.empty()) {
    EXPECT_EQ(damages.size(), std::size(kDamages));
  }
  if (selection->full && selection->only.empty() && selection->parts == 1) {
    for (const KnownFailure& k : still_failing())
      for (Damage d : k.damages)
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                                [&](const Case& c) { return c.damage == d && glob_match(k.name, c.name.shown); }))
            << "no case is " << k.name << " as " << damage_name(d) << ": take it out of still_failing()";
  }
}

// The table's own parts, without the programs: the shown names and kinds, the damages that
// apply to each node, and the sample that meets every damage at every kind of name.
TEST(DamageTableParts, NamesKindsAndTheSample) {
  struct Row {
    const char* name;
    Node node;
    bool executable;
    const char* shown;
    const char* kind;
  };
  const Row rows[] = {
      {"data", Node::Folder, false, "data", "data root"},
      {"data/cache/water/a8b009db665e6b103ec5e05a4dec5f4cb707c9cb2ceffde5b0417d5a400d1fb4", Node::Folder, false,
       "data/cache/water/<digest>", "digest-named folder"},
      {"data/titles/demo-eur/0b614f137b435556/modules/fe3e3f31253440f522865954891c53f4.ovm", Node::File, false,
       "data/titles/demo-eur/<digest>/modules/<digest>.ovm", "derived file"},
      {"data/mods/topscreen/6b0f8a51f31ed63fc4a7132702f5aa1eac95d22440b8b60a306f2478c9d6c507.lock", Node::File, false,
       "data/mods/topscreen/<digest>.lock", "lock"},
      {"data/backups/restore-20261217-172600/journal.json", Node::File, false, "data/backups/restore-<time>/journal.json",
       "journal"},
      {"data/logs/kelvo.log", Node::File, false, "data/logs/kelvo.log", "log"},
      {"package/Morrowgleam", Node::File, true, "package/Morrowgleam", "program"},
      {"data/sources/2efc0d210f3aa39e4433602b2a68ac426d0a18ba67a4e4483dc29fe82bd13ba8/code.bin", Node::File, false,
       "data/sources/<digest>/code.bin", "kept input"},
      {"package/data/Morrowgleam.launch.json", Node::File, false, "package/data/Morrowgleam.launch.json",
       "runtime file"},
      {"data/config/Ostrelin.json", Node::File, false, "data/config/Ostrelin.json", "document"},
      {"data/config", Node::Folder, false, "data/config", "own folder"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(shown_name(r.name), r.shown);
    EXPECT_EQ(kind_of(r.name, r.node, r.executable, false), r.kind) << r.name;
  }
  // A one-byte lock file can be changed and emptied but not cut; a folder is never cut or
  // changed by a byte; where nothing was, nothing can be removed.
  const Name lock{"data/x.lock", "data/x.lock", Node::File, "lock", 1, false};
  const Name folder{"data/config", "data/config", Node::Folder, "own folder", 0, false};
  const Name absent{"data/runtime-state.json", "data/runtime-state.json", Node::Absent, "runtime file", 0, false};
  std::map<Damage, std::string> applied;
  for (Damage d : kDamages)
    applied[d] = std::string(applies(d, lock) ? "L" : "-") + (applies(d, folder) ? "F" : "-") + (applies(d, absent) ? "A" : "-");
  EXPECT_EQ(applied[Damage::OneByte], "L--");
  EXPECT_EQ(applied[Damage::Cut], "---");
  EXPECT_EQ(applied[Damage::Emptied], "LFA");
  EXPECT_EQ(applied[Damage::Folder], "L-A");
  EXPECT_EQ(applied[Damage::File], "-FA");
  EXPECT_EQ(applied[Damage::Removed], "LF-");
  for (Damage d : {Damage::Fifo, Damage::LinkToZero, Damage::DanglingLink, Damage::LinkOutside, Damage::Mode000})
    EXPECT_EQ(applied[d], "LFA") << damage_name(d);

  // The sample takes the first name of each kind, with every damage that applies to it; its
  // parts together are the sample, each case once.
  std::vector<Name> names = {
      {"data/a.json", "data/a.json", Node::File, "document", 10, false},
      {"data/b.json", "data/b.json", Node::File, "document", 10, false},
      {"data/config", "data/config", Node::Folder, "own folder", 0, false},
      {"data/z.json", "data/z.json", Node::Absent, "document", 0, false},
  };
  Selection sample;
  const std::vector<Case> whole = cases_of(names, sample);
  std::set<std::string> seen;
  for (const Case& c : whole) {
    EXPECT_NE(c.name.name, "data/b.json");
    seen.insert(c.name.name + "|" + damage_name(c.damage));
  }
  EXPECT_EQ(whole.size(), 10u + 8u + 8u);
  std::set<std::string> in_parts;
  for (std::size_t p = 0; p < 3; ++p) {
    Selection part;
    part.part = p;
    part.parts = 3;
    for (const Case& c : cases_of(names, part))
      EXPECT_TRUE(in_parts.insert(c.name.name + "|" + damage_name(c.damage)).second);
  }
  EXPECT_EQ(in_parts, seen);
  Selection full;
  full.full = true;
  EXPECT_EQ(cases_of(names, full).size(), whole.size() + 10u);

  // The table of known failures matches by shown name, "*" any text.
  EXPECT_TRUE(glob_match("data/cache/*/<digest>", "data/cache/water/<digest>"));
  EXPECT_FALSE(glob_match("data/cache/*/<digest>", "data/cache/water/<digest>/receipt.json"));
}

}  // namespace
}  // namespace damage_table_test
