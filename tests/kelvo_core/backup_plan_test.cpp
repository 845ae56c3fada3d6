// What a backup would hold: the game it belongs to, the units and their files, the optional and
// excluded locations, the touch preferences, and the folder walk that never leaves a unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_test_helpers.hpp"
#include "backup_tree.hpp"
#include "desktop_installation.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/backup_plan.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace backup_plan_test {

namespace fs = std::filesystem;
namespace inv = kelvo_core::inventory;
namespace backup = kelvo_core::backup;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using core_test::write;

using core_test::PlanTree;

// Names come out in the plan's own order, so a comparison with this list checks the order of units
// as well as which ones are there.
std::vector<std::string> unit_names(const backup::BackupPlan& plan) {
  std::vector<std::string> names;
  for (const auto& u : plan.units) names.push_back(u.name);
  return names;
}

// Keeps the order of the unit's file list, so the tests that compare it also pin down how the
// files are sorted.
std::vector<std::string> relatives(const backup::Unit& unit) {
  std::vector<std::string> out;
  for (const auto& f : unit.files) out.push_back(f.relative);
  return out;
}

// Each row sets up a catalog and perhaps an active title, then asks backup_target for the game and
// its revisions. Revisions are expected sorted and limited to the chosen game: the first row lists
// b before a and expects a, b.
TEST(BackupTarget, GameAndRevisionsFromTheCatalogAndTheActiveTitle) {
  struct Case {
    const char* label;
    // JSON text of the catalog's recipe array, handed to PlanTree. Some rows hold deliberately
    // malformed entries, such as a bare number or an empty id.
    std::string recipes;
    // With nullopt, set_active is not called, so the game must follow from the catalog alone.
    std::optional<std::string> active;
    std::string game;  // empty: refused with `message`
    // Expected in sorted order. Refused rows leave it empty and it is not compared for them.
    std::vector<std::string> revisions;
    std::string message;
  };
  // The two dir3o recipes stand on either side of the mm3d one and in reverse order, so a result
  // of a1, z1 shows both the filtering by game and the sorting.
  const std::string two_games = R"([{"id": "z1", "game": "dir3o"}, {"id": "m1", "game": "mm3d"}, {"id": "a1", "game": "dir3o"}])";
  // Names a recipe but no game, so mm3d can only come from the catalog entry with the id m1.
  const std::string active_m1 = R"({"format": "ostrelin_active_title_v1", "recipe": "m1"})";
  // The rows of 64 and 65 characters mark the limit on a game's length: 64 is accepted and 65
  // refused. A catalog either declares a game for every recipe or for none; with none, the game is
  // dir3o.
  const Case cases[] = {
      {"no game member, no active title", R"([{"id": "b"}, {"id": "a"}])", std::nullopt, "dir3o", {"a", "b"}, ""},
      {"one declared game", R"([{"id": "b", "game": "dir3o"}, {"id": "a", "game": "dir3o"}])", std::nullopt, "dir3o",
       {"a", "b"}, ""},
      {"two games without an active title", two_games, std::nullopt, "", {},
       "Backup recovery needs an active revision or an unambiguous single-game package"},
      {"active title without a game member", two_games, active_m1, "mm3d", {"m1"}, ""},
      {"active title naming its recipe's game", two_games,
       R"({"format": "ostrelin_active_title_v1", "recipe": "z1", "game": "dir3o"})", "dir3o", {"a1", "z1"}, ""},
      {"active title naming another game", two_games,
       R"({"format": "ostrelin_active_title_v1", "recipe": "z1", "game": "mm3d"})", "", {},
       "The active title and its recipe disagree about the game"},
      {"active title with a non-text game", two_games,
       R"({"format": "ostrelin_active_title_v1", "recipe": "z1", "game": 1})", "", {},
       "The active title and its recipe disagree about the game"},
      {"active revision not in the catalog", two_games,
       R"({"format": "ostrelin_active_title_v1", "recipe": "gone"})", "", {},
       "The active revision is absent from the package's recipes"},
      {"active title of another format", two_games, R"({"format": "other", "recipe": "m1"})", "", {},
       "The active title has no valid identity"},
      {"active title without a recipe", two_games, R"({"format": "ostrelin_active_title_v1"})", "", {},
       "The active title has no revision identity"},
      {"recipe without an id", R"([{"id": "a"}, {"id": ""}])", std::nullopt, "", {},
       "A backup recipe has no revision identity"},
      {"a recipe that is not an object", R"([{"id": "a"}, 3])", std::nullopt, "", {},
       "A backup recipe has no revision identity"},
      {"mixed declarations", R"([{"id": "a", "game": "dir3o"}, {"id": "b"}])", std::nullopt, "", {},
       "Every recipe in a title-aware catalog must declare its game"},
      {"upper-case game", R"([{"id": "a", "game": "DIR3O"}])", std::nullopt, "", {},
       "The backup recipe catalog has an invalid game or duplicate revision"},
      {"game of 65 characters", R"([{"id": "a", "game": ")" + std::string(65, 'g') + R"("}])", std::nullopt, "", {},
       "The backup recipe catalog has an invalid game or duplicate revision"},
      {"game of 64 characters", R"([{"id": "a", "game": ")" + std::string(64, 'g') + R"("}])", std::nullopt,
       std::string(64, 'g'), {"a"}, ""},
      {"duplicate revision", R"([{"id": "a"}, {"id": "a"}])", std::nullopt, "", {},
       "The backup recipe catalog has an invalid game or duplicate revision"},
  };
  // The ASSERT macros return from the whole test, so a row that fails one of them keeps the later
  // rows from running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PlanTree tree(c.recipes);
    if (c.active) tree.set_active(*c.active);
    // Asked directly first, so a refusal can be examined on its own before the same tree is
    // planned as a whole.
    const auto target = backup::backup_target(tree.inventory);
    if (c.game.empty()) {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error().message, c.message);
      // Kind and reason are the same for every refused row, so the message is what tells the
      // refusals apart.
      EXPECT_EQ(target.error().kind, ErrorKind::IncompatibleTarget);
      EXPECT_EQ(target.error().reason, kelvo_base::ErrorReason::OtherGame);
      // The target names no operation in its error, unlike the refusal of a folder that holds the
      // installation, which carries Backup.
      EXPECT_FALSE(target.error().operation.has_value());
      // The plan returns the target's refusal unchanged.
      const auto plan = tree.plan();
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message, c.message);
    } else {
      ASSERT_TRUE(target.has_value()) << target.error().message;
      EXPECT_EQ(target->game, c.game);
      EXPECT_EQ(target->revisions, c.revisions);
    }
  }
}

// The tree of most plan tests: saves and settings included, a settings file inside the settings
// folder, an excluded cache inside it, optional mods and downloads, and the state folder.
struct StandardTree : PlanTree {
  // The order of these calls matters: the plan lists its units in the order the entries were
  // added, and the tests below index units by position. Entries beneath config are added after
  // config itself.
  StandardTree() {
    const fs::path data = inventory.roots.data;
    folder("save_data", std::nullopt, data / "savedata", inv::BackupRule::Include, inv::Category::Saves);
    // The text lengths are used later as file sizes: this one is 8 bytes, and the four saves
    // together make 8 + 2 + 1 + 1 = 12.
    write(data / "savedata" / "slot1" / "main.sav", "slot one");
    write(data / "savedata" / "B.sav", "bb");
    write(data / "savedata" / "a.sav", "a");
    // Stands beside a.sav to test the sort. The full relative paths are compared, and the dot
    // (0x2E) comes before the slash (0x2F), so a.sav precedes a/z.sav.
    write(data / "savedata" / "a" / "z.sav", "z");
    folder("config", std::nullopt, data / "config", inv::BackupRule::Include, inv::Category::Settings);
    write(data / "config" / "Ostrelin.json", "{}");
    // An entry for a file that the config folder already holds. It must not become a second unit,
    // or its 2 bytes would be counted twice.
    add("runtime_config", "config", data / "config" / "Ostrelin.json", inv::EntryKind::File, inv::BackupRule::Include,
        inv::Category::Settings);
    // An excluded folder inside an included one is cut out of that folder's walk and is not listed
    // under excluded either. Its file must therefore add nothing to the totals.
    folder("shader_cache", "config", data / "config" / "cache", inv::BackupRule::Exclude, inv::Category::Generated);
    write(data / "config" / "cache" / "shaders.bin", "generated");
    // A left-out entry that is not present is still kept out of the walk.
    add("crash_dumps", "config", data / "config" / "dumps", inv::EntryKind::Directory, inv::BackupRule::Exclude,
        inv::Category::Logs, false);
    folder("mods", std::nullopt, data / "mods", inv::BackupRule::Optional, inv::Category::Enhancements);
    write(data / "mods" / "romfs" / "overlay.z3ed", "overlay");
    folder("downloads", std::nullopt, data / "downloads", inv::BackupRule::Optional, inv::Category::Enhancements);
    // Optional but not present, so it should appear in neither the optional nor the excluded list.
    add("missing_optional", std::nullopt, data / "nowhere", inv::EntryKind::Directory, inv::BackupRule::Optional,
        inv::Category::Textures, false);
    // Its rule says Include, yet the expected plan lists it only under excluded: the State
    // category outweighs the rule. Its path also lies outside the data folder.
    folder("backups", std::nullopt, dir / "state-elsewhere", inv::BackupRule::Include, inv::Category::State);
    // Not present on disk and located inside config, but still a unit of its own when the plan is
    // given touch preferences. No file is written for it here.
    add("touch_preferences", "config", data / "config" / "touch.json", inv::EntryKind::File, inv::BackupRule::Include,
        inv::Category::Settings, false);
  }
};

TEST(BackupPlan, UnitsOptionalAndExcludedEntries) {
  StandardTree tree;
  // Only mods is chosen; downloads stays unchosen so that both states of an optional entry appear
  // in one plan. The touch preferences argument is left at its default, which counts as given.
  const auto plan = tree.plan({"mods"});
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->game, "dir3o");
  EXPECT_EQ(unit_names(*plan), (std::vector<std::string>{"save_data", "config", "mods", "touch_preferences"}));
  // Sorted by UTF-8 bytes: upper case first, and a prefix before what extends it.
  EXPECT_EQ(relatives(plan->units[0]), (std::vector<std::string>{"B.sav", "a.sav", "a/z.sav", "slot1/main.sav"}));
  // Index 3 is slot1/main.sav because it sorts last of the four. The path is the full one, while
  // relative is counted from the unit's folder.
  EXPECT_EQ(plan->units[0].files[3].path, tree.inventory.roots.data / "savedata" / "slot1" / "main.sav");
  EXPECT_EQ(plan->units[0].files[3].size, 8u);
  EXPECT_EQ(plan->units[0].kind, backup::UnitKind::Directory);
  // The settings file is held by its folder; the excluded cache is left out of the walk.
  EXPECT_EQ(relatives(plan->units[1]), (std::vector<std::string>{"Ostrelin.json"}));
  EXPECT_EQ(relatives(plan->units[2]), (std::vector<std::string>{"romfs/overlay.z3ed"}));
  // A Json unit has no file to copy, so its file list is empty and it adds 0 files and 0 bytes to
  // the totals.
  EXPECT_EQ(plan->units[3].kind, backup::UnitKind::Json);
  EXPECT_TRUE(plan->units[3].files.empty());
  EXPECT_FALSE(plan->needs_touch_preferences);

  const auto doc = plan->to_value();
  // Refers into doc, which must stay alive for as long as o is used.
  const JsonObject& o = *doc.as_object();
  const auto text = [](const fs::path& p) { return JsonValue(inv::lossy_text(p)); };
  const fs::path data = tree.inventory.roots.data;
  JsonObject expected;
  expected.append_new("format", "ostrelin_backup_plan_v1");
  expected.append_new("game", "dir3o");
  expected.append_new("platform", "linux_portable");
  // In order: main.sav, B.sav, a.sav, a/z.sav, Ostrelin.json and overlay.z3ed, 21 bytes in all.
  // The shader cache and the unchosen downloads are not part of it.
  expected.append_new("bytes", 8u + 2u + 1u + 1u + 2u + 7u);
  // Four saves, one settings file and one mod file; the touch preferences unit adds none.
  expected.append_new("files", 6u);
  // Origin and managed are fixed because they are expected to be the same for all four units; the
  // file and byte counts are the per-unit shares of the totals above.
  const auto unit = [&](const char* name, const char* category, const char* kind, const fs::path& path,
                        std::uint64_t files, std::uint64_t bytes) {
    JsonObject u;
    u.append_new("name", name);
    u.append_new("category", category);
    u.append_new("kind", kind);
    u.append_new("path", text(path));
    u.append_new("origin", "default");
    u.append_new("managed", true);
    u.append_new("files", files);
    u.append_new("bytes", bytes);
    return JsonValue(std::move(u));
  };
  expected.append_new("units", kelvo_base::JsonArray{
                                   unit("save_data", "saves", "directory", data / "savedata", 4, 12),
                                   unit("config", "settings", "directory", data / "config", 1, 2),
                                   unit("mods", "enhancements", "directory", data / "mods", 1, 7),
                                   unit("touch_preferences", "settings", "json", data / "config" / "touch.json", 0, 0),
                               });
  // The chosen member is written only when a value is passed, since excluded items do not carry
  // it. The 7 bytes are expected even for downloads and backups, where this tree writes no file,
  // so this figure is not a sum of walked files as a unit's is.
  const auto item = [&](const char* name, const char* category, const fs::path& path, std::optional<bool> chosen) {
    JsonObject i;
    i.append_new("name", name);
    i.append_new("category", category);
    i.append_new("path", text(path));
    i.append_new("bytes", 7u);
    if (chosen) i.append_new("chosen", *chosen);
    return JsonValue(std::move(i));
  };
  expected.append_new("optional", kelvo_base::JsonArray{item("mods", "enhancements", data / "mods", true),
                                                        item("downloads", "enhancements", data / "downloads", false)});
  // Not chosen: listed as optional and as excluded; the state folder only as excluded.
  expected.append_new("excluded",
                      kelvo_base::JsonArray{item("downloads", "enhancements", data / "downloads", std::nullopt),
                                            item("backups", "state", tree.dir / "state-elsewhere", std::nullopt)});
  expected.append_new("needs_touch_preferences", false);
  EXPECT_EQ(doc, JsonValue(expected));
  // The command line prints the members in this order.
  std::vector<std::string> keys;
  // Collects the keys as the object iterates them, so a member that has moved fails here by its
  // position.
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "game", "platform", "bytes", "files", "units", "optional",
                                            "excluded", "needs_touch_preferences"}));
}

// Missing touch preferences are not an error: the plan succeeds, raises the flag and leaves the
// touch_preferences unit out, although the inventory has an entry for it.
TEST(BackupPlan, TouchPreferencesAreAskedForWhenNotGiven) {
  StandardTree tree;
  const auto plan = tree.plan({}, std::nullopt);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_TRUE(plan->needs_touch_preferences);
  // With nothing chosen, mods drops out as well, which leaves only the two included folders.
  EXPECT_EQ(unit_names(*plan), (std::vector<std::string>{"save_data", "config"}));
}

TEST(BackupPlan, ChosenOptionalInsideAnIncludedFolderStaysInIt) {
  PlanTree tree;
  const fs::path data = tree.inventory.roots.data;
  tree.folder("config", std::nullopt, data / "config", inv::BackupRule::Include, inv::Category::Settings);
  tree.folder("environments", "config", data / "config" / "env", inv::BackupRule::Optional, inv::Category::Settings);
  write(data / "config" / "env" / "e.json", "{}");
  write(data / "config" / "c.json", "{}");
  // Unchosen, the env folder is cut out of config's walk. Chosen, it simply stays in the walk. In
  // neither case does it become a unit, so no file can be held twice.
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen);
    const auto plan = tree.plan(chosen ? std::vector<std::string>{"environments"} : std::vector<std::string>{});
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(unit_names(*plan), std::vector<std::string>{"config"});
    EXPECT_EQ(relatives(plan->units[0]),
              chosen ? (std::vector<std::string>{"c.json", "env/e.json"}) : std::vector<std::string>{"c.json"});
    // Covered or left out of the walk, the entry is listed nowhere else.
    EXPECT_EQ(plan->optional.size(), 0u);
  }
}

// A directory and a single file differ when they are gone from disk: the missing folder gives an
// empty unit, while the missing file makes the whole plan fail.
TEST(BackupPlan, FileUnitsAndVanishedPaths) {
  PlanTree tree;
  const fs::path data = tree.inventory.roots.data;
  write(data / "imgui.ini", "12345");
  tree.add("imgui_layout", std::nullopt, data / "imgui.ini", inv::EntryKind::File, inv::BackupRule::Include,
           inv::Category::Settings);
  // Reported present, gone by the time the plan walks it: an empty unit.
  tree.add("save_data", std::nullopt, data / "savedata", inv::EntryKind::Directory, inv::BackupRule::Include,
           inv::Category::Saves);
  auto plan = tree.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  ASSERT_EQ(plan->units.size(), 2u);
  EXPECT_EQ(plan->units[0].kind, backup::UnitKind::File);
  ASSERT_EQ(plan->units[0].files.size(), 1u);
  // The unit's path is the file itself, so nothing is left to name relative to it.
  EXPECT_EQ(plan->units[0].files[0].relative, "");
  EXPECT_EQ(plan->units[0].files[0].size, 5u);
  EXPECT_TRUE(plan->units[1].files.empty());

  // The inventory still reports the file, so the second plan meets an entry whose path no longer
  // exists.
  fs::remove(data / "imgui.ini");
  plan = tree.plan();
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().message.starts_with("Cannot inspect")) << plan.error().message;
}

TEST(BackupPlan, AFolderHoldingTheInstallationIsRefused) {
  PlanTree tree;
  // The data root chosen inside the save folder.
  tree.inventory.roots.data = tree.dir / "saves" / "data";
  tree.folder("save_data", std::nullopt, tree.dir / "saves", inv::BackupRule::Include, inv::Category::Saves);
  const auto plan = tree.plan();
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message,
            inv::lossy_text(tree.dir / "saves") + " holds the installation itself and cannot be backed up as one folder");
  // Reported as a settings problem, because the cause is where the folders were placed and not a
  // failure to read them.
  EXPECT_EQ(plan.error().kind, ErrorKind::InvalidSettings);
  EXPECT_EQ(plan.error().subject, kelvo_base::Subject::Settings);
  EXPECT_EQ(plan.error().operation, kelvo_base::ErrorOperation::Backup);
}

TEST(BackupPlanFiles, LinksAndSpecialFilesArePassedOver) {
  kelvo_test::TempDir dir;
  const fs::path root = dir / "saves";
  write(root / "kept.sav", "kept");
  // Reachable from the save folder only through the two links, so a walk that followed either one
  // would return more than the one expected file.
  write(dir / "outside" / "secret.txt", "not ours");
  // The helper returns an empty string on success and otherwise a text saying why no link could be
  // made.
  const std::string file_link = kelvo_test::make_symlink(dir / "outside" / "secret.txt", root / "link.sav");
  const std::string folder_link = kelvo_test::make_symlink(dir / "outside", root / "linked");
  if (!file_link.empty() || !folder_link.empty()) GTEST_SKIP() << "no symbolic links here: " << file_link;
  // A FIFO would stop a reader waiting for a writer that never comes.
  const std::string fifo = kelvo_test::make_fifo(root / "pipe");
  const auto files = backup::list_files(root, {});
  ASSERT_TRUE(files.has_value()) << files.error().message;
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].relative, "kept.sav");
  if (!fifo.empty()) std::cout << "FIFO case not run: " << fifo << "\n";

  // A unit folder that is itself a link is walked through the link.
  const fs::path linked_root = dir / "linked-saves";
  ASSERT_EQ(kelvo_test::make_symlink(root, linked_root), "");
  const auto through = backup::list_files(linked_root, {});
  ASSERT_TRUE(through.has_value()) << through.error().message;
  ASSERT_EQ(through->size(), 1u);
  // The path keeps the spelling of the link that was passed in and is not resolved to the real
  // folder.
  EXPECT_EQ((*through)[0].path, linked_root / "kept.sav");
}

TEST(BackupPlanFiles, SkipListAndMissingRoot) {
  kelvo_test::TempDir dir;
  const fs::path root = dir / "r";
  write(root / "keep" / "a", "1");
  write(root / "Skip" / "b", "2");
  write(root / "c", "3");
  // Compared without regard to case; everything below a skipped folder goes with it.
  const std::vector<fs::path> skip{dir / "r" / "skip", dir / "r" / "c"};
  const auto files = backup::list_files(root, skip);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].relative, "keep/a");
  // A root that does not exist is an empty list and not an error, which is why a vanished save
  // folder yields an empty unit in a plan.
  const auto missing = backup::list_files(dir / "absent", {});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(BackupPlanFiles, ANameThatIsNotUnicodeStopsThePlan) {
  if (kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows)
    GTEST_SKIP() << "the test makes a name of bytes that are not UTF-8, a POSIX file system's form";
  kelvo_test::TempDir dir;
  // The byte 0xff cannot occur in valid UTF-8, so this name has no Unicode form that a plan could
  // record.
  const fs::path bad = dir / "r" / fs::path(std::string("bad\xff"));
  write(bad, "x");
  const auto files = backup::list_files(dir / "r", {});
  // One such name fails the whole listing. Passing over the file instead would leave it out of the
  // backup without a word.
  ASSERT_FALSE(files.has_value());
  EXPECT_TRUE(files.error().message.starts_with("Cannot back up a file whose name is not Unicode: "))
      << files.error().message;
  EXPECT_EQ(files.error().kind, ErrorKind::InvalidInput);
}

// Runs the plan on an inventory gathered by inventory_of from a desktop installation, where the
// other plan tests add their entries by hand.
TEST(BackupPlan, AnInstalledDesktopTree) {
  core_test::DesktopInstallation inst;
  write(inst.data / "savedata" / "slot.sav", "save bytes");
  kelvo_core::inventory::InventoryRequest request;
  request.package_root = inst.package.root;
  request.data_root = inst.data;
  request.sizes = false;
  const auto inventory = kelvo_core::inventory::inventory_of(request);
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  const std::vector<std::string> none;
  const auto plan = backup::backup_plan(*inventory, none, std::nullopt);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->game, "dir3o");
  const auto names = unit_names(*plan);
  ASSERT_NE(std::find(names.begin(), names.end(), "config"), names.end());
  // Finds the unit by the file it holds and not by its name, so the check does not depend on what
  // the inventory calls the save folder.
  const auto saves = std::find_if(plan->units.begin(), plan->units.end(), [&](const backup::Unit& u) {
    return std::any_of(u.files.begin(), u.files.end(), [](const backup::FileItem& f) { return f.relative == "slot.sav"; });
  });
  // Must be an ASSERT, since the next line dereferences the iterator.
  ASSERT_NE(saves, plan->units.end());
  EXPECT_EQ(saves->category, inv::Category::Saves);
  // The prepared title and the state files are never part of a unit.
  for (const auto& unit : plan->units)
    for (const auto& file : unit.files)
      EXPECT_FALSE(backup::is_within(file.path, inst.data / "titles")) << inv::lossy_text(file.path);
}

}  // namespace backup_plan_test

namespace backup_plan_test {

// A folder that is not the installation's (the user's folder around a linked settings file, a
// place a damaged profile names) is never walked: it is listed as left out, and the settings
// files inside it that are the installation's become units of their own.
TEST(BackupPlan, AFolderThatIsNotTheInstallationsIsNeverWalked) {
  PlanTree tree;
  const fs::path user = tree.dir / "dotfiles";
  const fs::path system = tree.dir / "etc";
  // The folder helper hands back a reference to the entry, so the flag can be changed after it is
  // added. The two entries inside this folder keep their default, which counts them as the
  // installation's.
  tree.folder("config", std::nullopt, user, inv::BackupRule::Include, inv::Category::Settings).owned = false;
  tree.add("runtime_config", "config", user / "Ostrelin.json", inv::EntryKind::File, inv::BackupRule::Include,
           inv::Category::Settings);
  tree.folder("environments", "config", user / "environments", inv::BackupRule::Include, inv::Category::Settings);
  tree.folder("save_data", std::nullopt, system, inv::BackupRule::Include, inv::Category::Saves).owned = false;
  write(user / "Ostrelin.json", "{}");
  // This file and passwd belong to no entry of their own; they would turn up in a unit only if one
  // of the two foreign folders were walked.
  write(user / "notes.txt", "the user's");
  write(user / "environments" / "e.json", "{}");
  write(system / "passwd", "root");
  const auto plan = tree.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // In StandardTree the same runtime_config entry is absorbed by its config folder. Here that
  // folder is not walked, so the file and the environments folder each stand alone, in the order
  // they were added.
  EXPECT_EQ(unit_names(*plan), (std::vector<std::string>{"runtime_config", "environments"}));
  // The path is relative to environments, now a unit in its own right, and so has no environments/
  // prefix.
  EXPECT_EQ(relatives(plan->units[1]), std::vector<std::string>{"e.json"});
  std::vector<std::string> excluded;
  for (const auto& item : plan->excluded) excluded.push_back(item.name);
  // Both folders carry the Include rule, so it is the owned flag alone that moves them to the
  // excluded list.
  EXPECT_EQ(excluded, (std::vector<std::string>{"config", "save_data"}));
}

}  // namespace backup_plan_test
