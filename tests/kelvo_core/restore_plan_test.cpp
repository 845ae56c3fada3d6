// The restore plan: which units are refused and why, how units join into groups, the rewrite
// of the save-state index and the check of the runtime settings, the locations a replace keeps,
// and the sorting of every file into replaced, added, unchanged or removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_plan.hpp"
#include "fixtures/zip_builder.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/links.hpp"
#include "restore_tree.hpp"
#include "support/kill_points.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace restore_plan_cases {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace rs = kelvo_core::restore;
namespace inv = kelvo_core::inventory;
namespace backup = kelvo_core::backup;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using inv::Category;
using inv::InventoryPlatform;

std::string u8(const fs::path& p) { return os::path_to_utf8(p); }

struct PlanFile {
  std::string unit;
  std::string path;
  std::string data;
};

class RestorePlanning : public ::testing::Test {
 protected:
  kelvo_test::TempDir t_;
  fs::path root = t_.path();
  fs::path package = root / "pkg";
  fs::path data = root / "data";
  inv::Inventory inventory;
  std::vector<backup::ManifestUnit> units;
  std::vector<PlanFile> files;

  void SetUp() override {
    restore_tree::write_at(package / "recipes" / "dir3o.json",
                           "{\"format\": \"ostrelin_supported_revisions_v1\", \"recipes\": [{\"id\": \"dir3o-usa\"}, {\"id\": \"dir3o-eur\"}]}");
    inventory.roots = {package, package, data, package / "state", InventoryPlatform::LinuxPortable};
    add("save_data", inv::EntryKind::Directory, "saves", Category::Saves);
    add("save_states", inv::EntryKind::Directory, "states", Category::SaveStates);
    add("config", inv::EntryKind::Directory, "config", Category::Settings);
    add("runtime_config", inv::EntryKind::File, "config/Ostrelin.json", Category::Settings);
    add("savestates_index", inv::EntryKind::File, "config/savestates.json", Category::Settings);
    add("renderer_cache", inv::EntryKind::Directory, "config/cache", Category::Generated, inv::BackupRule::Exclude);
    add("shader_cache", inv::EntryKind::Directory, "shaders", Category::Generated, inv::BackupRule::Exclude);
    add("game_logs", inv::EntryKind::Directory, "logs", Category::Logs, inv::BackupRule::Exclude);
    add("lock_files", inv::EntryKind::Directory, "locks", Category::State, inv::BackupRule::Exclude);
    add("topscreen_config", inv::EntryKind::File, "topscreen_ui.json", Category::Settings);
    add("whole_data", inv::EntryKind::Directory, "", Category::Saves);
    add("save_data_upper", inv::EntryKind::Directory, "SAVES", Category::Saves);
    add("touch_preferences", inv::EntryKind::File, "touch.json", Category::Settings);

    restore_tree::write_files(data, {{"saves/slot/a.sav", "same"},
                                     {"saves/old.sav", "old"},
                                     {"states/s1.st", "short"},
                                     {"config/cache/c.bin", "cache"},
                                     {"config/mine.json", "mine"},
                                     {"config/savestates.json", "{\"Directory\": \"/here/states\"}"}});
    fs::create_directories(data / "states" / "slot 1");
    restore_tree::write_at(data / "states" / "slot 1" / "present.st", "p");
  }

  void add(const std::string& name, inv::EntryKind kind, const std::string& relative, Category category,
           inv::BackupRule rule = inv::BackupRule::Include) {
    inv::Entry entry;
    entry.logical_name = name;
    entry.path = relative.empty() ? data : restore_tree::at(data, relative);
    entry.kind = kind;
    entry.category = category;
    entry.backup = rule;
    inventory.entries.push_back(entry);
  }

  void unit(const std::string& name, backup::UnitKind kind, std::string source = {}) {
    units.push_back({name, kind, "saves", "default", true, source.empty() ? "/old/" + name : std::move(source)});
  }

  // The backup as the writer would make it: the members in a ZIP and the manifest beside them.
  backup::OpenedBackup backup_of(InventoryPlatform platform = InventoryPlatform::LinuxPortable,
                                 std::optional<std::string> recipe = "dir3o-usa", std::string game = "dir3o") {
    backup::OpenedBackup opened;
    opened.path = root / "backup.zip";
    opened.manifest.created = "2026-12-14T10:00:00Z";
    opened.manifest.engine_version = "0.1.0";
    opened.manifest.game = std::move(game);
    opened.manifest.recipe = std::move(recipe);
    opened.manifest.platform = platform;
    opened.manifest.units = units;
    for (const PlanFile& file : files)
      opened.manifest.entries.push_back(
          {file.unit, file.path, file.data.size(), kelvo_base::hashing::sha256_hex(file.data)});
    write_archive(opened);
    return opened;
  }

  // The ZIP of the backup: each file's member (stored, or deflated) and the manifest last. The
  // member named `damaged` keeps its size but not its bytes.
  void write_archive(const backup::OpenedBackup& opened, bool deflate = false, std::string_view damaged = {}) const {
    std::vector<kelvo_fixtures::zipfix::ZipMember> members;
    for (const PlanFile& file : files) {
      kelvo_fixtures::zipfix::ZipMember member;
      member.name = backup::member_name(file.unit, file.path);
      member.data = file.data;
      if (member.name == damaged) member.data[0] ^= 0x20;
      member.deflate = deflate;
      members.push_back(std::move(member));
    }
    kelvo_fixtures::zipfix::ZipMember manifest;
    manifest.name = "manifest.json";
    manifest.data = kelvo_base::legacy_json::pretty_file_bytes(opened.manifest.to_value());
    members.push_back(std::move(manifest));
    restore_tree::write_at(opened.path, kelvo_fixtures::zipfix::build_zip(members).bytes);
  }

  rs::RestorePlan plan(const backup::OpenedBackup& opened, rs::RestoreOptions options = {}) {
    auto made = rs::plan_restore(inventory, opened, options, CancelToken());
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : rs::RestorePlan{};
  }

  // An absolute path of a folder that does not exist, on every host.
  std::string missing_folder() const { return u8(root / "nowhere" / "textures"); }

  // A backup with a unit for every rule of the planner.
  void every_rule_backup() {
    unit("save_data", backup::UnitKind::Directory);
    unit("save_states", backup::UnitKind::Directory, "/old/states/");
    unit("config", backup::UnitKind::Directory);
    unit("runtime_config", backup::UnitKind::File);
    unit("shader_cache", backup::UnitKind::Directory);
    unit("game_logs", backup::UnitKind::Directory);
    unit("lock_files", backup::UnitKind::Directory);
    unit("topscreen_config", backup::UnitKind::Directory);
    unit("whole_data", backup::UnitKind::Directory);
    unit("save_data_upper", backup::UnitKind::Directory);
    unit("unknown_place", backup::UnitKind::Directory);
    unit("touch_preferences", backup::UnitKind::Json);
    files = {
        {"save_data", "slot/a.sav", "same"},
        {"save_data", "slot/b.sav", "new b"},
        {"save_states", "s1.st", "longer state"},
        {"config", "Ostrelin.json", "{\"from\": \"config\"}"},
        {"config", "savestates.json",
         "{\"Directory\": \"/old/dir\", \"LastState\": \"/old/states/slot 1/s1.st\", \"Other\": 1}"},
        {"config", "game_language.json", "{}"},
        {"config", "cache/c.bin", "cached"},
        {"runtime_config", "",
         kelvo_base::legacy_json::pretty_file_bytes(JsonValue(JsonObject{
             {"Graphics",
              JsonObject{{"TexturePacks", JsonObject{{"Azahar", JsonObject{{"LoadDirectory", missing_folder()},
                                                                           {"DumpDirectory", "relative/dump"}}}}}}}}))},
        {"touch_preferences", "", "{\"opacity\": 0.5}"},
    };
  }
};

std::map<std::string, std::string> skipped_of(const rs::RestorePlan& plan) {
  std::map<std::string, std::string> out;
  for (const auto& s : plan.skipped) out[s.unit] = s.reason;
  return out;
}

std::vector<std::string> keys_of(const rs::Group& group) {
  std::vector<std::string> out;
  for (const auto& [key, incoming] : group.incoming) out.push_back(key);
  return out;
}

using Texts = std::vector<std::string>;

TEST_F(RestorePlanning, SamePlatformRulesGroupsAndClassification) {
  every_rule_backup();
  const auto p = plan(backup_of());
  EXPECT_TRUE(p.same_platform);
  EXPECT_EQ(skipped_of(p), (std::map<std::string, std::string>{{"shader_cache", "kind_mismatch"},
                                                               {"game_logs", "kind_mismatch"},
                                                               {"lock_files", "kind_mismatch"},
                                                               {"topscreen_config", "kind_mismatch"},
                                                               {"whole_data", "unsafe_destination"},
                                                               {"save_data_upper", "duplicate_destination"},
                                                               {"unknown_place", "no_location"}}));
  ASSERT_TRUE(p.touch_preferences);
  EXPECT_EQ(p.touch_preferences->unit, "touch_preferences");
  ASSERT_EQ(p.groups.size(), 3u);

  const rs::Group& saves = p.groups[0];
  EXPECT_EQ(saves.name, "save_data");
  EXPECT_EQ(saves.mode, rs::Mode::Replace);
  EXPECT_TRUE(saves.exists);
  EXPECT_EQ(saves.unchanged, Texts{"slot/a.sav"});
  EXPECT_EQ(saves.added, Texts{"slot/b.sav"});
  EXPECT_EQ(saves.removed, Texts{"old.sav"});

  const rs::Group& states = p.groups[1];
  EXPECT_EQ(states.replaced, Texts{"s1.st"});
  EXPECT_EQ(states.removed, Texts{"slot 1/present.st"});

  // The runtime settings unit joins config and its file replaces config's copy; the renderer
  // cache inside config is kept, and the backup's copy of it is dropped with a warning.
  const rs::Group& config = p.groups[2];
  EXPECT_EQ(config.units, (Texts{"config", "runtime_config"}));
  EXPECT_EQ(keys_of(config), (Texts{"Ostrelin.json", "game_language.json", "savestates.json"}));
  EXPECT_EQ(config.incoming.at("Ostrelin.json").member()->unit, "runtime_config");
  EXPECT_EQ(config.kept.size(), 1u);
  EXPECT_TRUE(config.kept.contains("cache/c.bin"));
  EXPECT_EQ(config.removed, Texts{"mine.json"});
  EXPECT_EQ(config.replaced, (Texts{"savestates.json"}));

  // The index keeps this installation's folder and its last state moves to the same place here.
  const std::string* index = config.incoming.at("savestates.json").content();
  ASSERT_NE(index, nullptr);
  auto rewritten = kelvo_base::legacy_json::load_object(*index);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten->find("Directory"), JsonValue("/here/states"));
  EXPECT_EQ(*rewritten->find("LastState"), JsonValue(u8(data / "states" / "slot 1" / "s1.st")));
  EXPECT_EQ(*rewritten->find("Other"), JsonValue(1));

  std::vector<JsonValue> warnings(p.warnings.begin(), p.warnings.end());
  EXPECT_EQ(warnings, (std::vector<JsonValue>{
                          JsonObject{{"kind", "unavailable_reference"}, {"setting", "LoadDirectory"},
                                     {"path", missing_folder()}},
                          JsonObject{{"kind", "kept_existing"}, {"unit", "config"}, {"path", "cache/c.bin"}},
                      }));
  EXPECT_TRUE(p.kept_settings.empty());
}

TEST_F(RestorePlanning, AnotherPlatformTakesOnlyPortableUnitsAndOverlaysConfig) {
  every_rule_backup();
  units[1].source = "C:\\Users\\Me\\States\\";
  files[4].data = "{\"LastState\": \"c:\\\\users\\\\me\\\\states\\\\Slot1\\\\S1.st\"}";
  files.push_back({"config", "environments/e.json", "{}"});
  files.push_back({"config", "controls.ini", "x"});
  const auto p = plan(backup_of(InventoryPlatform::WindowsPortable));
  EXPECT_FALSE(p.same_platform);
  const auto skipped = skipped_of(p);
  EXPECT_EQ(skipped.at("game_logs"), "target_specific");
  EXPECT_EQ(skipped.at("runtime_config"), "target_specific");
  EXPECT_EQ(skipped.at("touch_preferences"), "target_specific");
  EXPECT_FALSE(p.touch_preferences);
  EXPECT_EQ(JsonValue(p.warnings.front()),
            JsonValue(JsonObject{{"kind", "other_platform"}, {"from", "windows_portable"}, {"to", "linux_portable"}}));
  ASSERT_EQ(p.groups.size(), 3u);
  const rs::Group& config = p.groups[2];
  EXPECT_EQ(config.mode, rs::Mode::Overlay);
  EXPECT_EQ(keys_of(config), (Texts{"environments/e.json", "game_language.json", "savestates.json"}));
  EXPECT_TRUE(config.removed.empty());
  EXPECT_TRUE(config.kept.empty());
  EXPECT_EQ(p.kept_settings, (Texts{"Ostrelin.json", "cache/c.bin", "controls.ini"}));
  // The folder is compared without case; the rest keeps its own.
  auto rewritten = kelvo_base::legacy_json::load_object(*config.incoming.at("savestates.json").content());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten->find("LastState"), JsonValue(u8(data / "states" / "Slot1" / "S1.st")));
}

TEST_F(RestorePlanning, SelectionForeignBackupsAndMissingReferences) {
  every_rule_backup();
  // An empty selection wants nothing, the touch preferences included.
  const auto none = plan(backup_of(), rs::RestoreOptions{std::vector<std::string>{}});
  EXPECT_TRUE(none.groups.empty());
  EXPECT_EQ(none.skipped.size(), units.size());
  for (const auto& s : none.skipped) EXPECT_EQ(s.reason, "not_selected");

  for (const auto& [game, recipe] : std::vector<std::pair<std::string, std::string>>{{"other", "dir3o-usa"},
                                                                                     {"dir3o", "dir3o-jpn"}}) {
    auto refused = rs::plan_restore(inventory, backup_of(InventoryPlatform::LinuxPortable, recipe, game), {},
                                    CancelToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This backup belongs to another game or unsupported revision");
    EXPECT_EQ(refused.error().kind, ErrorKind::IncompatibleTarget);
    EXPECT_EQ(refused.error().reason, kelvo_base::ErrorReason::OtherGame);
  }

  // A last state outside the backup's folder that does not exist here is reported and kept.
  files[4].data = "{\"LastState\": \"/elsewhere/s.st\"}";
  restore_tree::write_at(data / "active-title.json",
                         "{\"format\": \"ostrelin_active_title_v1\", \"recipe\": \"dir3o-eur\"}");
  const auto p = plan(backup_of());
  auto rewritten = kelvo_base::legacy_json::load_object(*p.groups[2].incoming.at("savestates.json").content());
  EXPECT_EQ(*rewritten->find("LastState"), JsonValue("/elsewhere/s.st"));
  std::vector<JsonValue> warnings(p.warnings.begin(), p.warnings.end());
  EXPECT_EQ(warnings.front(),
            JsonValue(JsonObject{{"kind", "different_revision"}, {"backup", "dir3o-usa"}, {"installed", "dir3o-eur"}}));
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      JsonValue(JsonObject{{"kind", "unavailable_reference"},
                                           {"setting", "LastState"},
                                           {"path", "/elsewhere/s.st"}})),
            warnings.end());
}

// Without an index location, only a file named exactly "savestates.json" is taken for one.
TEST_F(RestorePlanning, OnlyAFileNamedSavestatesJsonIsAnIndex) {
  std::erase_if(inventory.entries, [](const inv::Entry& e) { return e.logical_name == "savestates_index"; });
  unit("config", backup::UnitKind::Directory);
  const std::string bytes = "{\"Directory\": \"/old\"}";
  files = {{"config", "savestates.json", bytes},
           {"config", "oldsavestates.json", bytes},
           {"config", "sub/savestates.json", bytes},
           {"config", "savestates.json.bak", bytes}};
  const auto p = plan(backup_of());
  ASSERT_EQ(p.groups.size(), 1u);
  const auto& incoming = p.groups[0].incoming;
  EXPECT_NE(incoming.at("savestates.json").content(), nullptr);
  EXPECT_NE(incoming.at("sub/savestates.json").content(), nullptr);
  EXPECT_NE(incoming.at("oldsavestates.json").member(), nullptr);
  EXPECT_NE(incoming.at("savestates.json.bak").member(), nullptr);
}

// The whole restore through its entry: refused while an earlier one is unfinished, refused when
// nothing can be restored, and otherwise the result document with the touch preferences.
TEST_F(RestorePlanning, RestoreRefusesWhileUnfinishedAndReportsItsResult) {
  every_rule_backup();
  const auto opened = backup_of();
  const fs::path pending = data / "backups" / "restore-20261201-000000" / "journal.json";
  restore_tree::write_at(pending, R"({"state": "applying"})");
  const auto before = restore_tree::read_bytes(data / "saves" / "old.sav");
  auto refused = rs::restore(inventory, opened.path, {}, {}, CancelToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "An interrupted restore must be recovered first (" + u8(pending) + ")");
  EXPECT_EQ(refused.error().kind, ErrorKind::RecoveryRequired);
  EXPECT_EQ(refused.error().reason, kelvo_base::ErrorReason::InterruptedRestore);
  EXPECT_EQ(restore_tree::read_bytes(data / "saves" / "old.sav"), before);
  kelvo_test::remove_all(pending.parent_path());
  // A restore stopped while it wrote its first journal left its folder with only the journal's
  // temporary: the next restore removes it.
  const fs::path unjournaled = data / "backups" / "restore-20261202-000000";
  restore_tree::write_at(unjournaled / ".aB3dE9.tmp", "{\"format\"");

  auto nothing = rs::restore(inventory, opened.path, rs::RestoreOptions{std::vector<std::string>{}}, {}, CancelToken());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "Nothing in this backup can be restored here");
  EXPECT_FALSE(fs::exists(unjournaled));

  auto done = rs::restore(inventory, opened.path, {}, {}, CancelToken());
  ASSERT_TRUE(done) << done.error().message;
  const JsonObject& result = *done->as_object();
  EXPECT_EQ(*result.find("format"), JsonValue("ostrelin_restore_result_v1"));
  EXPECT_EQ(*result.find("touch_preferences"), JsonValue(JsonObject{{"opacity", 0.5}}));
  EXPECT_EQ(result.find("groups")->as_array()->size(), 3u);
  EXPECT_EQ(restore_tree::read_bytes(data / "saves" / "slot" / "b.sav"), "new b");
  EXPECT_FALSE(fs::exists(data / "saves" / "old.sav"));
  EXPECT_TRUE(fs::exists(data / "config" / "cache" / "c.bin"));
  EXPECT_EQ(restore_tree::read_bytes(data / "config" / "cache" / "c.bin"), "cache");
  EXPECT_FALSE(rs::pending_restore(data));
}

}  // namespace restore_plan_cases

namespace restore_plan_cases {

// A member whose bytes differ from its manifest entry ends the restore before anything is
// swapped, with the opening's refusal, whether the staging reads it or no group takes it: the
// installation keeps every byte and no restore is left pending.
TEST_F(RestorePlanning, ADamagedMemberEndsTheRestoreBeforeAnySwap) {
  every_rule_backup();
  files.push_back({"shader_cache", "s.bin", "shader"});
  const auto opened = backup_of();
  // The data root without the restore folders, which stay after a rolled-back restore.
  auto installation = [&] {
    auto tree = kelvo_test::kill_points::tree(data);
    std::erase_if(tree, [](const auto& item) { return item.first == "backups" || item.first.starts_with("backups/"); });
    return tree;
  };
  const auto before = installation();
  struct Case {
    const char* label;
    std::string unit, path;
  };
  const Case cases[] = {
      {"a save the staging writes", "save_data", "slot/b.sav"},
      {"the touch preferences, read after the swap", "touch_preferences", ""},
      {"a unit the plan skips", "shader_cache", "s.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string damaged = backup::member_name(c.unit, c.path);
    write_archive(opened, true, damaged);

    auto refused = rs::restore(inventory, opened.path, {}, {}, CancelToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The backup member " + damaged + " does not match its manifest");
    EXPECT_EQ(refused.error().kind, ErrorKind::ArtifactIntegrity);
    EXPECT_EQ(refused.error().reason, kelvo_base::ErrorReason::InvalidBackup);
    EXPECT_EQ(installation(), before);
    EXPECT_FALSE(rs::pending_restore(data));
  }
}

}  // namespace restore_plan_cases

namespace restore_plan_cases {

// The settings file linked into a folder of the user's: the settings folder is not the
// installation's, so the backup's config unit goes, file by file, to where this installation
// keeps each setting, and nothing else of it; a group there lists none of the user's files and
// removes nothing. A save folder a damaged profile names outside takes nothing.
TEST_F(RestorePlanning, AUsersSettingsFolderTakesOnlyTheSettingsFiles) {
  const fs::path user = root / "dotfiles";
  auto place = [&](const std::string& name, const fs::path& path, bool owned) {
    for (inv::Entry& entry : inventory.entries)
      if (entry.logical_name == name) {
        entry.path = path;
        entry.owned = owned;
        return;
      }
    ADD_FAILURE() << name;
  };
  place("config", user, false);
  place("runtime_config", user / "Ostrelin.json", true);
  place("savestates_index", user / "savestates.json", true);
  add("game_language", inv::EntryKind::File, "unused", Category::Settings);
  place("game_language", user / "game_language.json", true);
  add("environments", inv::EntryKind::Directory, "unused", Category::Settings);
  place("environments", user / "environments", true);
  add("outside_saves", inv::EntryKind::Directory, "unused", Category::Saves);
  place("outside_saves", root / "etc", false);
  restore_tree::write_files(user, {{"Ostrelin.json", "{\"mine\": 1}"},
                                   {"notes.txt", "the user's"},
                                   {"environments/own.json", "own"},
                                   {".bashrc", "alias"}});
  restore_tree::write_files(root / "etc", {{"passwd", "root"}});

  unit("config", backup::UnitKind::Directory);
  unit("outside_saves", backup::UnitKind::Directory);
  files = {{"config", "Ostrelin.json", "{\"from\": \"backup\"}"},
           {"config", "savestates.json", "{\"Directory\": \"\"}"},
           {"config", "game_language.json", "{}"},
           {"config", "environments/e.json", "{}"},
           {"config", "notes.txt", "the backup's"},
           {"config", "kelvo.json", "{}"},
           {"outside_saves", "passwd", "x"}};

  struct Row {
    InventoryPlatform from;
    std::vector<std::string> groups;  // name, destination relative to the root
    const char* outside_saves;        // why the save unit is skipped
  };
  const Row rows[] = {
      {InventoryPlatform::LinuxPortable,
       {"environments dotfiles/environments", "game_language dotfiles/game_language.json",
        "runtime_config dotfiles/Ostrelin.json", "savestates_index dotfiles/savestates.json"},
       "unsafe_destination"},
      // From another platform only the settings that carry over, as for any config folder.
      {InventoryPlatform::WindowsPortable,
       {"environments dotfiles/environments", "game_language dotfiles/game_language.json",
        "savestates_index dotfiles/savestates.json"},
       "target_specific"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(inv::code(row.from)));
    const auto p = plan(backup_of(row.from));
    EXPECT_EQ(skipped_of(p).at("outside_saves"), row.outside_saves);
    EXPECT_FALSE(skipped_of(p).contains("config"));
    std::vector<std::string> groups;
    for (const rs::Group& group : p.groups) {
      groups.push_back(group.name + " " + fs::relative(group.destination, root).generic_string());
      EXPECT_EQ(group.units, Texts{"config"});
      EXPECT_EQ(group.mode, rs::Mode::Overlay);
      EXPECT_TRUE(group.removed.empty()) << group.name;
      for (const auto& [key, file] : group.existing)
        EXPECT_TRUE(backup::is_within(file.path, user / "environments") || file.path == group.destination)
            << u8(file.path);
    }
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, row.groups);
    for (const rs::Group& group : p.groups) {
      if (group.name == "environments") {
        EXPECT_EQ(keys_of(group), Texts{"e.json"});
        EXPECT_TRUE(group.existing.contains("own.json"));
      } else {
        EXPECT_EQ(keys_of(group), Texts{""});
      }
      // The index is rewritten for this installation wherever it lands.
      if (group.name == "savestates_index") {
        EXPECT_NE(group.incoming.at("").content(), nullptr);
      }
    }
  }
}

}  // namespace restore_plan_cases

namespace restore_plan_cases {

// What lies below `root` with links as themselves ("<link> " and the text they store).
std::map<std::string, std::string> restore_plan_listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      out[name] = "<link> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "<folder>";
    } else {
      out[name] = restore_tree::read_bytes(it->path());
    }
  }
  return out;
}

// One settings document of the installation's own settings folder is a link the user made to
// a file kept in a folder of theirs; no launch profile routes anything. Restoring the backup's
// settings keeps the link, with the text it stored, and puts the backup's document into the
// file it names; every other document comes back in the settings folder, and nothing else of
// the user's folder changes. One row per document the restore writes there.
TEST(RestoreLinkedSettings, ALinkAtAnySettingsDocumentIsKeptAndTheDocumentGoesWhereItLeads) {
  const kelvo_test::TempDir scratch;
  const fs::path root = *kelvo_prepare::paths::resolve(scratch.path());
  const std::vector<std::string> documents = {"Ostrelin.json",   "topscreen_ui.json", "dir3o_controls.json",
                                              "game_language.json", "romfs_mods.json", "savestates.json",
                                              "migrations.json", "environments/e.json", "environments/sub/x.json",
                                              "environments/sub.x.json"};
  const auto old_bytes = [](const std::string& document) { return "{\"old\": \"" + document + "\"}"; };
  const auto new_bytes = [](const std::string& document) { return "{\"new\": \"" + document + "\"}"; };
  // The save-state index is rewritten for the installation it lands in.
  const auto restored_bytes = [&](const std::string& document) {
    if (document != "savestates.json") return new_bytes(document);
    return kelvo_base::legacy_json::pretty_file_bytes(JsonValue(JsonObject{{"new", document}, {"Directory", ""}}));
  };
  for (std::size_t row = 0; row < documents.size(); ++row) {
    const std::string& linked = documents[row];
    SCOPED_TRACE(linked);
    const fs::path base = root / ("row" + std::to_string(row));
    const fs::path package = base / "pkg";
    const fs::path data = base / "data";
    const fs::path config = data / "config";
    const fs::path user = base / "user";
    restore_tree::write_recipes(package);
    for (const std::string& document : documents)
      if (document != linked) restore_tree::write_at(restore_tree::at(config, document), old_bytes(document));
    restore_tree::write_files(user, {{"settings.json", old_bytes(linked)}, {"notes.txt", "the user's"}});
    const fs::path link = restore_tree::at(config, linked);
    fs::create_directories(link.parent_path());
    if (const std::string skip = kelvo_test::make_symlink(user / "settings.json", link); !skip.empty())
      GTEST_SKIP() << "links cannot be made here: " << skip;

    inv::InventoryRequest request{package, data, kelvo_core::install::InstallTarget::desktop(), std::nullopt, false};
    auto inventory = inv::inventory_of(request);
    ASSERT_TRUE(inventory) << inventory.error().message;

    std::map<std::string, std::string> backed_up;
    for (const std::string& document : documents) backed_up[document] = new_bytes(document);
    const auto opened =
        restore_tree::write_backup(base / "settings.zip", "config", "settings", backed_up, inventory->roots.platform);

    auto restored = rs::restore(*inventory, opened.path, {}, {}, CancelToken());
    ASSERT_TRUE(restored) << restored.error().message;
    // Each group has a snapshot folder of its own, named after it.
    std::set<std::string> names;
    for (const JsonValue& group : *restored->as_object()->find("groups")->as_array())
      EXPECT_TRUE(names.insert(*group.as_object()->find("name")->as_string()).second)
          << *group.as_object()->find("name")->as_string();
    const auto own = os::attributes_nofollow(link);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->is_link);
    EXPECT_EQ(restore_plan_listing(user), (std::map<std::string, std::string>{
                                              {"notes.txt", "the user's"}, {"settings.json", restored_bytes(linked)}}));
    for (const std::string& document : documents) {
      if (document == linked) continue;
      EXPECT_EQ(restore_tree::read_bytes(restore_tree::at(config, document)), restored_bytes(document)) << document;
    }
    EXPECT_FALSE(rs::pending_restore(data));
  }
}

}  // namespace restore_plan_cases
