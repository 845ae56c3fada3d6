// The data actions over small installation trees described by hand-made inventories: what a
// deletion takes and keeps, the removal of the prepared game with its record written first,
// clearing the renderer cache without following links, and the uninstall guidance.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/data_actions.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace data_actions_test {

namespace fs = std::filesystem;
namespace inv = kelvo_core::inventory;
namespace da = kelvo_core::data_actions;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Members in their insertion order, as the documents are built.
std::string text_of(const JsonObject& doc) {
  return kelvo_base::legacy_json::dumps(JsonValue(doc), {.sort_keys = false, .ensure_ascii = false});
}
// A path as the documents write it, inside a JSON text.
std::string quoted_path(const fs::path& p) { return kelvo_base::legacy_json::dumps(JsonValue(inv::lossy_text(p)), {}); }

inv::InventoryPlatform host_platform() {
  return kelvo_core::layout::current_host() == kelvo_core::layout::HostPlatform::Windows
             ? inv::InventoryPlatform::WindowsPortable
             : inv::InventoryPlatform::LinuxPortable;
}

// One entry of a made-up inventory. The defaults describe a managed, generated folder at its
// default place, the sort that a deletion takes, so a spec spells out just what differs. Specs are
// filled by position: a field added in the middle would move the values of the existing lists to
// the wrong members.
struct EntrySpec {
  std::string name;
  fs::path path;
  inv::Category category = inv::Category::Generated;
  inv::EntryOrigin origin = inv::EntryOrigin::Default;
  // inventory() copies this flag and does not work it out from the path, so a spec for a path
  // outside the package has to say false itself.
  bool managed = true;
  std::optional<std::string> parent = std::nullopt;
  inv::EntryKind kind = inv::EntryKind::Directory;
};

// A desktop installation whose package and activation root is the test folder "pkg" and whose
// data root is "pkg/data". Entries are present when their path exists; their sizes are fixed
// so that documents can be compared.
struct SmallInstallation {
  kelvo_test::TempDir dir;
  // Every other path here is built from this resolved one, so the inventory and the expected texts
  // share one spelling even when the temp folder is reached through a link.
  fs::path root = *kelvo_prepare::paths::resolve(dir.path());
  fs::path package = root / "pkg";
  fs::path data = package / "data";
  std::vector<EntrySpec> specs;

  SmallInstallation() { fs::create_directories(data); }

  // Looks at the disk on each call, so a test that has deleted something calls it again for an
  // inventory of what is left; one taken earlier keeps the old presence and sizes.
  inv::Inventory inventory() const {
    inv::Inventory out;
    out.roots = {package, package, data, package, host_platform()};
    std::uint64_t size = 100;
    for (const EntrySpec& s : specs) {
      inv::Entry e;
      e.path = s.path;
      e.logical_name = s.name;
      e.parent = s.parent;
      e.kind = s.kind;
      std::error_code ec;
      // The error_code form gives false instead of throwing when the path cannot be examined. It
      // follows links, so a link to an existing folder counts as present, which the renderer cache
      // test relies on.
      e.present = fs::exists(s.path, ec);
      e.managed = s.managed;
      e.origin = s.origin;
      e.category = s.category;
      e.size = e.present ? size : 0;
      e.files = e.present ? 2 : 0;
      // Grows for absent entries as well, so a size depends on the position alone: when the first
      // spec is absent, the second still has 200 and the third 300.
      size += 100;
      out.entries.push_back(std::move(e));
    }
    return out;
  }

  void file(const fs::path& p, const std::string& text = "x") const {
    fs::create_directories(p.parent_path());
    kelvo_test::write_file(p, text);
  }
};

// Covers four outcomes of consider(): the absent entry appears nowhere, the cache becomes a
// target, and the other two go to the kept list, each with its reason. The sum is 200 because the
// cache is the second spec and kept entries add nothing to it.
TEST(DataActions, DeletionTakesTheInstallationsOwnEntriesAndKeepsChosenAndOutsideOnes) {
  SmallInstallation t;
  t.specs = {
      {"absent", t.data / "absent"},
      {"cache", t.data / "cache"},
      {"chosen", t.data / "chosen", inv::Category::Generated, inv::EntryOrigin::Explicit},
      {"elsewhere", t.root / "elsewhere", inv::Category::Generated, inv::EntryOrigin::Default, false},
  };
  for (const char* name : {"cache", "chosen"}) fs::create_directories(t.data / name);
  fs::create_directories(t.root / "elsewhere");
  const inv::Inventory inventory = t.inventory();
  da::Deletion deletion;
  for (const inv::Entry& e : inventory.entries) da::consider(deletion, e);
  EXPECT_EQ(text_of(deletion.to_value()),
            R"({"bytes":200,"targets":[{"name":"cache","path":)" + quoted_path(t.data / "cache") +
                R"(,"bytes":200,"files":2}],"kept":[{"name":"chosen","path":)" + quoted_path(t.data / "chosen") +
                R"(,"reason":"chosen_by_user"},{"name":"elsewhere","path":)" + quoted_path(t.root / "elsewhere") +
                R"(,"reason":"outside_installation"}]})");
  // With no entries at all the three members are still written, so a reader finds empty arrays
  // rather than missing ones.
  EXPECT_EQ(text_of(da::Deletion{}.to_value()), R"({"bytes":0,"targets":[],"kept":[]})");
}

// The prepared game: the active title record and the outermost generated folders; a generated
// folder inside another goes with it, and a generated folder inside a folder of another kind
// is a target of its own.
TEST(DataActions, PreparedGamePlanTakesOnlyTheOutermostGeneratedFolders) {
  SmallInstallation t;
  t.specs = {
      {"config", t.data / "config", inv::Category::Settings},
      {"config_cache", t.data / "config" / "cache", inv::Category::Generated, inv::EntryOrigin::Default, true, "config"},
      {"titles", t.data / "titles"},
      {"cache", t.data / "cache"},
      {"renderer_cache", t.data / "cache" / "renderer", inv::Category::Generated, inv::EntryOrigin::Default, true,
       "cache"},
      {"active_title", t.data / "active-title.json", inv::Category::State, inv::EntryOrigin::Default, true,
       std::nullopt, inv::EntryKind::File},
      {"backups", t.data / "backups", inv::Category::State},
  };
  for (const char* name : {"config/cache", "titles", "cache/renderer", "backups"}) fs::create_directories(t.data / name);
  t.file(t.data / "active-title.json");
  std::vector<std::string> names;
  for (const da::Target& target : da::prepared_game_plan(t.inventory()).targets) names.push_back(target.name);
  // config_cache is taken because its parent is a settings folder, which the plan leaves;
  // renderer_cache is not named because its parent, cache, is already a target. active_title and
  // backups are both of the State category, yet just the first is taken, so the category alone
  // does not decide.
  EXPECT_EQ(names, (std::vector<std::string>{"config_cache", "titles", "cache", "active_title"}));
}

// Observes the tree at the removal's points: whether the record and the prepared title exist.
struct RemovalWatch {
  // Static because the hook is a function with no object to hold state. The values outlive a test,
  // so a test sets the folder and empties the list before it installs the hook.
  static inline fs::path data;
  static inline std::vector<std::string> seen;
  static void hook(std::string_view point) {
    if (!point.starts_with("remove_prepared_game.")) return;  // the atomic write's own points
    std::error_code ec;
    seen.push_back(std::string(point) + " record=" + (fs::exists(data / "prepared-game-removed.json", ec) ? "1" : "0") +
                   " active=" + (fs::exists(data / "active-title.json", ec) ? "1" : "0") +
                   " titles=" + (fs::exists(data / "titles", ec) ? "1" : "0"));
  }
};

// Installs the hook for one scope. The destructor takes it out even when a failed ASSERT returns
// from the test early; otherwise it would stay set for later tests in the process. It sets nullptr
// and not an earlier hook, so guards must not be nested.
struct HookGuard {
  explicit HookGuard(kelvo_base::kill_point::Hook hook) { kelvo_base::kill_point::set_hook(hook); }
  ~HookGuard() { kelvo_base::kill_point::set_hook(nullptr); }
};

// Runs the removal twice: first over a full tree, to see the order of its steps, then over what
// that left, to see that a repeated call succeeds with nothing to delete.
TEST(DataActions, RemovingThePreparedGameWritesItsRecordBeforeDeletingAnything) {
  SmallInstallation t;
  t.specs = {
      {"sources", t.data / "sources"},
      {"titles", t.data / "titles"},
      {"shader_seeds", t.data / "shader-seeds", inv::Category::Generated, inv::EntryOrigin::Explicit},
      {"active_title", t.data / "active-title.json", inv::Category::State, inv::EntryOrigin::Default, true,
       std::nullopt, inv::EntryKind::File},
  };
  t.file(t.data / "sources" / "k1" / "code.bin");
  t.file(t.data / "titles" / "demo-eur" / "k1" / "content.json");
  t.file(t.data / "shader-seeds" / "seed.bin");
  // The recipe in the result comes from this file, which the removal itself deletes, so it has to
  // be read before that step.
  t.file(t.data / "active-title.json", R"({"format": "ostrelin_active_title_v1", "recipe": "demo-eur"})");

  RemovalWatch::data = t.data;
  RemovalWatch::seen.clear();
  JsonObject removed;
  {
    HookGuard guard(&RemovalWatch::hook);
    auto result = da::remove_prepared_game(t.inventory());
    ASSERT_TRUE(result.has_value()) << result.error().message;
    removed = *result;
  }
  // The record is on disk while everything else still stands, and the title file goes before the
  // titles folder. A removal stopped at the second point therefore leaves no active title that
  // names a half-deleted folder.
  EXPECT_EQ(RemovalWatch::seen, (std::vector<std::string>{
                                    "remove_prepared_game.recorded record=1 active=1 titles=1",
                                    "remove_prepared_game.title_record_removed record=1 active=0 titles=1",
                                }));
  // The sum of 700 is sources 100, titles 200 and active_title 400; shader_seeds, with 300, is
  // kept because its origin is Explicit.
  EXPECT_EQ(text_of(removed),
            R"({"removed":{"bytes":700,"targets":[{"name":"sources","path":)" + quoted_path(t.data / "sources") +
                R"(,"bytes":100,"files":2},{"name":"titles","path":)" + quoted_path(t.data / "titles") +
                R"(,"bytes":200,"files":2},{"name":"active_title","path":)" +
                quoted_path(t.data / "active-title.json") +
                R"(,"bytes":400,"files":2}],"kept":[{"name":"shader_seeds","path":)" +
                quoted_path(t.data / "shader-seeds") + R"(,"reason":"chosen_by_user"}]},"recipe":"demo-eur"})");
  for (const char* gone : {"sources", "titles", "active-title.json"}) EXPECT_FALSE(fs::exists(t.data / gone)) << gone;
  EXPECT_TRUE(fs::exists(t.data / "shader-seeds" / "seed.bin"));

  auto record = kelvo_base::legacy_json::load_object(kelvo_test::read_file(t.data / "prepared-game-removed.json"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record->find("format")->as_string(), "ostrelin_prepared_game_removed_v1");
  EXPECT_EQ(record->find("bytes")->as_u64(), 700u);
  const std::string stamp = *record->find("removed")->as_string();
  // Twenty characters ending in Z fit a UTC time to the second, in the form YYYY-MM-DDTHH:MM:SSZ.
  // The value changes with each run, so only its shape is checked.
  EXPECT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(da::removed_recipe(t.data), "demo-eur");

  // Run again over what is left: no active title, so no new record and no recipe.
  RemovalWatch::seen.clear();
  {
    HookGuard guard(&RemovalWatch::hook);
    auto again = da::remove_prepared_game(t.inventory());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(text_of(*again), R"({"removed":{"bytes":0,"targets":[],"kept":[{"name":"shader_seeds","path":)" +
                                   quoted_path(t.data / "shader-seeds") +
                                   R"(,"reason":"chosen_by_user"}]},"recipe":null})");
  }
  // The "recorded" point is missing because this run wrote no record; record=1 is the file of the
  // first run, left in place. The other point is reached even though there was no title file to
  // delete.
  EXPECT_EQ(RemovalWatch::seen,
            (std::vector<std::string>{"remove_prepared_game.title_record_removed record=1 active=0 titles=0"}));
}

// A link inside the cache, and a cache that is itself a link, are removed as links: what they
// lead to outside stays.
TEST(DataActions, ClearingTheRendererCacheNeverFollowsLinks) {
  SmallInstallation t;
  const fs::path outside = t.root / "outside";
  t.file(outside / "keep.bin");
  t.file(t.data / "cache" / "renderer" / "pipeline.bin");
  std::string why = kelvo_test::make_symlink(outside, t.data / "cache" / "renderer" / "into-outside");
  if (!why.empty()) GTEST_SKIP() << why;
  t.specs = {{"renderer_cache", t.data / "cache" / "renderer"}};
  auto cleared = da::clear_renderer_cache(t.inventory());
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_EQ(text_of(*cleared), R"({"cleared":{"bytes":100,"targets":[{"name":"renderer_cache","path":)" +
                                   quoted_path(t.data / "cache" / "renderer") + R"(,"bytes":100,"files":2}],"kept":[]}})");
  EXPECT_FALSE(fs::exists(t.data / "cache" / "renderer"));
  EXPECT_TRUE(fs::exists(outside / "keep.bin"));

  // The cache folder itself a link to a folder elsewhere.
  ASSERT_EQ(kelvo_test::make_symlink(outside, t.data / "cache" / "renderer"), "");
  // The new inventory counts the entry as present, since the link leads to an existing folder, so
  // the action really has a link to delete.
  auto again = da::clear_renderer_cache(t.inventory());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  std::error_code ec;
  // symlink_status examines the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.data / "cache" / "renderer", ec)));
  EXPECT_TRUE(fs::exists(outside / "keep.bin"));
}

// In each case the disk stays as it was and the sum is zero; the cases differ in whether a kept
// entry is reported. A cache that is missing or not in the inventory is no error: the action
// succeeds and lists nothing.
TEST(DataActions, ClearingTheRendererCacheKeepsChosenAndOutsideCaches) {
  struct Case {
    std::string label;
    bool listed;
    inv::EntryOrigin origin;
    bool managed;
    bool exists;
    std::string kept;  // the "kept" array, "" for none
  };
  const std::vector<Case> cases = {
      {"explicit", true, inv::EntryOrigin::Explicit, true, true, "chosen_by_user"},
      {"outside", true, inv::EntryOrigin::Default, false, true, "outside_installation"},
      {"missing", true, inv::EntryOrigin::Default, true, false, ""},
      {"not listed", false, inv::EntryOrigin::Default, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SmallInstallation t;
    // The entry's name, not this path, marks the folder as the renderer cache. In the "not listed"
    // case the folder exists and still stays, because the action goes by the inventory.
    const fs::path cache = t.data / "renderer";
    if (c.exists) t.file(cache / "pipeline.bin");
    if (c.listed) t.specs = {{"renderer_cache", cache, inv::Category::Generated, c.origin, c.managed}};
    auto cleared = da::clear_renderer_cache(t.inventory());
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
    const std::string kept =
        c.kept.empty() ? "" : R"({"name":"renderer_cache","path":)" + quoted_path(cache) + R"(,"reason":")" + c.kept + "\"}";
    EXPECT_EQ(text_of(*cleared), R"({"cleared":{"bytes":0,"targets":[],"kept":[)" + kept + "]}}");
    EXPECT_EQ(fs::exists(cache / "pipeline.bin"), c.exists);
  }
}

// A folder that holds a path the user chose (here the runtime's state file, sent into the
// renderer cache by the launch profile) is kept whole by both actions.
TEST(DataActions, AFolderHoldingAChosenPathIsKept) {
  // The chosen file lies two levels below cache, so keeping its direct parent is not enough: cache
  // must stay as well, although its own origin is Default.
  SmallInstallation t;
  const fs::path state = t.data / "cache" / "renderer" / "state.json";
  t.specs = {
      {"cache", t.data / "cache"},
      {"renderer_cache", t.data / "cache" / "renderer", inv::Category::Generated, inv::EntryOrigin::Default, true,
       "cache"},
      {"titles", t.data / "titles"},
      {"runtime_state", state, inv::Category::State, inv::EntryOrigin::Explicit, true, "renderer_cache",
       inv::EntryKind::File},
  };
  t.file(state, "{}");
  t.file(t.data / "titles" / "t.bin");
  const inv::Inventory inventory = t.inventory();

  auto cleared = da::clear_renderer_cache(inventory);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_EQ(text_of(*cleared), R"({"cleared":{"bytes":0,"targets":[],"kept":[{"name":"renderer_cache","path":)" +
                                   quoted_path(t.data / "cache" / "renderer") + R"(,"reason":"chosen_by_user"}]}})");
  const da::Deletion plan = da::prepared_game_plan(inventory);
  ASSERT_EQ(plan.targets.size(), 1u);
  EXPECT_EQ(plan.targets.front().name, "titles");
  // Only cache is listed. renderer_cache is covered by its parent when that is kept, just as it
  // would be when that is deleted.
  ASSERT_EQ(plan.kept.size(), 1u);
  EXPECT_EQ(plan.kept.front().name, "cache");
  auto removed = da::remove_prepared_game(inventory);
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_TRUE(fs::exists(state));
  EXPECT_FALSE(fs::exists(t.data / "titles"));
}

// Both actions refuse at once, deleting nothing, while another holder has quiesced the
// installation.
TEST(DataActions, ABusyInstallationRefusesBothActions) {
  SmallInstallation t;
  t.specs = {{"renderer_cache", t.data / "cache"},
             {"active_title", t.data / "active-title.json", inv::Category::State, inv::EntryOrigin::Default, true,
              std::nullopt, inv::EntryKind::File}};
  t.file(t.data / "cache" / "a.bin");
  t.file(t.data / "active-title.json", R"({"recipe": "demo-eur"})");
  const inv::Inventory inventory = t.inventory();
  // The hold is taken in this same process and on the package folder, which is also the activation
  // root of this tree. It stays in a variable so that it is still there while both actions run.
  auto held = kelvo_core::session::quiesce(t.package, kelvo_base::ErrorOperation::Backup);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  for (auto action : {&da::clear_renderer_cache, &da::remove_prepared_game}) {
    auto refused = action(inventory);
    ASSERT_FALSE(refused.has_value());
    // The error names the action's own operation, Cleanup, and not the Backup for which the
    // installation is held.
    EXPECT_EQ(refused.error().operation, kelvo_base::ErrorOperation::Cleanup) << refused.error().message;
  }
  EXPECT_TRUE(fs::exists(t.data / "cache" / "a.bin"));
  EXPECT_TRUE(fs::exists(t.data / "active-title.json"));
  // There is no record either, so the refusal comes before the removal's first write.
  EXPECT_FALSE(fs::exists(t.data / "prepared-game-removed.json"));
}

// Of the three outside entries just save_data is named: absent_outside does not exist, and
// renderer_cache is generated. Of the inside ones just downloads is to be kept: mods does not
// exist, and config is a settings folder.
TEST(DataActions, UninstallHelpNamesTheRootsTheOutsideEntriesAndWhatToKeep) {
  SmallInstallation t;
  t.specs = {
      {"save_data", t.root / "saves", inv::Category::Saves, inv::EntryOrigin::Explicit, false},
      {"renderer_cache", t.root / "rcache", inv::Category::Generated, inv::EntryOrigin::Explicit, false},
      {"absent_outside", t.root / "nothing", inv::Category::Settings, inv::EntryOrigin::Explicit, false},
      {"config", t.data / "config", inv::Category::Settings},
      {"mods", t.data / "mods", inv::Category::Enhancements},
      {"downloads", t.data / "downloads", inv::Category::Enhancements},
  };
  for (const fs::path& p : {t.root / "saves", t.root / "rcache", t.data / "config", t.data / "downloads"})
    fs::create_directories(p);
  inv::Inventory inventory = t.inventory();
  const std::string roots = R"({"platform":")" + std::string(inv::code(host_platform())) + R"(","package":)" +
                            quoted_path(t.package) + R"(,"activation":)" + quoted_path(t.package) + R"(,"data":)" +
                            quoted_path(t.data);
  const std::string lists = R"(,"external":[{"name":"save_data","path":)" + quoted_path(t.root / "saves") +
                            R"(}],"keep":[{"name":"downloads","path":)" + quoted_path(t.data / "downloads") + "}]";
  // The comparison is exact, so it also shows that a portable platform gets no flatpak_id member.
  EXPECT_EQ(text_of(da::uninstall_help(inventory)), roots + lists + "}");

  // Changing the platform in the finished inventory lets the Flatpak answer be tested on any host.
  inventory.roots.platform = inv::InventoryPlatform::Flatpak;
  const JsonObject flatpak = da::uninstall_help(inventory);
  ASSERT_NE(flatpak.find("flatpak_id"), nullptr);
  EXPECT_EQ(*flatpak.find("flatpak_id")->as_string(), kelvo_core::layout::kFlatpakAppId);
  EXPECT_EQ(*flatpak.find("platform")->as_string(), "flatpak");
}

}  // namespace data_actions_test
