// Backup, restore and the support bundle, run as the real program on an installed package whose
// settings file the user keeps in a folder of their own, or whose launch profile was damaged to
// route into folders that are not the installation's: the user's other files there are never
// archived, replaced or removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/paths.hpp"
#include "cli_files.hpp"
#include "cli_program.hpp"
#include "support/installed_package_suite.hpp"
#include "support/installable_package.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace settings_link_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_cli_test::inventory_path;
using kelvo_cli_test::kept_file;
using kelvo_cli_test::KeptFile;
using kelvo_cli_test::member_text;
using kelvo_cli_test::put_file;
using kelvo_cli_test::run_cli_document;
using kelvo_cli_test::zip_members;

class SettingsLink : public kelvo_test::InstalledPackageSuite<SettingsLink> {};

std::string u8(const fs::path& p) { return os::path_to_utf8(p); }

// Every regular file below a folder, by its "/"-separated path, as found.
std::map<std::string, KeptFile> files_below(const fs::path& folder) {
  std::map<std::string, KeptFile> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::string relative = fs::relative(it->path(), folder).generic_string();
    out[relative] = kept_file(it->path());
  }
  return out;
}

// The settings file linked into the user's own dotfiles folder U: the runtime reads that file
// there, and its other settings documents in the installation's settings folder, where its
// settings file is named and where the tool reads them too. A backup of the installation from
// before the link and one made with it both restore the settings file into U, in place through
// the link, and the other documents into the settings folder; U's other files (its own
// "environments" folder among them) are never archived, bundled, listed as removed, rewritten
// or moved.
TEST_F(SettingsLink, UsersFolderAroundALinkedSettingsFileIsLeftAlone) {
  kelvo_test::TempDir scratch;
  const fs::path out = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = *kelvo_prepare::paths::resolve(setup_->package.root / "data");
  const fs::path config = data / "config";
  const fs::path user = out / "dotfiles";

  // An ordinary installation first: its backup holds every file of its config folder.
  put_file(config / "environments" / "night.json", R"({"env": "night"})");
  const std::string settings_before = kelvo_test::read_file(config / "Ostrelin.json");
  const fs::path ordinary = out / "ordinary.zip";
  const auto first = run_cli_document({"backup", u8(ordinary), "--package-root", package_text()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::set<std::string> config_members;
  for (const std::string& name : zip_members(ordinary))
    if (name.starts_with("files/config/")) config_members.insert(name.substr(13));
  std::set<std::string> config_files;
  for (const auto& [relative, kept] : files_below(config)) config_files.insert(relative);
  EXPECT_EQ(config_members, config_files);

  // The user moves the settings into U, beside files of their own, and links them back.
  put_file(user / ".bashrc", "alias ll='ls -l'\n");
  put_file(user / "notes.txt", "my notes");
  put_file(user / "other" / "photo.jpg", std::string("\xff\xd8\xff\xe0 photo", 10));
  put_file(user / "environments" / "mine.json", R"({"env": "mine"})");
  put_file(user / "Ostrelin.json", R"({"changed": "by the user"})");
  fs::remove(config / "Ostrelin.json");
  if (const std::string refused = kelvo_test::make_symlink(user / "Ostrelin.json", config / "Ostrelin.json");
      !refused.empty())
    GTEST_SKIP() << "links cannot be made here: " << refused;
  // Only the settings file the link hands over is the installation's; the rest of U is the
  // user's.
  const auto is_setting = [](const std::string& name) { return name == "Ostrelin.json"; };
  const auto users_own = [&] {
    auto all = files_below(user);
    std::erase_if(all, [&](const auto& item) { return is_setting(item.first); });
    return all;
  };
  const auto before = users_own();
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(inventory_path(package_text(), "config"), u8(config));
  EXPECT_EQ(inventory_path(package_text(), "runtime_config"), u8(user / "Ostrelin.json"));

  const fs::path linked = out / "linked.zip";
  const auto second = run_cli_document({"backup", u8(linked), "--package-root", package_text()});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  const auto linked_members = zip_members(linked);
  EXPECT_TRUE(linked_members.contains("files/runtime_config"));
  EXPECT_TRUE(linked_members.contains("files/config/environments/night.json"));
  for (const std::string& name : linked_members)
    for (const char* own : {".bashrc", "notes.txt", "photo.jpg", "mine.json"})
      EXPECT_EQ(name.find(own), std::string::npos) << name;

  const fs::path bundle = out / "bundle.zip";
  const auto diagnosed = run_cli_document({"diagnostics", "--package-root", package_text(), "--bundle", u8(bundle)});
  ASSERT_TRUE(fs::is_regular_file(bundle)) << diagnosed.out << diagnosed.err;
  const auto bundled = zip_members(bundle);
  // The linked settings file is listed as a link; the bundle never copies what a link leads to.
  EXPECT_FALSE(bundled.contains("settings/Ostrelin.json"));
  bool listed_as_link = false;
  for (const JsonValue& item : *diagnosed.doc.find("bundle_plan")->as_object()->find("omitted")->as_array())
    listed_as_link = listed_as_link || (member_text(*item.as_object(), "name") == "settings/Ostrelin.json" &&
                                        member_text(*item.as_object(), "reason") == "a link, not followed");
  EXPECT_TRUE(listed_as_link) << diagnosed.out;
  for (const std::string& name : bundled)
    for (const char* own : {".bashrc", "notes.txt", "photo.jpg"}) EXPECT_EQ(name.find(own), std::string::npos) << name;

  for (const fs::path& zip : {ordinary, linked}) {
    SCOPED_TRACE(u8(zip.filename()));
    put_file(user / "Ostrelin.json", R"({"changed": "again"})");
    const auto preview = run_cli_document({"restore", u8(zip), "--preview", "--package-root", package_text()});
    ASSERT_EQ(preview.status, 0) << preview.out << preview.err;
    for (const JsonValue& group : *preview.doc.find("groups")->as_array()) {
      const std::string destination = member_text(*group.as_object(), "destination");
      EXPECT_NE(destination, u8(user));
      if (destination.starts_with(u8(user) + "/")) {
        EXPECT_EQ(group.as_object()->find("removed")->as_u64(), std::optional<std::uint64_t>(0)) << destination;
      }
    }

    const auto restored = run_cli_document({"restore", u8(zip), "--package-root", package_text()});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(users_own(), before);
    // The settings landed where the runtime reads them, through the user's link.
    EXPECT_EQ(kelvo_test::read_file(user / "Ostrelin.json"), zip == ordinary ? settings_before : R"({"changed": "by the user"})");
    EXPECT_TRUE(fs::is_symlink(config / "Ostrelin.json"));
    // The other settings documents came back into the settings folder, never into U.
    EXPECT_EQ(kelvo_test::read_file(config / "environments" / "night.json"), R"({"env": "night"})");
    EXPECT_FALSE(fs::exists(user / "environments" / "night.json"));
    // Nothing but settings files was added to U, and no restore sibling is left there.
    for (const auto& [name, kept] : files_below(user)) EXPECT_TRUE(is_setting(name) || before.contains(name)) << name;
    for (const auto& item : fs::directory_iterator(user))
      EXPECT_EQ(u8(item.path().filename()).find(".restore-"), std::string::npos) << u8(item.path());
  }

  fs::remove(config / "Ostrelin.json");
  put_file(config / "Ostrelin.json", settings_before);
}

// A launch profile damaged to route the settings, the saves, the runtime's state and its logs
// into a folder of the system (as status refuses it: it points to another installation):
// backup and the support bundle read nothing there, and a restore changes nothing there.
TEST_F(SettingsLink, PlacesADamagedProfileNamesAreNeitherArchivedNorRestored) {
  kelvo_test::TempDir scratch;
  const fs::path out = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path saves = *kelvo_prepare::paths::resolve(setup_->package.root / "data" / "savedata");
  put_file(saves / "slot" / "a.sav", "backed up");
  const fs::path backup = out / "b.zip";
  const auto written = run_cli_document({"backup", u8(backup), "--package-root", package_text()});
  ASSERT_EQ(written.status, 0) << written.out << written.err;

  const fs::path system = out / "etc";
  put_file(system / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
  put_file(system / "shadow", "root:*:19000:0:99999:7:::\n");
  put_file(system / "hosts", "127.0.0.1 localhost\n");
  put_file(system / "native-stderr.log", "a system log\n");
  put_file(system / "slot" / "system.sav", "not a save");
  const auto before = files_below(system);

  const fs::path profile = os::path_from_utf8(inventory_path(package_text(), "launch_profile"));
  const std::string installed_profile = kelvo_test::read_file(profile);
  struct Route {
    const char* flag;
    fs::path value;
  };
  const Route routes[] = {{"--config", system / "passwd"},
                          {"--save-data", system},
                          {"--output", system / "shadow"},
                          {"--log-directory", system},
                          {"--topscreen-config", system / "hosts"}};
  // Each route alone, then all of them.
  for (std::size_t row = 0; row <= std::size(routes); ++row) {
    kelvo_base::JsonArray arguments;
    std::set<std::string> flags;
    for (std::size_t r = 0; r < std::size(routes); ++r) {
      if (row < std::size(routes) && r != row) continue;
      flags.insert(routes[r].flag);
      arguments.emplace_back(routes[r].flag);
      arguments.emplace_back(u8(routes[r].value));
    }
    SCOPED_TRACE(kelvo_base::legacy_json::dumps(JsonValue(arguments), {}));
    put_file(profile, kelvo_base::legacy_json::dumps(
                                        JsonValue(JsonObject{{"format", "dir3o_native_game_launch_profile_v1"},
                                                             {"arguments", JsonValue(std::move(arguments))}}),
                                        {}));

    const fs::path again = out / "again.zip";
    fs::remove(again);
    const auto second = run_cli_document({"backup", u8(again), "--package-root", package_text()});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    for (const std::string& name : zip_members(again))
      for (const char* foreign : {"passwd", "shadow", "hosts", "native-stderr", "system.sav"})
        EXPECT_EQ(name.find(foreign), std::string::npos) << name;

    const fs::path bundle = out / "bundle.zip";
    fs::remove(bundle);
    run_cli_document({"diagnostics", "--package-root", package_text(), "--bundle", u8(bundle)});
    ASSERT_TRUE(fs::is_regular_file(bundle));
    const auto bundled = zip_members(bundle);
    EXPECT_FALSE(bundled.contains("settings/passwd"));
    EXPECT_FALSE(bundled.contains("settings/hosts"));
    if (flags.contains("--output")) {
      EXPECT_FALSE(bundled.contains("state/runtime-state.json"));
    }
    if (flags.contains("--log-directory")) {
      EXPECT_FALSE(bundled.contains("game-logs/native-stderr.log"));
    }

    // With every route refused nothing of this backup has a place left here: a refusal.
    const auto restored = run_cli_document({"restore", u8(backup), "--package-root", package_text()});
    if (row == std::size(routes)) {
      EXPECT_EQ(restored.status, 1);
      EXPECT_EQ(member_text(restored.doc, "error"), "Nothing in this backup can be restored here");
      EXPECT_EQ(files_below(system), before);
      continue;
    }
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    for (const JsonValue& group : *restored.doc.find("groups")->as_array()) {
      const std::string destination = member_text(*group.as_object(), "destination");
      EXPECT_FALSE(destination.starts_with(u8(system))) << destination;
    }
    EXPECT_EQ(files_below(system), before);
  }
  put_file(profile, installed_profile);
}

// The saves linked to a folder S of the user's, and a launch profile routing the save states into
// S/states (a place the installation's own name for them does not lead to): the backup leaves
// S/states out, so restoring the saves must keep what is there, never take it for a removal.
TEST_F(SettingsLink, APlaceNotTheInstallationsInsideItsSaveFolderIsKeptByARestore) {
  kelvo_test::TempDir scratch;
  const fs::path out = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path saves_name = setup_->package.root / "data" / "savedata";
  const fs::path own_saves = out / "own-saves";
  const fs::path linked = out / "S";
  fs::rename(saves_name, own_saves);
  if (const std::string refused = kelvo_test::make_symlink(linked, saves_name); !refused.empty()) {
    fs::rename(own_saves, saves_name);
    GTEST_SKIP() << "links cannot be made here: " << refused;
  }
  put_file(linked / "slot" / "a.sav", "backed up");
  const fs::path profile = os::path_from_utf8(inventory_path(package_text(), "launch_profile"));
  const std::string installed_profile = kelvo_test::read_file(profile);
  put_file(profile, kelvo_base::legacy_json::dumps(
                   JsonValue(JsonObject{{"format", "dir3o_native_game_launch_profile_v1"},
                                        {"arguments", JsonValue(kelvo_base::JsonArray{
                                                          JsonValue("--save-data"), JsonValue(u8(saves_name)),
                                                          JsonValue("--savestate-directory"),
                                                          JsonValue(u8(linked / "states"))})}}),
                   {}));
  put_file(linked / "states" / "q1.state", "a state the backup does not hold");
  EXPECT_EQ(inventory_path(package_text(), "save_states"), u8(linked / "states"));

  const fs::path backup = out / "b.zip";
  const auto written = run_cli_document({"backup", u8(backup), "--package-root", package_text()});
  EXPECT_EQ(written.status, 0) << written.out << written.err;
  for (const std::string& name : zip_members(backup)) EXPECT_EQ(name.find("q1.state"), std::string::npos) << name;
  put_file(linked / "slot" / "a.sav", "played since");
  put_file(linked / "states" / "q2.state", "a state made since");
  const auto states_before = files_below(linked / "states");

  const auto preview = run_cli_document({"restore", u8(backup), "--preview", "--package-root", package_text()});
  EXPECT_EQ(preview.status, 0) << preview.out << preview.err;
  EXPECT_EQ(preview.out.find("q1.state"), std::string::npos) << preview.out;
  const auto restored = run_cli_document({"restore", u8(backup), "--package-root", package_text()});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(kelvo_test::read_file(linked / "slot" / "a.sav"), "backed up");
  std::map<std::string, std::string> states;
  for (const auto& [name, kept] : files_below(linked / "states")) states[name] = kept.bytes;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"q1.state", "a state the backup does not hold"},
                                                        {"q2.state", "a state made since"}}));

  put_file(profile, installed_profile);
  fs::remove(saves_name);
  fs::rename(own_saves, saves_name);
}

}  // namespace settings_link_test
