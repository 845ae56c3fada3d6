// The restore subcommand as the real program runs it, on a package installed from the
// synthetic card image: a backup written by the backup subcommand is previewed, restored over
// changed saves, and a recovery then finds nothing left to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_prepare/paths.hpp"
#include "cli_files.hpp"
#include "cli_program.hpp"
#include "cli_test_support.hpp"
#include "support/child_process.hpp"
#include "support/installed_package_suite.hpp"
#include "support/json_print.hpp"
#include "support/installable_package.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace restore_command_test {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

using kelvo_cli_test::inventory_path;
using kelvo_cli_test::member_text;
using kelvo_cli_test::run_cli_document;

class RestoreCommand : public kelvo_test::InstalledPackageSuite<RestoreCommand> {};

TEST_F(RestoreCommand, PreviewRestoreAndRecover) {
  kelvo_test::TempDir out;
  const fs::path saves = setup_->package.root / "data" / "savedata";
  fs::create_directories(saves / "slot");
  kelvo_test::write_file(saves / "slot" / "a.sav", "backed up");
  const std::string zip = kelvo_base::os::path_to_utf8(out.path() / "b.zip");
  const auto written = run_cli_document({"backup", zip, "--package-root", package_text()});
  ASSERT_EQ(written.status, 0) << written.out << written.err;

  kelvo_test::write_file(saves / "slot" / "a.sav", "changed since");
  kelvo_test::write_file(saves / "slot" / "new.sav", "made since");

  const auto preview = run_cli_document({"restore", zip, "--preview", "--package-root", package_text()});
  ASSERT_EQ(preview.status, 0) << preview.out << preview.err;
  EXPECT_EQ(*preview.doc.find("format"), JsonValue("ostrelin_restore_preview_v1"));
  EXPECT_EQ(kelvo_test::read_file(saves / "slot" / "a.sav"), "changed since");

  const auto restored = run_cli_document({"restore", zip, "--package-root", package_text()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(*restored.doc.find("format"), JsonValue("ostrelin_restore_result_v1"));
  EXPECT_EQ(kelvo_test::read_file(saves / "slot" / "a.sav"), "backed up");
  EXPECT_FALSE(fs::exists(saves / "slot" / "new.sav"));

  const auto recovered = run_cli_document({"restore", "--recover", "--package-root", package_text()});
  ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_EQ(JsonValue(recovered.doc), JsonValue(JsonObject{{"recovered", nullptr}}));

  // A selection that names no unit of the backup restores nothing and says so.
  const auto nothing = run_cli_document({"restore", zip, "--only", "no_such_unit", "--package-root", package_text()});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(*nothing.doc.find("error"), JsonValue("Nothing in this backup can be restored here"));
}

// A forged journal whose destination lies outside the installation, is its data root, or is a
// link to a folder outside is refused by the recovery command and the recovery job alike; the
// folder outside and the journal stay as they were.
TEST_F(RestoreCommand, ForgedJournalsAreRefusedByBothRecoveries) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = scratch / "outside";
  const std::string id = "20990101-000000";
  const fs::path planted = kelvo_core::restore::sibling(outside / "saves", id, "old");
  const fs::path data = setup_->package.root / "data";
  const fs::path journal = data / "backups" / ("restore-" + id) / "journal.json";
  for (const fs::path& folder : {outside / "saves", planted, journal.parent_path()}) fs::create_directories(folder);
  kelvo_test::write_file(outside / "saves" / "keep.sav", "keep");
  kelvo_test::write_file(planted / "planted.sav", "planted");
  const std::string no_link = kelvo_test::make_symlink(outside / "saves", data / "linked");
  auto journal_for = [&](const fs::path& destination) {
    const JsonObject group{{"name", "save_data"},
                           {"category", "saves"},
                           {"kind", "directory"},
                           {"destination", kelvo_base::os::path_to_utf8(destination)},
                           {"new", kelvo_base::os::path_to_utf8(kelvo_core::restore::sibling(destination, id, "new"))},
                           {"old", kelvo_base::os::path_to_utf8(kelvo_core::restore::sibling(destination, id, "old"))},
                           {"existed", false},
                           {"status", "swapped"},
                           {"added", kelvo_base::JsonArray{}},
                           {"snapshot", kelvo_base::JsonArray{}}};
    return kelvo_base::legacy_json::pretty_file_bytes(JsonObject{
        {"format", "ostrelin_restore_journal_v1"}, {"state", "applying"}, {"groups", kelvo_base::JsonArray{group}}});
  };
  const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": "restore_recover", "package_root": )" +
                              kelvo_base::legacy_json::dumps(JsonValue(package_text()), {}) + "}";
  const std::string refusal = "The restore journal names paths that its restore did not write";
  struct Case {
    const char* label;
    fs::path destination;
    std::string skip;
  };
  const Case cases[] = {{"outside the installation", outside / "saves", ""},
                        {"the data root itself", data, ""},
                        {"a link to a folder outside", data / "linked", no_link}};
  const std::string outside_digest = kelvo_test::kill_points::tree_sha256(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.skip.empty()) {
      std::cout << "[  SKIPPED ] " << c.label << ": " << c.skip << "\n";
      continue;
    }
    const std::string bytes = journal_for(c.destination);
    kelvo_test::write_file(journal, bytes);
    const auto command = kelvo_cli_test::run_cli({"restore", "--recover", "--package-root", package_text()});
    EXPECT_EQ(command.status, 1) << command.out << command.err;
    EXPECT_NE(command.out.find(refusal), std::string::npos) << command.out;
    const auto job = kelvo_cli_test::run_cli({"run-job", "-"}, request);
    EXPECT_NE(job.out.find(R"("event":"failed")"), std::string::npos) << job.out << job.err;
    EXPECT_NE(job.out.find(refusal), std::string::npos) << job.out;
    EXPECT_EQ(kelvo_test::kill_points::tree_sha256(outside), outside_digest);
    EXPECT_EQ(kelvo_test::read_file(journal), bytes);
  }
  // The suite's other tests find no unfinished restore.
  kelvo_test::remove_all(journal.parent_path());
  fs::remove(data / "linked");
}

namespace {

std::string u8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Writes `bytes` at the "/"-separated `relative` path below `root`, making its folders.
void restore_tree_write(const fs::path& root, const std::string& relative, const std::string& bytes) {
  const fs::path target = root / fs::path(relative).make_preferred();
  fs::create_directories(target.parent_path());
  kelvo_test::write_file(target, bytes);
}

// A file of the installation as a test found it, or its absence, put back when the test ends
// however it ends (or when the test asks), whatever stands at its name then: the suite's other
// tests share the installation and must find its own files.
class FileAsFound {
 public:
  explicit FileAsFound(fs::path path)
      : path_(std::move(path)),
        bytes_(!path_.empty() && fs::exists(path_) ? std::optional(kelvo_test::read_file(path_)) : std::nullopt) {}
  FileAsFound(const FileAsFound&) = delete;
  FileAsFound& operator=(const FileAsFound&) = delete;
  ~FileAsFound() { put_back(); }

  const fs::path& path() const { return path_; }
  void put_back() const {
    if (path_.empty()) return;
    std::error_code ec;
    kelvo_test::remove_all(path_, ec);
    if (bytes_) kelvo_test::write_file(path_, *bytes_);
  }

 private:
  fs::path path_;
  std::optional<std::string> bytes_;
};

// The installation's launch profile, found where the program reports it, and the active title's
// state, which records the profile's digest: both put back as found. A repair run while the
// profile is changed records the changed profile's digest, and the profile put back alone would
// then read as changed after activation to the suite's other tests.
class LaunchProfile {
 public:
  explicit LaunchProfile(const std::string& package)
      : text_(inventory_path(package, "launch_profile")),
        profile_(kelvo_base::os::path_from_utf8(text_)),
        title_state_(title_state_of(inventory_path(package, "active_title"))) {}
  LaunchProfile(const LaunchProfile&) = delete;
  LaunchProfile& operator=(const LaunchProfile&) = delete;

  // Its path as the program reports it; empty where the program reports none.
  const std::string& text() const { return text_; }
  const fs::path& path() const { return profile_.path(); }
  void put_back() const {
    profile_.put_back();
    title_state_.put_back();
  }
  // Routes the saves to `target` through the profile's --save-data.
  void route_saves(const fs::path& target) const { route("--save-data", target); }
  // Routes the runtime settings to the file `target` through the profile's --config.
  void route_settings(const fs::path& target) const { route("--config", target); }

 private:
  // The state file of the title the record at `active_title` names; empty when it names none.
  static fs::path title_state_of(const std::string& active_title) {
    if (active_title.empty()) return {};
    const auto folder = kelvo_core::active_title::named_directory(kelvo_base::os::path_from_utf8(active_title));
    return folder ? *folder / "kelvo-state.json" : fs::path();
  }

  void route(const std::string& flag, const fs::path& target) const {
    kelvo_test::write_file(profile_.path(), R"({"format": "dir3o_native_game_launch_profile_v1", "arguments": [")" +
                                                flag + "\", " + kelvo_base::legacy_json::dumps(JsonValue(u8(target)), {}) +
                                                "]}");
  }

  std::string text_;
  FileAsFound profile_;
  FileAsFound title_state_;
};

// A folder of the installation moved aside to its name with ".kept" for a test, and put back
// when the test ends however it ends, after whatever the test left at its name is removed.
class FolderAside {
 public:
  explicit FolderAside(fs::path folder) : folder_(std::move(folder)), kept_(fs::path(folder_).concat(".kept")) {
    if (fs::exists(folder_)) fs::rename(folder_, kept_);
  }
  FolderAside(const FolderAside&) = delete;
  FolderAside& operator=(const FolderAside&) = delete;
  ~FolderAside() {
    std::error_code ec;
    kelvo_test::remove_all(folder_, ec);
    if (fs::exists(kept_, ec)) fs::rename(kept_, folder_, ec);
  }

 private:
  fs::path folder_, kept_;
};

// A folder removed with everything in it when the test ends, however it ends: the restores'
// folders of the shared installation, which the suite's other tests must not find.
struct RemovedAtEnd {
  fs::path folder;
  ~RemovedAtEnd() {
    std::error_code ec;
    kelvo_test::remove_all(folder, ec);
  }
};

// Writes `zip`, a backup of the installation whose saves (at `saves`) hold `files`, "/"-separated
// paths to bytes ("<folder>" for a folder), then removes the saves again.
void back_up_saves(const fs::path& saves, const std::map<std::string, std::string>& files, const fs::path& zip,
                   const std::string& package) {
  for (const auto& [path, bytes] : files)
    if (bytes != "<folder>") restore_tree_write(saves, path, bytes);
  const auto written = run_cli_document({"backup", u8(zip), "--package-root", package});
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  kelvo_test::remove_all(saves);
}

// The installation's savedata made a link to a folder on a drive, which the launch profile
// names, after a backup of saves holding a.sav "backed up": a restore's way to a drive that can
// be unplugged. The saves, the profile and the restores' folders are put back when the test
// ends, however it ends.
class SavesLinkedToADrive {
 public:
  SavesLinkedToADrive(const std::string& package, const fs::path& data)
      : package_(package), saves_(data / "savedata"), profile_(package), aside_(saves_), backups_{data / "backups"} {}

  // Writes the backup to `zip` and links the saves to `target`; `refused` says why the link
  // cannot be made here, if it cannot.
  void make(const fs::path& target, const fs::path& zip, std::string& refused) const {
    ASSERT_FALSE(profile_.text().empty());
    ASSERT_NO_FATAL_FAILURE(back_up_saves(saves_, {{"a.sav", "backed up"}}, zip, package_));
    profile_.route_saves(saves_);
    refused = kelvo_test::make_symlink(target, saves_);
  }

 private:
  std::string package_;
  fs::path saves_;
  LaunchProfile profile_;
  FolderAside aside_;
  RemovedAtEnd backups_;
};

// `identity`, when given, is recorded as both of the group's identities.
std::string forged_journal(const fs::path& destination, const std::string& id, bool existed, const std::string& state,
                           const std::string& status, const std::string& identity = {}) {
  JsonObject group{{"name", "save_data"},
                         {"category", "saves"},
                         {"kind", "directory"},
                         {"destination", u8(destination)},
                         {"new", u8(kelvo_core::restore::sibling(destination, id, "new"))},
                         {"old", u8(kelvo_core::restore::sibling(destination, id, "old"))},
                         {"existed", existed},
                         {"status", status},
                         // Were the journal believed, a rebuild would delete this save.
                         {"added", kelvo_base::JsonArray{"keep.sav"}},
                         {"snapshot", kelvo_base::JsonArray{}}};
  if (!identity.empty()) {
    group["new_identity"] = identity;
    group["old_identity"] = identity;
  }
  return kelvo_base::legacy_json::pretty_file_bytes(
      JsonObject{{"format", "ostrelin_restore_journal_v1"}, {"state", state}, {"groups", kelvo_base::JsonArray{group}}});
}

}  // namespace

// A save folder routed out of the installation (the "savedata" folder a link to elsewhere, or
// a folder the launch profile names) is one of its locations, but a journal's word alone never
// lets the recovery remove or replace it: whatever the journal says the folder's group did, the
// folder stays byte for byte; the rows that would change it are refused as journals that name
// paths their restore did not write.
TEST_F(RestoreCommand, ForgedJournalsNeverChangeARoutedSaveFolder) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path saves = data / "savedata";
  const std::string id = "20990101-000000";
  const fs::path journal = data / "backups" / ("restore-" + id) / "journal.json";
  const std::string package = package_text();
  const LaunchProfile profile(package);
  ASSERT_FALSE(profile.text().empty());
  const auto numbers = kelvo_base::os::volume_file_numbers(outside);
  ASSERT_TRUE(numbers) << numbers.error().text;
  if (*numbers != kelvo_base::os::FileNumbers::Lasting)
    GTEST_SKIP() << "the temporary folder's volume hands its file numbers out per mount";
  const FolderAside saves_aside(saves);

  struct Route {
    const char* label;
    fs::path target;
    std::function<std::string()> make;  // routes the saves there; the reason when it cannot
    std::function<void()> undo;
  };
  const Route routes[] = {
      {"savedata a link to a folder outside", outside / "linked-saves",
       [&] { return kelvo_test::make_symlink(outside / "linked-saves", saves); }, [&] { fs::remove(saves); }},
      // The profile names the outside folder itself, which the installation's own savedata
      // leads to as well: a route status accepts (one it refuses is not the installation's).
      {"the launch profile's --save-data", outside / "profile-saves",
       [&] {
         const std::string refused = kelvo_test::make_symlink(outside / "profile-saves", saves);
         if (refused.empty()) profile.route_saves(outside / "profile-saves");
         return refused;
       },
       [&] {
         profile.put_back();
         fs::remove(saves);
       }},
  };
  struct Row {
    bool existed;
    bool planted_old;  // a folder planted where the exchange would have moved the old one
    const char* state;
    const char* status;
    bool refused;
    bool planted_new = false;  // a folder planted where the staging would have made the new one
    bool identities = false;   // the journal records identities, those of another folder
  };
  const Row rows[] = {
      {false, false, "applying", "staged", false},  {false, false, "applying", "swapped", true},
      {false, false, "committed", "swapped", false}, {true, false, "applying", "staged", false},
      {true, false, "applying", "swapped", true},    {true, true, "applying", "swapped", true},
      {true, true, "committed", "swapped", false},
      {true, true, "staging", "pending", false, true},         {true, false, "applying", "swapped", false, true},
      {true, true, "applying", "swapped", true, true},         {true, true, "committed", "swapped", false, true},
      // Identities of another folder: on this volume, whose file numbers last, they say the
      // journal is not this restore's.
      {true, false, "applying", "swapped", true, true, true},  {true, true, "committed", "swapped", true, true, true},
      {true, true, "applying", "swapped", true, false, true},  {false, false, "applying", "swapped", true, false, true},
      {true, false, "staging", "pending", true, true, true},   {true, false, "committed", "swapped", false, false, true},
  };
  // What the identity rows record: a folder that is not the routed one.
  const std::string other_identity = *kelvo_core::restore::identity_text(data);
  const std::string refusal = "The restore journal names paths that its restore did not write (";
  for (const Route& route : routes) {
    SCOPED_TRACE(route.label);
    fs::create_directories(route.target / "slot");
    kelvo_test::write_file(route.target / "keep.sav", "keep");
    kelvo_test::write_file(route.target / "slot" / "a.sav", "a save");
    if (const std::string skip = route.make(); !skip.empty()) {
      std::cout << "[  SKIPPED ] " << route.label << ": " << skip << "\n";
      continue;
    }
    // The installation reports the routed folder as its saves' location.
    const std::string reported = inventory_path(package, "save_data");
    EXPECT_TRUE(reported == u8(route.target) || reported == u8(saves)) << reported;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.existed ? "existed " : "did not exist ") + row.state + " " + row.status +
                   (row.planted_old ? " with a planted old folder" : "") +
                   (row.planted_new ? " with a planted new folder" : "") +
                   (row.identities ? " with identities of another folder" : ""));
      fs::create_directories(journal.parent_path());
      kelvo_test::write_file(journal, forged_journal(route.target, id, row.existed, row.state, row.status,
                                                     row.identities ? other_identity : std::string()));
      const fs::path planted = kelvo_core::restore::sibling(route.target, id, "old");
      const fs::path planted_new = kelvo_core::restore::sibling(route.target, id, "new");
      if (row.planted_old) kelvo_test::write_file((fs::create_directories(planted), planted / "planted.sav"), "planted");
      if (row.planted_new)
        kelvo_test::write_file((fs::create_directories(planted_new), planted_new / "planted.sav"), "planted new");
      // Every path outside: the routed folder and whatever was planted beside it.
      const std::string digest = kelvo_test::kill_points::tree_sha256(outside);
      const auto recovered = run_cli_document({"restore", "--recover", "--package-root", package});
      EXPECT_EQ(kelvo_test::kill_points::tree_sha256(outside), digest);
      if (row.refused) {
        EXPECT_EQ(recovered.status, 1) << recovered.out << recovered.err;
        EXPECT_EQ(member_text(recovered.doc, "error"), refusal + u8(route.target) + ")") << recovered.out;
      } else {
        EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
        // A planted folder the settlement looked at stays, and the answer names it.
        kelvo_base::JsonArray kept;
        if (std::string_view(row.state) == "committed" ? row.planted_old : row.planted_new)
          kept.push_back(u8(std::string_view(row.state) == "committed" ? planted : planted_new));
        const JsonValue* answer = recovered.doc.find("recovered");
        const JsonValue* named = answer && answer->as_object() ? answer->as_object()->find("kept") : nullptr;
        EXPECT_EQ(named ? *named : JsonValue(kelvo_base::JsonArray{}), JsonValue(kept)) << recovered.out;
      }
      kelvo_test::remove_all(journal.parent_path());
      kelvo_test::remove_all(planted);
      kelvo_test::remove_all(planted_new);
    }
    route.undo();
  }
}

// Places the installation does not own: the user's folder U that only holds the settings file
// linked in from there, and a folder a damaged launch profile routes the saves to (one status
// refuses). A journal in the data root naming either as a group destination, whatever its
// state, whatever it plants beside the folder, and even recording the very identities of what
// lies there, is refused as one that names paths its restore did not write: U (or the routed
// folder), the user's files in it and every planted sibling stay byte for byte, and the
// journal stays for the user to look at.
TEST_F(RestoreCommand, ForgedJournalsNeverChangeAPlaceTheInstallationDoesNotOwn) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = *kelvo_prepare::paths::resolve(setup_->package.root / "data");
  const fs::path settings = data / "config" / "Ostrelin.json";
  const std::string id = "20990101-000000";
  const fs::path journal = data / "backups" / ("restore-" + id) / "journal.json";
  const std::string package = package_text();
  const LaunchProfile profile(package);
  ASSERT_FALSE(profile.text().empty());
  const std::string installed_settings = kelvo_test::read_file(settings);
  const auto restore_profile = [&] { profile.put_back(); };

  const auto users_files = [](const fs::path& folder) {
    restore_tree_write(folder, ".bashrc", "alias ll='ls -l'\n");
    restore_tree_write(folder, "notes.txt", "my notes");
    restore_tree_write(folder, "other/photo.jpg", std::string("\xff\xd8\xff\xe0 photo", 10));
  };
  struct Place {
    const char* label;
    const char* entry;  // the inventory's entry that reports the place
    fs::path folder;
    std::function<std::string()> make;  // routes the installation there; the reason when it cannot
    std::function<void()> undo;
  };
  const Place places[] = {
      {"the user's folder around a linked settings file", "config", outside / "dotfiles",
       [&] {
         restore_tree_write(outside / "dotfiles", "Ostrelin.json", installed_settings);
         fs::remove(settings);
         // The profile names the installation's own settings file, as the installed one does
         // (an earlier test of the suite may have removed it); the link leads that name to U.
         kelvo_test::write_file(profile.path(),
                                R"({"format": "dir3o_native_game_launch_profile_v1", "arguments": ["--config", )" +
                                    kelvo_base::legacy_json::dumps(JsonValue(u8(settings)), {}) + "]}");
         return kelvo_test::make_symlink(outside / "dotfiles" / "Ostrelin.json", settings);
       },
       [&] {
         fs::remove(settings);
         kelvo_test::write_file(settings, installed_settings);
         restore_profile();
       }},
      {"a folder the launch profile's --save-data routes to, refused", "save_data", outside / "elsewhere",
       [&] {
         profile.route_saves(outside / "elsewhere");
         return std::string();
       },
       restore_profile},
  };
  enum class Plant : std::uint8_t { None, Old, New };
  struct Row {
    const char* state;
    const char* status;
    bool existed;
    Plant plant;
    // The journal records the identities of what lies there: the planted sibling's, else the
    // place's own; believed, they would prove the place or the sibling the restore's to remove.
    bool identities;
  };
  const Row rows[] = {
      {"applying", "swapped", false, Plant::None, true},  // would remove the place
      {"applying", "swapped", true, Plant::Old, true},    // would replace the place with the sibling
      {"applying", "staged", true, Plant::New, true},     // would remove the sibling
      {"committed", "swapped", true, Plant::Old, true},   // would remove the sibling
      {"applying", "swapped", true, Plant::None, false},
      {"applying", "staged", true, Plant::New, false},
      {"committed", "swapped", true, Plant::None, false},
      {"committed", "swapped", true, Plant::Old, false},
  };
  const std::string refusal = "The restore journal names paths that its restore did not write (";
  for (const Place& place : places) {
    SCOPED_TRACE(place.label);
    users_files(place.folder);
    if (const std::string skip = place.make(); !skip.empty()) {
      std::cout << "[  SKIPPED ] " << place.label << ": " << skip << "\n";
      place.undo();
      continue;
    }
    const std::string reported = inventory_path(package, place.entry);
    // The user's folder around a linked settings file is no place of the inventory at all: the
    // settings folder is where the settings file is named, the installation's own.
    if (std::string_view(place.entry) == "config") {
      EXPECT_NE(reported, u8(place.folder));
    } else {
      EXPECT_EQ(reported, u8(place.folder));
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.state) + " " + row.status + (row.existed ? " existed" : " did not exist") +
                   (row.plant == Plant::Old   ? " with a planted old sibling"
                    : row.plant == Plant::New ? " with a planted new sibling"
                                              : "") +
                   (row.identities ? " recording the identities found there" : ""));
      const fs::path old_sibling = kelvo_core::restore::sibling(place.folder, id, "old");
      const fs::path new_sibling = kelvo_core::restore::sibling(place.folder, id, "new");
      if (row.plant == Plant::Old) restore_tree_write(old_sibling, "planted.sav", "planted old");
      if (row.plant == Plant::New) restore_tree_write(new_sibling, "planted.sav", "planted new");
      JsonObject forged =
          *kelvo_base::legacy_json::load_object(forged_journal(place.folder, id, row.existed, row.state, row.status));
      if (row.identities) {
        JsonObject& group = *forged["groups"].as_array()->front().as_object();
        const auto identity = [](const fs::path& p) {
          return kelvo_core::restore::identity_text(p).value_or(std::string());  // gone after a failed row
        };
        group.insert_or_assign("new_identity", identity(row.plant == Plant::New ? new_sibling : place.folder));
        group.insert_or_assign("old_identity", identity(row.plant == Plant::Old ? old_sibling : place.folder));
      }
      const std::string bytes = kelvo_base::legacy_json::pretty_file_bytes(JsonValue(forged));
      fs::create_directories(journal.parent_path());
      kelvo_test::write_file(journal, bytes);
      const std::string digest = kelvo_test::kill_points::tree_sha256(outside);

      const auto recovered = run_cli_document({"restore", "--recover", "--package-root", package});
      EXPECT_EQ(recovered.status, 1) << recovered.out << recovered.err;
      EXPECT_EQ(member_text(recovered.doc, "error"), refusal + u8(place.folder) + ")") << recovered.out;
      EXPECT_EQ(kelvo_test::kill_points::tree_sha256(outside), digest);
      EXPECT_EQ(kelvo_test::read_file(place.folder / "notes.txt"), "my notes");
      EXPECT_EQ(kelvo_test::read_file(journal), bytes);

      kelvo_test::remove_all(journal.parent_path());
      kelvo_test::remove_all(old_sibling);
      kelvo_test::remove_all(new_sibling);
    }
    place.undo();
  }
}

// A restore into a save folder the launch profile routes out of the installation, stopped once
// the exchange moved the new saves in, after which each folder is another file (as FAT's after
// a remount): no identity the journal recorded proves anything. On a volume that hands its
// numbers out per mount `restore --recover` still ends the restore: it reverses the exchange's
// renames, so the old saves are exactly back and the new ones are kept, whole, under the
// restore's name, which the answer and the message to the user name; status and repair then
// find no interrupted restore. On a volume whose numbers last the same journal is not this
// restore's: refused, nothing renamed. The recovery runs in this process, where the seam says
// which kind of volume the scratch folder stands for.
TEST_F(RestoreCommand, AnInterruptedRestoreIntoARoutedSaveFolderEndsWhenItsFileNumbersChanged) {
  namespace rs = kelvo_core::restore;
  namespace kp = kelvo_test::kill_points;
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path saves = outside / "profile-saves";
  const std::string id = "20990101-000002";
  const fs::path journal = data / "backups" / ("restore-" + id) / "journal.json";
  const fs::path fresh = rs::sibling(saves, id, "new");
  const fs::path old = rs::sibling(saves, id, "old");
  const std::string package = package_text();
  const LaunchProfile profile(package);
  ASSERT_FALSE(profile.text().empty());
  // The profile names the outside folder, which the installation's own savedata leads to too:
  // a route status accepts.
  const fs::path own_saves = data / "savedata";
  const FolderAside saves_aside(own_saves);
  if (const std::string refused = kelvo_test::make_symlink(saves, own_saves); !refused.empty()) GTEST_SKIP() << refused;
  profile.route_saves(saves);
  for (const auto numbers : {kelvo_base::os::FileNumbers::Lasting, kelvo_base::os::FileNumbers::PerMount}) {
    const bool lasting = numbers == kelvo_base::os::FileNumbers::Lasting;
    SCOPED_TRACE(lasting ? "numbers last" : "numbers per mount");
    kelvo_test::remove_all(outside);
    fs::create_directories(outside);
    kelvo_test::write_file((fs::create_directories(saves / "slot"), saves / "slot" / "a.sav"), "before the restore");
    kelvo_test::write_file((fs::create_directories(fresh / "slot"), fresh / "slot" / "a.sav"), "from the backup");
    kelvo_test::write_file(fresh / "slot" / "b.sav", "also from the backup");
    const std::string before = kp::tree_sha256(saves);
    const std::string restored = kp::tree_sha256(fresh);
    // The journal as the exchange writes it before its renames, then the renames.
    JsonObject stopped = *kelvo_base::legacy_json::load_object(forged_journal(saves, id, true, "applying", "swapping"));
    JsonObject& group = *stopped["groups"].as_array()->front().as_object();
    group.insert_or_assign("added", kelvo_base::JsonArray{"slot/b.sav"});
    group.insert_or_assign("new_identity", *rs::identity_text(fresh));
    group.insert_or_assign("old_identity", *rs::identity_text(saves));
    fs::create_directories(journal.parent_path());
    kelvo_test::write_file(journal, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(stopped)));
    fs::rename(saves, old);
    fs::rename(fresh, saves);
    // The stop: each folder comes back as another file.
    for (const fs::path& folder : {saves, old}) {
      fs::copy(folder, outside / "copy", fs::copy_options::recursive);
      kelvo_test::remove_all(folder);
      fs::rename(outside / "copy", folder);
    }
    ASSERT_NE(*rs::identity_text(saves), *group.find("new_identity")->as_string());
    const std::string stopped_outside = kp::tree_sha256(outside);

    const auto previous = rs::set_identity_reader({nullptr, numbers});
    const auto recovered = kelvo_cli_test::run_in_process({"restore", "--recover", "--package-root", package});
    rs::set_identity_reader(previous);
    const auto document = kelvo_base::legacy_json::load_object(recovered.out);
    ASSERT_TRUE(document) << recovered.out;
    if (lasting) {
      EXPECT_EQ(recovered.status, 1) << recovered.out << recovered.err;
      EXPECT_EQ(member_text(*document, "error"),
                "The restore journal names paths that its restore did not write (" + u8(saves) + ")")
          << recovered.out;
      EXPECT_EQ(kp::tree_sha256(outside), stopped_outside);
      EXPECT_TRUE(fs::exists(journal));
      kelvo_test::remove_all(journal.parent_path());
      continue;
    }
    ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    const JsonValue* answer = document->find("recovered");
    ASSERT_TRUE(answer && answer->as_object()) << recovered.out;
    EXPECT_EQ(member_text(*answer->as_object(), "outcome"), "rolled_back");
    const JsonValue* kept = answer->as_object()->find("kept");
    EXPECT_EQ(kept ? *kept : JsonValue(), JsonValue(kelvo_base::JsonArray{u8(fresh)})) << recovered.out;
    EXPECT_NE(recovered.err.find(u8(fresh)), std::string::npos) << recovered.err;
    EXPECT_EQ(kp::tree_sha256(saves), before);
    EXPECT_EQ(kp::tree_sha256(fresh), restored);
    EXPECT_FALSE(fs::exists(old));

    const auto status = run_cli_document({"status", "--package-root", package});
    EXPECT_EQ(status.out.find("interrupted_restore"), std::string::npos) << status.out;
    const auto repaired = run_cli_document({"repair", "--package-root", package});
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    EXPECT_EQ(repaired.out.find("interrupted restore"), std::string::npos) << repaired.out;
  }
  // The suite's other tests find no restore.
  kelvo_test::remove_all(journal.parent_path());
}

namespace {

// A restore stopped right after it moved the installation's saves aside: the journal says
// "swapping", the saves lie in the "old" sibling and the backup's in the "new" one.
struct StoppedRestore {
  fs::path saves;
  fs::path journal;
  std::string before;  // the digest of the saves before the restore
};

StoppedRestore stop_a_restore_in_its_exchange(const fs::path& data, const std::string& id) {
  StoppedRestore stopped{data / "savedata", data / "backups" / ("restore-" + id) / "journal.json", {}};
  fs::create_directories(stopped.saves / "slot");
  kelvo_test::write_file(stopped.saves / "slot" / "a.sav", "before the restore");
  stopped.before = kelvo_test::kill_points::tree_sha256(stopped.saves);
  const fs::path fresh = kelvo_core::restore::sibling(stopped.saves, id, "new");
  fs::create_directories(fresh / "slot");
  kelvo_test::write_file(fresh / "slot" / "a.sav", "from the backup");
  fs::rename(stopped.saves, kelvo_core::restore::sibling(stopped.saves, id, "old"));
  JsonObject journal =
      *kelvo_base::legacy_json::load_object(forged_journal(stopped.saves, id, true, "applying", "swapping"));
  journal["groups"].as_array()->front().as_object()->insert_or_assign("added", kelvo_base::JsonArray{});
  fs::create_directories(stopped.journal.parent_path());
  kelvo_test::write_file(stopped.journal, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(journal)));
  return stopped;
}

}  // namespace

// A repair installs the title again; it cannot settle a restore stopped half-way, so it
// refuses with the restore's own error instead of answering "repaired" over user files left
// between two states, and the recovery the error asks for then settles it.
TEST_F(RestoreCommand, RepairRefusesWhileARestoreIsStoppedInItsExchange) {
  const std::string package = package_text();
  const StoppedRestore stopped = stop_a_restore_in_its_exchange(setup_->package.root / "data", "20990101-000001");
  const fs::path& saves = stopped.saves;
  const fs::path& journal = stopped.journal;

  const auto status = run_cli_document({"status", "--package-root", package});
  EXPECT_EQ(member_text(status.doc, "status"), "repair_needed") << status.out;
  const auto repaired = run_cli_document({"repair", "--package-root", package});
  EXPECT_EQ(repaired.status, 1) << repaired.out << repaired.err;
  EXPECT_NE(member_text(repaired.doc, "status"), "repaired") << repaired.out;
  EXPECT_EQ(member_text(repaired.doc, "error"), "An interrupted restore must be recovered first (" + u8(journal) + ")")
      << repaired.out;
  EXPECT_FALSE(fs::exists(saves));

  const auto recovered = run_cli_document({"restore", "--recover", "--package-root", package});
  ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_EQ(kelvo_test::kill_points::tree_sha256(saves), stopped.before);
  const auto after = run_cli_document({"status", "--package-root", package});
  EXPECT_EQ(after.out.find("interrupted_restore"), std::string::npos) << after.out;
  kelvo_test::remove_all(journal.parent_path());
}

// Every command and job that writes the installation, and the backup, refuses while a restore
// is stopped in its exchange, with the restore's own error and before it writes anything (a
// fresh savedata where the restore moved the saves aside, a backup of the half-exchanged
// files); once the restore is recovered, each goes on as usual. The rows run in this process
// through the program's entry: a start of the sanitized program per row would cost more than
// the row.
TEST_F(RestoreCommand, WritingCommandsAndJobsWaitForAStoppedRestoreToBeRecovered) {
  const kelvo_test::TempDir out;
  const std::string package = package_text();
  const fs::path data = setup_->package.root / "data";
  const StoppedRestore stopped = stop_a_restore_in_its_exchange(data, "20990101-000002");
  const std::string refusal = "An interrupted restore must be recovered first (" + u8(stopped.journal) + ")";
  fs::create_directories(out / "textures");
  kelvo_test::write_file(out / "textures" / "tex1_4x4_0000000000000000_0.png", "not a picture");
  kelvo_test::write_file(out / "pack.zip", "not an archive");
  kelvo_test::write_file(out / "not-a-rom.3ds", "not a card image");
  const auto json = [](const std::string& text) { return kelvo_base::legacy_json::dumps(JsonValue(text), {}); };
  const auto source = [&](const fs::path& p) { return R"(, "source": {"path": )" + json(u8(p)) + "}"; };
  const std::string rom = source(setup_->dumps / "game.3ds") + R"(, "source_kind": "rom")";
  const std::string no_rom = source(out / "not-a-rom.3ds") + R"(, "source_kind": "rom")";

  struct Row {
    const char* label;
    bool again;                        // run again once recovered (a repair job's run is the repair's)
    std::vector<std::string> command;  // a subcommand, or none for a job
    std::string job;                   // the job and its request's own members
    std::string members;
    std::string members_after;  // the members once recovered, where a cheaper run shows as much
  };
  const Row rows[] = {
      {"backup", true, {"backup", u8(out / "command.zip"), "--package-root", package}, "", "", ""},
      {"refresh", true, {"refresh", "--package-root", package}, "", "", ""},
      {"repair", true, {"repair", "--package-root", package}, "", "", ""},
      {"backup job", true, {}, "backup", R"(, "destination": )" + json(u8(out / "job.zip")), ""},
      {"refresh job", true, {}, "refresh", "", ""},
      {"repair job", false, {}, "repair", "", ""},
      {"rebuild_prepared_assets job", false, {}, "rebuild_prepared_assets", "", ""},
      {"apply_enhancements job", false, {}, "apply_enhancements", "", ""},
      {"install job", true, {}, "install", rom, no_rom},
      {"clear_renderer_cache job", true, {}, "clear_renderer_cache", "", ""},
      {"enhancement_settings job", true, {}, "enhancement_settings", R"(, "hd_interface_pack": true)", ""},
      {"texture_import job", true, {}, "texture_import", source(out / "textures"), ""},
      {"ui_pack_download job", true, {}, "ui_pack_download", "", ""},
      {"ui_pack_import job", true, {}, "ui_pack_import", source(out / "pack.zip"), ""},
      {"game_language job choosing a language", true, {}, "game_language",
       R"(, "data_root": )" + json(u8(data)) + R"(, "select": "en")", ""},
      // Removes the prepared game: the install below puts it back for the suite's other tests.
      {"remove_prepared_game job", true, {}, "remove_prepared_game", "", ""},
      {"install", true, {"install", "--rom", u8(setup_->dumps / "game.3ds"), "--package-root", package}, "", "", ""},
  };
  struct Answer {
    bool succeeded = false;
    std::string error, text;
  };
  const auto run_row = [&](const Row& row, bool recovered) {
    std::string request;
    if (row.command.empty()) {
      const std::string& members = recovered && !row.members_after.empty() ? row.members_after : row.members;
      request = R"({"format": "ostrelin_kelvo_request_v1", "job": ")" + row.job + R"(", "package_root": )" +
                json(package) + members + "}";
    }
    kelvo_cli_test::CapturingConsole used(request);
    const int status = ostrelin_kelvo::main(
        kelvo_cli_test::argv(row.command.empty() ? std::vector<std::string>{"run-job", "-"} : row.command), used);
    // A command prints one document; a job's answer is its last event line.
    const std::string& printed = used.out_text();
    const auto last = printed.rfind('\n', printed.size() < 2 ? 0 : printed.size() - 2);
    const auto document = kelvo_base::legacy_json::load_object(
        row.command.empty() && last != std::string::npos ? printed.substr(last + 1) : printed);
    const JsonValue* error = document ? document->find("error") : nullptr;
    if (error && error->as_object()) error = error->as_object()->find("message");
    return Answer{status == 0, error && error->as_string() ? *error->as_string() : "", printed + used.err_text()};
  };
  // The installation as the rows could change it: the package root with the data root in it,
  // less the job logs every run appends to and the lock files the refusals are taken under.
  const auto installation = [&] {
    return kelvo_test::kill_points::tree(setup_->package.root, [](const std::string& p) {
      return p.starts_with("data/logs") || (p.starts_with("data/.kelvo-activation/") && p.ends_with(".lock"));
    });
  };

  const auto before = installation();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const Answer answer = run_row(row, false);
    EXPECT_FALSE(answer.succeeded) << answer.text;
    EXPECT_EQ(answer.error, refusal) << answer.text;
  }
  // The paths whose bytes differ, or that only one of the two trees holds.
  const auto after = installation();
  std::string changed;
  for (const auto& [path, bytes] : after)
    if (auto old = before.find(path); old == before.end() || old->second != bytes) changed += path + "\n";
  for (const auto& [path, bytes] : before)
    if (!after.contains(path)) changed += path + "\n";
  EXPECT_EQ(changed, "");
  EXPECT_FALSE(fs::exists(out / "command.zip"));
  EXPECT_FALSE(fs::exists(out / "job.zip"));
  // What only reads answers as before.
  const auto status = run_cli_document({"status", "--package-root", package});
  EXPECT_EQ(member_text(status.doc, "status"), "repair_needed") << status.out;

  const auto recovered = run_cli_document({"restore", "--recover", "--package-root", package});
  ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_EQ(kelvo_test::kill_points::tree_sha256(stopped.saves), stopped.before);
  for (const Row& row : rows) {
    if (!row.again) continue;
    SCOPED_TRACE(std::string(row.label) + ", recovered");
    const Answer answer = run_row(row, true);
    EXPECT_NE(answer.error, refusal) << answer.text;
    // The commands work; a job's own outcome (no archive to download, a source that is no
    // card image) is not this test's concern.
    if (!row.command.empty()) {
      EXPECT_TRUE(answer.succeeded) << answer.text;
    }
  }
  EXPECT_TRUE(fs::exists(out / "command.zip"));
  EXPECT_TRUE(fs::exists(out / "job.zip"));
  kelvo_test::remove_all(stopped.journal.parent_path());
}

namespace {

// File numbers other than the volume's, as a volume that hands them out per mount gives them
// after a remount: nothing a stopped restore recorded matches.
kelvo_base::os::OsResult<kelvo_base::os::FileIdentity> renumbered_identity(const fs::path& path) {
  auto identity = kelvo_base::os::identity_nofollow(path);
  if (identity) identity->index ^= 0x5a5a0000u;
  return identity;
}

void back_up_settings(const fs::path& config, const std::vector<std::string>& kept, const fs::path& zip,
                      const std::string& package);

// What a restore's place holds: a folder's files (kill_points::tree), or a file's bytes under
// the empty path.
std::map<std::string, std::string> held(const fs::path& place) {
  if (fs::is_regular_file(fs::symlink_status(place))) return {{"", kelvo_test::read_file(place)}};
  return kelvo_test::kill_points::tree(place);
}

// The folders or files beside `target` that a restore names after it, each with what it holds.
std::map<std::string, std::map<std::string, std::string>> restore_siblings(const fs::path& target) {
  std::map<std::string, std::map<std::string, std::string>> out;
  const std::string prefix = target.filename().string() + ".restore-";
  for (const auto& entry : fs::directory_iterator(target.parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) out[u8(entry.path())] = held(entry.path());
  return out;
}

}  // namespace

// A real restore (the tool's own inventory, plan and journal) stopped at every point of its
// exchange, for each route its place can take. The saves: the data root's own savedata, a
// savedata that is a link to a folder elsewhere (the launch profile names savedata, which
// resolves through the link), and that folder named by the launch profile itself. The runtime
// settings, which the restore of the settings then takes document by document: the
// installation's own settings file a link, by a relative path, to a file of another name in the
// user's folder (the profile names the own name, which resolves through the link), and the
// user's file named by the launch profile's --config itself. Each on this volume and with the
// file numbers changed after the stop on a volume that hands them out per mount.
// `restore --recover` ends every one "rolled_back" or "complete" with the place exactly the old
// or exactly the backup's, and nothing lost: whatever it could not prove is kept whole and
// named, and nothing else of the restore's stays beside it (in the user's folder). Status then
// finds nothing to repair, repair agrees, and play is not blocked.
TEST_F(RestoreCommand, ARestoreStoppedAnywhereInItsExchangeIsRecoveredOnEveryRoute) {
  namespace rs = kelvo_core::restore;
  namespace kp = kelvo_test::kill_points;
  using Files = std::map<std::string, std::string>;
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path saves = data / "savedata";
  const fs::path config = data / "config";
  const fs::path settings = config / "Ostrelin.json";
  const std::string package = package_text();
  const LaunchProfile profile(package);
  ASSERT_FALSE(profile.text().empty());
  const auto restore_profile = [&] { profile.put_back(); };
  const FolderAside saves_aside(saves);
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(settings)));
  const FileAsFound settings_as_found(settings);
  const std::string settings_bytes = kelvo_test::read_file(settings);
  // The settings folder as installed: a repair run at a stop may write its documents again.
  const Files config_as_installed = kp::tree(config);

  const Files saves_before = {{"slot", "<folder>"}, {"slot/a.sav", "before the restore"}, {"gone.sav", "made since"}};
  const Files saves_backed_up = {{"slot", "<folder>"}, {"slot/a.sav", "backed up"}, {"slot/b.sav", "also backed up"}};
  const fs::path saves_zip = outside / "saves.zip";
  ASSERT_NO_FATAL_FAILURE(back_up_saves(saves, saves_backed_up, saves_zip, package));
  // The runtime settings as installed are backed up alone, so that their group is the
  // exchange's only one; since then the user changed them.
  const Files settings_before = {{"", settings_bytes + "\n"}};
  const Files settings_backed_up = {{"", settings_bytes}};
  const fs::path settings_zip = outside / "settings.zip";
  ASSERT_NO_FATAL_FAILURE(back_up_settings(config, {"Ostrelin.json"}, settings_zip, package));
  const auto ready = run_cli_document({"status", "--package-root", package});
  const std::string ready_status = member_text(ready.doc, "status");

  // The runtime settings moved to a file of the user's, which the installation's own name links to.
  const auto link_settings = [&](const fs::path& file, const fs::path& link_text) {
    fs::create_directories(file.parent_path());
    kelvo_test::write_file(file, settings_bytes);
    fs::remove(settings);
    return kelvo_test::make_symlink(link_text, settings);
  };
  const fs::path user = outside / "user";
  struct Route {
    const char* label;
    const char* unit;    // the unit restored
    const char* entry;   // the inventory's name for its place
    fs::path own;        // the installation's own name for the place
    fs::path target;     // where the restore writes: the saves folder, or the runtime settings file
    const fs::path* zip;
    const Files* before;
    const Files* after;
    std::function<std::string()> make;  // routes the place there; the reason when it cannot
  };
  const Route routes[] = {
      {"the data root's savedata", "save_data", "save_data", saves, saves, &saves_zip, &saves_before,
       &saves_backed_up, [] { return std::string(); }},
      {"savedata a link to a folder outside", "save_data", "save_data", saves, outside / "linked-saves", &saves_zip,
       &saves_before, &saves_backed_up,
       [&] {
         const std::string refused = kelvo_test::make_symlink(outside / "linked-saves", saves);
         // The installation's own launch profile names savedata, which resolves through the link.
         if (refused.empty() && inventory_path(package, "save_data") != u8(outside / "linked-saves"))
           profile.route_saves(saves);
         return refused;
       }},
      // The profile names the outside folder itself; status accepts it because the
      // installation's own savedata leads there too (a route that leads elsewhere is one status
      // refuses, and the restore leaves it alone).
      {"the launch profile's --save-data", "save_data", "save_data", saves, outside / "profile-saves", &saves_zip,
       &saves_before, &saves_backed_up,
       [&] {
         const std::string refused = kelvo_test::make_symlink(outside / "profile-saves", saves);
         if (refused.empty()) profile.route_saves(outside / "profile-saves");
         return refused;
       }},
      // The installation's own profile names the own name, which resolves through the link.
      {"the runtime settings a relative link to a file of the user's", "config", "runtime_config", settings,
       user / "mine.json", &settings_zip, &settings_before, &settings_backed_up,
       [&] { return link_settings(user / "mine.json", user.lexically_relative(config) / "mine.json"); }},
      // As for the saves, the own name leads to the file the profile names.
      {"the launch profile's --config", "config", "runtime_config", settings, user / "Ostrelin.json", &settings_zip,
       &settings_before, &settings_backed_up,
       [&] {
         const std::string refused = link_settings(user / "Ostrelin.json", user / "Ostrelin.json");
         if (refused.empty()) profile.route_settings(user / "Ostrelin.json");
         return refused;
       }},
  };
  const fs::path program = kelvo_test::fake_program("crash_scenario");
  for (const Route& route : routes) {
    SCOPED_TRACE(route.label);
    if (route.unit == std::string("save_data")) fs::create_directories(route.target);
    if (const std::string skip = route.make(); !skip.empty()) {
      std::cout << "[  SKIPPED ] " << route.label << ": " << skip << "\n";
      restore_profile();
      settings_as_found.put_back();
      continue;
    }
    EXPECT_EQ(inventory_path(package, route.entry), u8(route.target));
    // A launch profile the user changed makes status ask for a repair, which would write the
    // installation's own profile back and the route with it: there the status stays as the
    // route left it, and no repair runs.
    const auto routed_status = run_cli_document({"status", "--package-root", package});
    const std::string route_status = member_text(routed_status.doc, "status");
    const bool own_profile = route_status == ready_status;
    for (const bool renumbered : {false, true}) {
      SCOPED_TRACE(renumbered ? "file numbers changed, the volume hands them out per mount" : "this volume");
      const auto prepare = [&] {
        kelvo_test::remove_all(data / "backups");
        for (const auto& [path, bytes] : config_as_installed)
          if (path != "Ostrelin.json" && bytes != "<folder>") restore_tree_write(config, path, bytes);
        for (const auto& [sibling, files] : restore_siblings(route.target)) kelvo_test::remove_all(kelvo_base::os::path_from_utf8(sibling));
        kelvo_test::remove_all(route.target);
        for (const auto& [path, bytes] : *route.before) {
          if (path.empty()) kelvo_test::write_file(route.target, bytes);
          else if (bytes != "<folder>") restore_tree_write(route.target, path, bytes);
        }
      };
      std::size_t repaired = 0;
      const auto matrix = kp::run_matrix(
          program, {"restore-installed", package, u8(*route.zip), route.unit}, prepare,
          [&](std::size_t i, const std::vector<std::string>& points) {
            SCOPED_TRACE(points[i] + " (" + std::to_string(i) + ")");
            std::size_t commit = static_cast<std::size_t>(
                std::find(points.begin(), points.end(), "restore.committed") - points.begin());
            ASSERT_LT(commit, points.size());
            if (commit > 0 && points[commit - 1] == "renamed-before-folder-flush") --commit;
            const bool committed = i >= commit;

            const auto previous = renumbered ? rs::set_identity_reader({&renumbered_identity,
                                                                        kelvo_base::os::FileNumbers::PerMount})
                                             : rs::set_identity_reader({});
            const auto recovered = kelvo_cli_test::run_in_process({"restore", "--recover", "--package-root", package});
            rs::set_identity_reader(previous);
            ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
            const auto document = kelvo_base::legacy_json::load_object(recovered.out);
            ASSERT_TRUE(document) << recovered.out;
            const JsonValue* answer = document->find("recovered");
            ASSERT_NE(answer, nullptr) << recovered.out;
            // Stopped once its last journal write was done, the restore has nothing left to settle.
            kelvo_base::JsonArray kept;
            if (answer->as_object()) {
              EXPECT_EQ(member_text(*answer->as_object(), "outcome"), committed ? "complete" : "rolled_back");
              if (const JsonValue* named = answer->as_object()->find("kept"); named && named->as_array()) kept = *named->as_array();
            } else {
              EXPECT_TRUE(committed) << recovered.out;
            }
            EXPECT_EQ(held(route.target), committed ? *route.after : *route.before);
            // Whatever the recovery left beside the place is the other side of the exchange,
            // whole, and named in the answer.
            kelvo_base::JsonArray left;
            for (const auto& [sibling, files] : restore_siblings(route.target)) {
              left.push_back(sibling);
              EXPECT_EQ(files, committed ? *route.before : *route.after) << sibling;
            }
            EXPECT_EQ(JsonValue(left), JsonValue(kept));
            if (!renumbered) {
              EXPECT_EQ(JsonValue(left), JsonValue(kelvo_base::JsonArray{}));
            }
            if (route.target != route.own) {
              const auto link = kelvo_base::os::attributes_nofollow(route.own);
              EXPECT_TRUE(link && link->is_link);
            }

            const auto status = kelvo_cli_test::run_in_process({"status", "--package-root", package});
            const auto state = kelvo_base::legacy_json::load_object(status.out);
            ASSERT_TRUE(state) << status.out;
            EXPECT_EQ(member_text(*state, "status"), route_status) << status.out;
            EXPECT_EQ(status.out.find("interrupted_restore"), std::string::npos) << status.out;
            if (own_profile) {
              EXPECT_EQ(state->find("can_play") ? *state->find("can_play") : JsonValue(), JsonValue(true)) << status.out;
            }
            // The stop between the two renames is where a linked place's link dangles.
            if (own_profile && points[i] == "restore.moved_aside.0") {
              const auto repair = kelvo_cli_test::run_in_process({"repair", "--package-root", package});
              EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
              ++repaired;
            }
          },
          "restore.swapping.0");
      EXPECT_EQ(repaired, own_profile ? 1u : 0u);
      EXPECT_GE(matrix.stopped, 8u);
      std::cout << "[ kill points ] " << route.label << (renumbered ? ", renumbered" : "") << ": stopped at "
                << matrix.stopped << "\n";
    }
    kelvo_test::remove_all(data / "backups");
    for (const auto& [sibling, files] : restore_siblings(route.target)) kelvo_test::remove_all(kelvo_base::os::path_from_utf8(sibling));
    kelvo_test::remove_all(route.target);
    if (route.target != route.own) fs::remove(route.own);
    restore_profile();
    settings_as_found.put_back();
  }
}

// A restore into a savedata that is a link to a folder on a drive that is not there (unplugged)
// is refused before anything moves: no journal waits for a recovery, the link and everything
// outside stay as they were, and status does not block play. Once the drive is back the same
// restore goes through.
TEST_F(RestoreCommand, ARestoreIntoALinkedSaveFolderWhoseTargetIsMissingIsRefusedBeforeAnythingMoves) {
  namespace rs = kelvo_core::restore;
  namespace kp = kelvo_test::kill_points;
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path saves = data / "savedata";
  const fs::path drive = outside / "drive";
  const fs::path target = drive / "saves";
  const std::string package = package_text();
  const fs::path zip = outside / "saves.zip";
  const SavesLinkedToADrive linked(package, data);
  std::string no_link;
  ASSERT_NO_FATAL_FAILURE(linked.make(target, zip, no_link));
  if (!no_link.empty()) GTEST_SKIP() << "links cannot be made here: " << no_link;

  const std::string outside_before = kp::tree_sha256(outside);
  const auto refused = run_cli_document({"restore", u8(zip), "--only", "save_data", "--package-root", package});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(member_text(refused.doc, "error"),
            "The restore cannot reach " + u8(saves) + ": " + u8(saves) + " is a link to " + u8(target) +
                ", which is missing. Connect the drive that holds it, or remove the link, and restore again")
      << refused.out;
  EXPECT_EQ(kp::tree_sha256(outside), outside_before);
  EXPECT_TRUE(kelvo_base::os::attributes_nofollow(saves)->is_link);
  EXPECT_FALSE(rs::pending_restore(data));
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_FALSE(entry.path().filename().string().starts_with("savedata.restore-")) << entry.path();
  const auto status = run_cli_document({"status", "--package-root", package});
  EXPECT_EQ(status.out.find("interrupted_restore"), std::string::npos) << status.out;

  // The drive is back.
  restore_tree_write(target, "a.sav", "since");
  const auto restored = run_cli_document({"restore", u8(zip), "--only", "save_data", "--package-root", package});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(kelvo_test::read_file(target / "a.sav"), "backed up");
  EXPECT_TRUE(kelvo_base::os::attributes_nofollow(saves)->is_link);
}

namespace {

// What lies below `root`, links and special files never followed or read: each name with its
// kind, a link with what it names, a regular file with its bytes. A FIFO there must not be
// opened, which reading it as a file would do.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = u8(it->path().lexically_relative(root));
    const auto kind = fs::symlink_status(it->path()).type();
    if (kind == fs::file_type::symlink) {
      out[name] = "<link> " + u8(fs::read_symlink(it->path()));
    } else if (kind == fs::file_type::directory) {
      out[name] = "<folder>";
    } else if (kind == fs::file_type::regular) {
      out[name] = kelvo_test::read_file(it->path());
    } else {
      out[name] = "<special>";
    }
  }
  return out;
}

// The names in `folder` that a restore makes beside what it exchanges.
std::vector<std::string> restore_names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (u8(it->path().filename()).find(".restore-") != std::string::npos) out.push_back(u8(it->path()));
  return out;
}

// A backup of the settings whose settings folder holds `kept` of the installation's files and
// nothing else (the others are put back afterwards).
void back_up_settings(const fs::path& config, const std::vector<std::string>& kept, const fs::path& zip,
                      const std::string& package) {
  const fs::path aside = config.parent_path() / "config.aside";
  kelvo_test::remove_all(aside);
  fs::create_directories(aside);
  for (const auto& entry : fs::directory_iterator(config))
    if (std::find(kept.begin(), kept.end(), u8(entry.path().filename())) == kept.end())
      fs::rename(entry.path(), aside / entry.path().filename());
  const auto written = run_cli_document({"backup", u8(zip), "--package-root", package});
  EXPECT_EQ(written.status, 0) << written.out << written.err;
  for (const auto& entry : fs::directory_iterator(aside)) fs::rename(entry.path(), config / entry.path().filename());
  kelvo_test::remove_all(aside);
}

// The restore of the settings from `zip` into the installation (the crash scenario's own
// restore), stopped at every point from its journal on, each stop ended by `restore --recover`.
// Before every run the backups and whatever an earlier run left beside the settings go, and
// `prepare` lays what the restore meets; after every recovery `check` looks at what it left,
// told whether the stop came once the restore had committed (it ends complete) or before (it is
// rolled back). Either way nothing of the restore's stays beside the settings, and none is
// pending.
void stop_a_settings_restore_everywhere(const std::string& package, const fs::path& zip, const fs::path& config,
                                        const std::function<void()>& prepare,
                                        const std::function<void(bool committed)>& check) {
  namespace kp = kelvo_test::kill_points;
  const fs::path data = config.parent_path();
  const auto matrix = kp::run_matrix(
      kelvo_test::fake_program("crash_scenario"), {"restore-installed", package, u8(zip), "config"},
      [&] {
        kelvo_test::remove_all(data / "backups");
        for (const auto& name : restore_names_in(config)) kelvo_test::remove_all(kelvo_base::os::path_from_utf8(name));
        prepare();
      },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i] + " (" + std::to_string(i) + ")");
        auto commit = static_cast<std::size_t>(std::find(points.begin(), points.end(), "restore.committed") -
                                               points.begin());
        ASSERT_LT(commit, points.size());
        // The committed journal's rename is made before its folder is flushed.
        if (commit > 0 && points[commit - 1] == "renamed-before-folder-flush") --commit;
        const auto recovered = kelvo_cli_test::run_in_process({"restore", "--recover", "--package-root", package});
        EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
        check(i >= commit);
        EXPECT_EQ(restore_names_in(config), std::vector<std::string>{});
        EXPECT_FALSE(kelvo_core::restore::pending_restore(data));
      },
      "restore.journal");
  EXPECT_GE(matrix.stopped, 6u);
}

}  // namespace

// The installation's own settings file a link to a device (/dev/zero), to a FIFO or a device in
// the user's folder, or to a folder there: status finds the settings unreadable and names
// restoring them as the remedy, and that remedy works. The restore exchanges the link itself,
// moved aside and never read or written through: the settings come back where the tool reads
// them, status is ready again, the journal keeps what the link named, and nothing where the
// link led (or anywhere beside it) is made or changed.
TEST_F(RestoreCommand, RestoringSettingsWhoseOwnFileIsALinkToNoFileReplacesTheLinkItself) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path config = data / "config";
  const fs::path settings = config / "Ostrelin.json";
  const std::string package = package_text();
  ASSERT_TRUE(fs::is_regular_file(settings));
  const std::string own_bytes = kelvo_test::read_file(settings);
  const FileAsFound settings_as_found(settings);
  const RemovedAtEnd backups{data / "backups"};
  const fs::path zip = outside / "settings.zip";
  back_up_settings(config, {"Ostrelin.json"}, zip, package);
  const auto ready = run_cli_document({"status", "--package-root", package});
  ASSERT_EQ(member_text(ready.doc, "status"), "ready") << ready.out;

  const fs::path user = outside / "user";
  fs::create_directories(user / "folder");
  kelvo_test::write_file(user / "folder" / "mine.txt", "the user's");
  kelvo_test::write_file(user / "beside.txt", "beside");
  struct Case {
    const char* label;
    fs::path target;
    std::function<std::string()> make;  // makes the target; the reason when it cannot
  };
  const Case cases[] = {
      {"a link to /dev/zero", "/dev/zero", [] { return std::string(); }},
      {"a link to a FIFO in the user's folder", user / "settings.fifo",
       [&] { return kelvo_test::make_fifo(user / "settings.fifo"); }},
      {"a link to a device in the user's folder", user / "settings.dev",
       [&] { return kelvo_test::make_device(user / "settings.dev"); }},
      {"a link to a folder in the user's folder", user / "folder", [] { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (const std::string skip = c.make(); !skip.empty()) {
      std::cout << "[  SKIPPED ] " << c.label << ": " << skip << "\n";
      continue;
    }
    fs::remove(settings);
    if (const std::string skip = kelvo_test::make_symlink(c.target, settings); !skip.empty()) {
      kelvo_test::write_file(settings, own_bytes);
      GTEST_SKIP() << "links cannot be made here: " << skip;
    }
    const auto broken = run_cli_document({"status", "--package-root", package});
    EXPECT_EQ(member_text(broken.doc, "status"), "repair_needed") << broken.out;
    EXPECT_NE(broken.out.find("config_unreadable"), std::string::npos) << broken.out;
    EXPECT_NE(broken.out.find("restore_settings"), std::string::npos) << broken.out;

    const auto user_before = listing(user);
    const auto dev_before = restore_names_in("/dev");
    const auto restored = run_cli_document({"restore", u8(zip), "--only", "config", "--package-root", package});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;

    const auto own = kelvo_base::os::attributes_nofollow(settings);
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->is_link);
    EXPECT_EQ(kelvo_test::read_file(settings), own_bytes);
    EXPECT_EQ(listing(user), user_before);
    EXPECT_EQ(restore_names_in("/dev"), dev_before);
    EXPECT_EQ(restore_names_in(config), std::vector<std::string>{});
    const auto journal = kelvo_base::fsutil::load_json_object(kelvo_base::os::path_from_utf8(member_text(restored.doc, "journal")));
    ASSERT_TRUE(journal);
    EXPECT_EQ(member_text(*journal, "state"), "complete");
    EXPECT_NE(kelvo_base::legacy_json::dumps(JsonValue(*journal), {}).find(kelvo_base::legacy_json::dumps(JsonValue(u8(c.target)), {})),
              std::string::npos);
    const auto after = run_cli_document({"status", "--package-root", package});
    EXPECT_EQ(member_text(after.doc, "status"), "ready") << after.out;
    kelvo_test::remove_all(data / "backups");
  }
}

// A settings document that status reads and the backup does not hold (the installation had
// none when it was backed up), a link to no document: to /dev/zero, to a FIFO or device in the
// user's folder, or to a folder there. Such a link keeps no settings of the user's anywhere, so
// it does not make the settings folder one restored document by document (where a document the
// backup lacks is left as it stands): the restore of the backup's settings takes the link away
// as itself with the folder it replaces, status is ready again, and nothing where the link led
// changes. The restore once answered success over it and left it, status naming the same
// restore for ever.
TEST_F(RestoreCommand, ALinkToNoDocumentAtASettingsNameTheBackupLacksGoesWithTheRestoredFolder) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path config = data / "config";
  const std::string package = package_text();
  const RemovedAtEnd backups{data / "backups"};
  std::vector<std::string> present;
  for (const auto& entry : fs::directory_iterator(config)) present.push_back(u8(entry.path().filename()));
  const fs::path zip = outside / "settings.zip";
  back_up_settings(config, present, zip, package);
  ASSERT_EQ(member_text(run_cli_document({"status", "--package-root", package}).doc, "status"), "ready");

  // Every document status reads that this installation does not hold.
  std::vector<std::string> absent;
  for (const char* name : {"Ostrelin.json", "topscreen_ui.json", "game_language.json", "romfs_mods.json"})
    if (std::find(present.begin(), present.end(), name) == present.end()) absent.emplace_back(name);
  ASSERT_FALSE(absent.empty());

  const fs::path user = outside / "user";
  fs::create_directories(user / "folder");
  kelvo_test::write_file(user / "folder" / "mine.txt", "the user's");
  struct Case {
    const char* label;
    fs::path target;
    std::function<std::string()> make;  // makes the target; the reason when it cannot
  };
  const Case cases[] = {
      {"a link to /dev/zero", "/dev/zero", [] { return std::string(); }},
      {"a link to a FIFO in the user's folder", user / "settings.fifo",
       [&] { return kelvo_test::make_fifo(user / "settings.fifo"); }},
      {"a link to a device in the user's folder", user / "settings.dev",
       [&] { return kelvo_test::make_device(user / "settings.dev"); }},
      {"a link to a folder in the user's folder", user / "folder", [] { return std::string(); }},
  };
  for (const std::string& name : absent) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ", " + c.label);
      if (const std::string skip = c.make(); !skip.empty()) {
        std::cout << "[  SKIPPED ] " << c.label << ": " << skip << "\n";
        continue;
      }
      const fs::path at = config / name;
      if (const std::string skip = kelvo_test::make_symlink(c.target, at); !skip.empty())
        GTEST_SKIP() << "links cannot be made here: " << skip;
      const auto broken = run_cli_document({"status", "--package-root", package});
      EXPECT_EQ(member_text(broken.doc, "status"), "repair_needed") << broken.out;
      EXPECT_NE(broken.out.find("restore_settings"), std::string::npos) << broken.out;

      const auto user_before = listing(user);
      const auto restored = run_cli_document({"restore", u8(zip), "--only", "config", "--package-root", package});
      ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
      EXPECT_FALSE(kelvo_base::os::attributes_nofollow(at)) << "still at " << u8(at);
      EXPECT_EQ(listing(user), user_before);
      const auto after = run_cli_document({"status", "--package-root", package});
      EXPECT_EQ(member_text(after.doc, "status"), "ready") << after.out;
      std::error_code ec;
      fs::remove(at, ec);
      kelvo_test::remove_all(data / "backups");
    }
  }
}

// At a settings document's name the backup does not hold (the installation had none there
// when it was backed up), the restore of the settings puts the backup's state back: no
// document there, except one that loads as that document, the user's, which stays as it
// stands, linked in from a folder of theirs or not. Anything else there, a link to a file of
// the user's that holds no settings or such a file itself, is taken away as itself and never
// written through: the file a link led to keeps every byte, the result names what was taken
// away and where the link led, and status is ready. So on both routes: the settings folder
// exchanged whole, and document by document while the runtime's settings are the user's link
// (which keeps leading to the user's file). The restore once left such a link and status named
// the same restore for ever.
TEST_F(RestoreCommand, AtASettingsNameTheBackupLacksOnlyADocumentThatLoadsStays) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path config = data / "config";
  const fs::path runtime_settings = config / "Ostrelin.json";
  const std::string package = package_text();
  const RemovedAtEnd backups{data / "backups"};
  const FileAsFound runtime_settings_as_found(runtime_settings);
  std::vector<std::string> present;
  for (const auto& entry : fs::directory_iterator(config)) present.push_back(u8(entry.path().filename()));
  ASSERT_NE(std::find(present.begin(), present.end(), "Ostrelin.json"), present.end());
  const fs::path zip = outside / "settings.zip";
  back_up_settings(config, present, zip, package);
  ASSERT_EQ(member_text(run_cli_document({"status", "--package-root", package}).doc, "status"), "ready");
  // Every settings document of the folder that this installation does not hold.
  std::vector<std::string> absent;
  for (const char* name : {"Ostrelin.json", "topscreen_ui.json", "dir3o_controls.json", "game_language.json",
                           "romfs_mods.json", "savestates.json", "migrations.json"})
    if (std::find(present.begin(), present.end(), name) == present.end()) absent.emplace_back(name);
  ASSERT_FALSE(absent.empty());
  const auto document = [](const std::string& name) {
    return name == "romfs_mods.json" ? std::string(R"({"format": "ostrelin_romfs_mods_v1", "enabled": []})")
                                     : std::string("{}");
  };

  const fs::path user = outside / "user";
  fs::create_directories(user);
  const fs::path mine = user / "settings.txt";
  const fs::path linked_settings = user / "Ostrelin.json";
  const std::string runtime_bytes = kelvo_test::read_file(runtime_settings);
  enum class Stands { LinkToMine, Mine, LinkToNothing, Fifo };
  struct Case {
    const char* label;
    Stands stands;
    bool loads;
  };
  const Case cases[] = {{"a link to a file of the user's that holds no settings", Stands::LinkToMine, false},
                        {"a file that holds no settings", Stands::Mine, false},
                        {"a link to nothing", Stands::LinkToNothing, false},
                        {"a FIFO", Stands::Fifo, false},
                        {"a link to the user's document", Stands::LinkToMine, true},
                        {"the user's document", Stands::Mine, true}};
  for (const bool by_document : {false, true}) {
    if (by_document) {
      kelvo_test::write_file(linked_settings, runtime_bytes);
      fs::remove(runtime_settings);
      if (const std::string skip = kelvo_test::make_symlink(linked_settings, runtime_settings); !skip.empty())
        GTEST_SKIP() << "links cannot be made here: " << skip;
    }
    for (const std::string& name : absent) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(by_document ? "document by document, " : "the folder whole, ") + name + ", " +
                     c.label);
        const std::string bytes = c.loads ? document(name) : "the user's notes, no settings";
        kelvo_test::write_file(mine, bytes);
        const fs::path at = config / name;
        const RemovedAtEnd placed{at};
        const bool linked = c.stands == Stands::LinkToMine || c.stands == Stands::LinkToNothing;
        const fs::path led_to = c.stands == Stands::LinkToMine ? mine : user / "missing.json";
        std::string skip;
        if (c.stands == Stands::Mine) kelvo_test::write_file(at, bytes);
        if (c.stands == Stands::Fifo) skip = kelvo_test::make_fifo(at);
        if (linked) skip = kelvo_test::make_symlink(led_to, at);
        if (!skip.empty()) {
          std::cout << "[  SKIPPED ] " << c.label << ": " << skip << "\n";
          continue;
        }
        const auto user_before = listing(user);

        const auto restored = run_cli_document({"restore", u8(zip), "--only", "config", "--package-root", package});
        ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
        const JsonObject* taken = nullptr;
        if (const JsonValue* warnings = restored.doc.find("warnings"); warnings && warnings->as_array())
          for (const JsonValue& warning : *warnings->as_array())
            if (const JsonObject* o = warning.as_object();
                o && member_text(*o, "kind") == "taken_away" && member_text(*o, "path") == "config/" + name)
              taken = o;
        const auto own = kelvo_base::os::attributes_nofollow(at);
        if (c.loads) {
          EXPECT_TRUE(taken == nullptr) << restored.out;
          ASSERT_TRUE(own) << "the user's document is gone";
          EXPECT_EQ(own->is_link, linked);
          EXPECT_EQ(kelvo_test::read_file(at), bytes);
        } else {
          EXPECT_FALSE(own) << "still at " << u8(at);
          ASSERT_TRUE(taken != nullptr) << restored.out;
          EXPECT_EQ(member_text(*taken, "link"), linked ? u8(led_to) : std::string()) << restored.out;
        }
        EXPECT_EQ(listing(user), user_before);
        if (by_document) {
          EXPECT_TRUE(kelvo_base::os::attributes_nofollow(runtime_settings)->is_link);
        }
        const auto after = run_cli_document({"status", "--package-root", package});
        EXPECT_EQ(member_text(after.doc, "status"), "ready") << after.out;
        kelvo_test::remove_all(data / "backups");
      }
    }
  }
}

// The restore of the settings document by document (a document the backup lacks is the user's
// link to a document of theirs, which stays) that takes away a link to a file holding no
// settings at another name the backup lacks, stopped at every point from its journal on:
// `restore --recover` ends it with that link exactly as it was (rolled back) or gone
// (complete), the user's link and files keep every byte, and nothing of the restore's is left
// beside the settings.
TEST_F(RestoreCommand, ARestoreTakingAwayALinkStoppedAnywhereEndsBeforeOrAfter) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path config = data / "config";
  const fs::path mods = config / "romfs_mods.json";
  const std::string package = package_text();
  ASSERT_TRUE(fs::is_regular_file(config / "Ostrelin.json"));
  ASSERT_FALSE(fs::exists(fs::symlink_status(mods)));
  // A settings document this installation does not hold, which the user links in.
  fs::path kept;
  for (const char* name : {"topscreen_ui.json", "dir3o_controls.json", "migrations.json"})
    if (kept.empty() && !fs::exists(fs::symlink_status(config / name))) kept = config / name;
  ASSERT_FALSE(kept.empty());
  const RemovedAtEnd backups{data / "backups"};
  const RemovedAtEnd kept_at_end{kept};
  const RemovedAtEnd mods_at_end{mods};
  const fs::path zip = outside / "settings.zip";
  back_up_settings(config, {"Ostrelin.json"}, zip, package);
  const fs::path user = outside / "user";
  fs::create_directories(user);
  const auto prepare = [&] {
    kelvo_test::write_file(user / "document.json", "{}");
    kelvo_test::write_file(user / "notes.txt", "the user's notes, no settings");
    std::error_code ec;
    fs::remove(kept, ec);
    fs::remove(mods, ec);
    ASSERT_EQ(kelvo_test::make_symlink(user / "document.json", kept), "");
    ASSERT_EQ(kelvo_test::make_symlink(user / "notes.txt", mods), "");
  };
  if (const std::string skip = kelvo_test::make_symlink(user / "notes.txt", mods); !skip.empty())
    GTEST_SKIP() << "links cannot be made here: " << skip;
  prepare();
  const auto user_as_made = listing(user);
  stop_a_settings_restore_everywhere(package, zip, config, prepare, [&](bool committed) {
    const auto own = kelvo_base::os::attributes_nofollow(mods);
    if (committed) {
      EXPECT_FALSE(own) << "the link is still there";
    } else {
      ASSERT_TRUE(own);
      EXPECT_TRUE(own->is_link);
      EXPECT_EQ(fs::read_symlink(mods), user / "notes.txt");
    }
    EXPECT_EQ(fs::read_symlink(kept), user / "document.json");
    EXPECT_EQ(listing(user), user_as_made);
  });
}

// A settings file the restore would put where something else stands, a folder of the user's at
// the installation's own name for it (reached while the runtime's settings are a file linked in
// from the user's folder, so that each setting is restored on its own): the restore is refused
// before its journal exists, naming the place and what stands there. Nothing is staged beside
// it or in the user's folder, and the folder keeps its files; a rollback of the exchange that
// could not happen would otherwise remove it as a file the restore had made.
TEST_F(RestoreCommand, ARestoreRefusesAPlaceWhereNoRegularFileStandsBeforeItsJournal) {
  namespace rs = kelvo_core::restore;
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path config = data / "config";
  const fs::path settings = config / "Ostrelin.json";
  const fs::path topscreen = config / "topscreen_ui.json";
  const std::string package = package_text();
  ASSERT_TRUE(fs::is_regular_file(settings));
  const std::string own_bytes = kelvo_test::read_file(settings);
  const FileAsFound settings_as_found(settings);
  const FileAsFound topscreen_as_found(topscreen);
  if (!fs::exists(topscreen)) kelvo_test::write_file(topscreen, "{}");
  const fs::path zip = outside / "settings.zip";
  back_up_settings(config, {"Ostrelin.json", "topscreen_ui.json"}, zip, package);

  const fs::path user = outside / "user";
  fs::create_directories(user);
  kelvo_test::write_file(user / "Ostrelin.json", own_bytes);
  fs::remove(settings);
  if (const std::string skip = kelvo_test::make_symlink(user / "Ostrelin.json", settings); !skip.empty())
    GTEST_SKIP() << "links cannot be made here: " << skip;
  fs::remove(topscreen);
  fs::create_directories(topscreen);
  kelvo_test::write_file(topscreen / "kept.txt", "the user's");

  const auto user_before = listing(user);
  const auto config_before = listing(config);
  // The suite's installation is shared: an earlier case may have left restore folders there.
  const auto backups_before = fs::exists(data / "backups") ? listing(data / "backups") : decltype(user_before){};
  const auto refused = run_cli_document({"restore", u8(zip), "--only", "config", "--package-root", package});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(member_text(refused.doc, "error"), "The restore cannot replace " + u8(topscreen) +
                                                   ": it is a folder, not a regular file. Move it away, then "
                                                   "restore again")
      << refused.out;
  EXPECT_EQ(listing(user), user_before);
  EXPECT_EQ(listing(config), config_before);
  EXPECT_FALSE(rs::pending_restore(data));
  EXPECT_EQ(fs::exists(data / "backups") ? listing(data / "backups") : decltype(user_before){}, backups_before);
}

// What a restore replaces holds links (to a folder and to a file elsewhere) and empty folders
// besides its files: the snapshot keeps each as itself, a link naming what it named and an
// empty folder empty, and the journal records both; nothing the links lead to changes.
TEST_F(RestoreCommand, TheSnapshotKeepsTheLinksAndEmptyFoldersOfWhatARestoreReplaces) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path saves = data / "savedata";
  const std::string package = package_text();
  const FolderAside saves_aside(saves);
  const RemovedAtEnd backups{data / "backups"};
  const fs::path zip = outside / "saves.zip";
  ASSERT_NO_FATAL_FAILURE(back_up_saves(saves, {{"a.sav", "backed up"}}, zip, package));

  const fs::path user = outside / "user";
  restore_tree_write(user / "folder", "theirs.txt", "the user's");
  restore_tree_write(user, "file.txt", "a file of the user's");
  restore_tree_write(saves, "a.sav", "since");
  fs::create_directories(saves / "empty");
  fs::create_directories(saves / "nested" / "deeper");
  for (const auto& [name, target] : {std::pair<std::string, fs::path>{"to-folder", user / "folder"},
                                     std::pair<std::string, fs::path>{"nested/to-file", user / "file.txt"}})
    if (const std::string skip = kelvo_test::make_symlink(target, saves / fs::path(name)); !skip.empty())
      GTEST_SKIP() << "links cannot be made here: " << skip;
  const auto user_before = listing(user);

  const auto restored = run_cli_document({"restore", u8(zip), "--only", "save_data", "--package-root", package});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(listing(saves), (std::map<std::string, std::string>{{"a.sav", "backed up"}}));
  const fs::path snapshot = kelvo_base::os::path_from_utf8(member_text(restored.doc, "snapshot")) / "save_data";
  EXPECT_EQ(listing(snapshot), (std::map<std::string, std::string>{{"a.sav", "since"},
                                                                    {"empty", "<folder>"},
                                                                    {"nested", "<folder>"},
                                                                    {"nested/deeper", "<folder>"},
                                                                    {"nested/to-file", "<link> " + u8(user / "file.txt")},
                                                                    {"to-folder", "<link> " + u8(user / "folder")}}));
  EXPECT_EQ(listing(user), user_before);
  const auto journal =
      kelvo_base::fsutil::load_json_object(kelvo_base::os::path_from_utf8(member_text(restored.doc, "journal")));
  ASSERT_TRUE(journal);
  const JsonObject* group = journal->find("groups")->as_array()->front().as_object();
  ASSERT_NE(group, nullptr);
  ASSERT_NE(group->find("links"), nullptr);
  ASSERT_NE(group->find("empty_folders"), nullptr);
  EXPECT_EQ(*group->find("links"),
            JsonValue(kelvo_base::JsonArray{JsonObject{{"path", "nested/to-file"}, {"target", u8(user / "file.txt")}},
                                            JsonObject{{"path", "to-folder"}, {"target", u8(user / "folder")}}}));
  EXPECT_EQ(*group->find("empty_folders"), JsonValue(kelvo_base::JsonArray{"empty", "nested/deeper"}));
}

// With no launch profile, or one that does not route the saves, the installation's own
// savedata and mods are links the user made to folders elsewhere: a restore puts the backup's
// files into the folders the links name and keeps the links, as it does when a profile names
// savedata; nothing else there changes, and a recovery then finds nothing to do.
TEST_F(RestoreCommand, ARestoreWithoutAProfileRouteRestoresIntoWhatTheOwnLinkNames) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const std::string package = package_text();
  const LaunchProfile profile(package);
  ASSERT_FALSE(profile.text().empty());
  const std::vector<std::string> names = {"savedata", "mods"};
  const FolderAside saves_aside(data / "savedata");
  const FolderAside mods_aside(data / "mods");
  const RemovedAtEnd backups{data / "backups"};
  restore_tree_write(data / "savedata", "a.sav", "backed up");
  restore_tree_write(data / "mods", "m.mod", "mod backed up");
  const fs::path zip = outside / "both.zip";
  const auto written = run_cli_document({"backup", u8(zip), "--include", "mods", "--package-root", package});
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  for (const auto& name : names) kelvo_test::remove_all(data / name);

  struct Case {
    const char* label;
    std::optional<std::string> profile_bytes;  // none: no launch profile
  };
  const Case cases[] = {
      {"no launch profile", std::nullopt},
      {"a launch profile without --save-data",
       std::string(R"({"format": "dir3o_native_game_launch_profile_v1", "arguments": ["--renderer", "nri"]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.profile_bytes) {
      kelvo_test::write_file(profile.path(), *c.profile_bytes);
    } else {
      fs::remove(profile.path());
    }
    const fs::path user = outside / "user";
    kelvo_test::remove_all(user);
    restore_tree_write(user / "saves", "a.sav", "since");
    restore_tree_write(user / "saves", "gone.sav", "made since");
    restore_tree_write(user / "mods", "m.mod", "mod since");
    restore_tree_write(user, "beside.txt", "beside");
    for (const auto& [name, target] : {std::pair<std::string, std::string>{"savedata", "saves"}, {"mods", "mods"}}) {
      kelvo_test::remove_all(data / name);
      if (const std::string skip = kelvo_test::make_symlink(user / target, data / name); !skip.empty())
        GTEST_SKIP() << "links cannot be made here: " << skip;
    }
    EXPECT_EQ(inventory_path(package, "save_data"), u8(data / "savedata"));

    const auto restored = run_cli_document(
        {"restore", u8(zip), "--only", "save_data", "--only", "mods", "--package-root", package});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    for (const auto& name : names) {
      const auto own = kelvo_base::os::attributes_nofollow(data / name);
      ASSERT_TRUE(own) << name;
      EXPECT_TRUE(own->is_link) << name;
    }
    EXPECT_EQ(listing(user), (std::map<std::string, std::string>{{"beside.txt", "beside"},
                                                                 {"mods", "<folder>"},
                                                                 {"mods/m.mod", "mod backed up"},
                                                                 {"saves", "<folder>"},
                                                                 {"saves/a.sav", "backed up"}}));
    EXPECT_EQ(restore_names_in(data), std::vector<std::string>{});
    const auto recovered = run_cli_document({"restore", "--recover", "--package-root", package});
    EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    EXPECT_EQ(JsonValue(recovered.doc), JsonValue(JsonObject{{"recovered", nullptr}}));
    kelvo_test::remove_all(data / "backups");
  }
}

// The restore of the settings over the installation's own settings file that is a link to
// /dev/zero, stopped at every point from its journal on: `restore --recover` ends it with the
// link exactly as it was (rolled back) or the backup's settings in its place (complete), never
// refused for the link it finds at the destination, and nothing is ever made beside /dev/zero.
TEST_F(RestoreCommand, ARestoreOfSettingsOverALinkToADeviceStoppedAnywhereEndsBeforeOrAfter) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path config = data / "config";
  const fs::path settings = config / "Ostrelin.json";
  const std::string package = package_text();
  ASSERT_TRUE(fs::is_regular_file(settings));
  const std::string own_bytes = kelvo_test::read_file(settings);
  const FileAsFound settings_as_found(settings);
  const RemovedAtEnd backups{data / "backups"};
  const fs::path zip = outside / "settings.zip";
  back_up_settings(config, {"Ostrelin.json"}, zip, package);
  const auto dev_before = restore_names_in("/dev");
  fs::remove(settings);
  if (const std::string skip = kelvo_test::make_symlink("/dev/zero", settings); !skip.empty())
    GTEST_SKIP() << "links cannot be made here: " << skip;
  stop_a_settings_restore_everywhere(
      package, zip, config,
      [&] {
        fs::remove(settings);
        ASSERT_EQ(kelvo_test::make_symlink("/dev/zero", settings), "");
      },
      [&](bool committed) {
        const auto own = kelvo_base::os::attributes_nofollow(settings);
        ASSERT_TRUE(own);
        if (committed) {
          EXPECT_FALSE(own->is_link);
          EXPECT_EQ(kelvo_test::read_file(settings), own_bytes);
        } else {
          EXPECT_TRUE(own->is_link);
          EXPECT_EQ(fs::read_symlink(settings), fs::path("/dev/zero"));
        }
        EXPECT_EQ(restore_names_in("/dev"), dev_before);
      });
}

}  // namespace restore_command_test

namespace restore_command_test {

// A restore into a savedata that is a link to a folder on a drive, stopped once it moved the
// saves aside and once it committed; then the drive is unplugged. `restore --recover` refuses,
// naming the missing drive folder and the link that leads there and asking for the drive and
// the recovery again; it writes nothing where the drive was, the restore stays pending and
// status still says so. With the drive back the recovery ends it exactly old or exactly new.
TEST_F(RestoreCommand, ARecoveryWhileALinkedSaveFolderDriveIsAwayRefusesUntilItIsBack) {
  namespace kp = kelvo_test::kill_points;
  using Files = std::map<std::string, std::string>;
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path saves = data / "savedata";
  const fs::path drive = outside / "drive";
  const fs::path away = outside / "away";
  const fs::path target = drive / "saves";
  const std::string package = package_text();
  const fs::path zip = outside / "saves.zip";
  const SavesLinkedToADrive linked(package, data);
  std::string no_link;
  ASSERT_NO_FATAL_FAILURE(linked.make(target, zip, no_link));
  if (!no_link.empty()) GTEST_SKIP() << "links cannot be made here: " << no_link;
  const auto prepare = [&] {
    kelvo_test::remove_all(data / "backups");
    kelvo_test::remove_all(drive);
    restore_tree_write(target, "a.sav", "before the restore");
  };
  const auto matrix = kp::run_matrix_at(
      kelvo_test::fake_program("crash_scenario"), {"restore-installed", package, u8(zip), "save_data"}, prepare,
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        const bool committed = points[i] == "restore.committed";
        const auto journal = kelvo_core::restore::pending_restore(data);
        ASSERT_TRUE(journal);
        fs::rename(drive, away);
        const auto refused = kelvo_cli_test::run_in_process({"restore", "--recover", "--package-root", package});
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        const auto document = kelvo_base::legacy_json::load_object(refused.out);
        ASSERT_TRUE(document) << refused.out;
        EXPECT_EQ(member_text(*document, "error"),
                  "The interrupted restore cannot reach " + u8(target) + ": " + u8(drive) + " is missing (" + u8(saves) +
                      " leads there). Connect the drive that holds it and run the recovery again; nothing was "
                      "changed, and the restore stays pending until then")
            << refused.out;
        EXPECT_FALSE(fs::exists(drive));
        EXPECT_EQ(kelvo_core::restore::pending_restore(data), journal);
        const auto status = kelvo_cli_test::run_in_process({"status", "--package-root", package});
        EXPECT_NE(status.out.find("interrupted_restore"), std::string::npos) << status.out;

        fs::rename(away, drive);
        const auto recovered = kelvo_cli_test::run_in_process({"restore", "--recover", "--package-root", package});
        ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
        EXPECT_EQ(kp::tree(drive), (Files{{"saves", "<folder>"},
                                          {"saves/a.sav", committed ? "backed up" : "before the restore"}}));
        EXPECT_TRUE(kelvo_base::os::attributes_nofollow(saves)->is_link);
        EXPECT_FALSE(kelvo_core::restore::pending_restore(data));
      },
      [](std::size_t, const std::string& name) {
        return name == "restore.moved_aside.0" || name == "restore.committed";
      });
  EXPECT_EQ(matrix.stopped, 2u);
}

}  // namespace restore_command_test
namespace restore_command_test {

// The restore of the settings while the runtime settings are a link, by a relative path, to a
// file of the user's (the restore writes that file and keeps the link), stopped at every point
// of its exchange; then its recovery, the real program's with the places the inventory finds,
// stopped at every point between its groups and before its journal's last write; then the
// recovery once more. It ends "rolled_back" or "complete" with the user's file exactly the old
// or exactly the backup's, the link as it was, nothing of the restore's left in the user's
// folder and no restore pending. A recovery stopped after it had removed the staged file of a
// group whose move aside never happened once left a journal that the next recovery refused, the
// user's file taken for another drive's.
TEST_F(RestoreCommand, ARecoveryStoppedAnywhereOfARestoreOfLinkedRuntimeSettingsIsRecoveredAgain) {
  namespace kp = kelvo_test::kill_points;
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path config = data / "config";
  const fs::path settings = config / "Ostrelin.json";
  const std::string package = package_text();
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(settings)));
  const FileAsFound settings_as_found(settings);
  const RemovedAtEnd backups{data / "backups"};
  const std::string backed_up = kelvo_test::read_file(settings);
  const std::string before = backed_up + "\n";
  const fs::path zip = outside / "settings.zip";
  back_up_settings(config, {"Ostrelin.json"}, zip, package);
  const fs::path user = outside / "user";
  const fs::path link_text = user.lexically_relative(config) / "mine.json";
  const auto prepare_restore = [&] {
    kelvo_test::remove_all(data / "backups");
    kelvo_test::remove_all(user);
    fs::create_directories(user);
    kelvo_test::write_file(user / "mine.json", before);
    fs::remove(settings);
    return kelvo_test::make_symlink(link_text, settings);
  };
  if (const std::string skip = prepare_restore(); !skip.empty()) GTEST_SKIP() << "links cannot be made here: " << skip;
  const fs::path program = kelvo_test::fake_program("crash_scenario");
  const std::vector<std::string> restore = {"restore-installed", package, u8(zip), "config"};
  const kp::ChildRun whole = kp::run_child(program, restore, std::nullopt);
  ASSERT_EQ(whole.exit_code, 0);
  const auto& points = whole.points;
  const auto first = static_cast<std::size_t>(std::find(points.begin(), points.end(), "restore.swapping.0") - points.begin());
  auto commit = static_cast<std::size_t>(std::find(points.begin(), points.end(), "restore.committed") - points.begin());
  ASSERT_LT(commit, points.size());
  // The committed journal's rename is made before its folder is flushed.
  if (commit > 0 && points[commit - 1] == "renamed-before-folder-flush") --commit;
  std::size_t stops = 0;
  for (std::size_t i = first; i < points.size(); ++i) {
    SCOPED_TRACE("the restore stopped at " + points[i] + " (" + std::to_string(i) + ")");
    const auto prepare = [&] {
      ASSERT_EQ(prepare_restore(), "");
      ASSERT_EQ(kp::run_child(program, restore, i).exit_code, kp::kStoppedExit);
    };
    prepare();
    // Stopped once its last journal write was done, the restore has nothing left to settle.
    if (!kelvo_core::restore::pending_restore(data)) continue;
    const auto matrix = kp::run_matrix_at(
        program, {"restore-recover-installed", package}, prepare,
        [&](std::size_t j, const std::vector<std::string>& settled) {
          SCOPED_TRACE("the recovery stopped at " + settled[j]);
          const auto recovered = kelvo_cli_test::run_in_process({"restore", "--recover", "--package-root", package});
          ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
          EXPECT_EQ(kelvo_test::read_file(user / "mine.json"), i >= commit ? backed_up : before);
          EXPECT_EQ(listing(user), (std::map<std::string, std::string>{{"mine.json", kelvo_test::read_file(user / "mine.json")}}));
          EXPECT_EQ(fs::read_symlink(settings), link_text);
          EXPECT_FALSE(kelvo_core::restore::pending_restore(data));
        },
        [](std::size_t, const std::string& name) { return name.starts_with("settle."); });
    stops += matrix.stopped;
  }
  EXPECT_GE(stops, 8u);
  std::cout << "[ kill points ] the recovery stopped at " << stops << " points\n";
}

}  // namespace restore_command_test
