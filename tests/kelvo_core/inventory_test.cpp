// The inventory of an installation: the request document, the path comparisons, and the
// catalogue of managed paths with its rules, on a freshly installed fixture and on small trees
// built for one rule each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core_test_helpers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "support/installable_package.hpp"
#include "support/installed_package_suite.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace inventory_test {

namespace fs = std::filesystem;
namespace inv = kelvo_core::inventory;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core::layout::HostPlatform;

// A path written as "<root>/a/b" against the test's own folder, "/" separated.
std::string shown(const fs::path& p, const fs::path& root) {
  // Both texts are brought to "/" before they are compared, so a path and a root that differ only
  // in separators still match. With a root of C:\t, the path C:\t\pkg\data comes out as
  // "<root>/pkg/data", which lets one expected text serve every host.
  std::string text = kelvo_base::os::path_to_utf8(p);
  std::string base = kelvo_base::os::path_to_utf8(root);
  for (std::string* s : {&text, &base})
    for (char& c : *s)
      if (c == '\\') c = '/';
  // A path that does not begin with the root's text comes back whole. The title id case that ends
  // at the file system's root relies on this: its expected path is plain "/" with no "<root>" in
  // front.
  if (text.starts_with(base)) return "<root>" + text.substr(base.size());
  return text;
}

// One line per entry: name, path, kind, origin, backup, category, and the flags that differ
// from an active, absent, managed entry, with the parent.
std::string described(const inv::Entry& e, const fs::path& root) {
  // The order of the words is part of every expected line: six fixed fields, then "inactive",
  // "present", "unmanaged" and "in <parent>", each written only when it applies. Size, file count
  // and ownership are left out, so two inventories that differ only in those are described alike.
  std::string line = e.logical_name + " " + shown(e.path, root) + " " + std::string(inv::code(e.kind)) + " " +
                     std::string(inv::code(e.origin)) + " " + std::string(inv::code(e.backup)) + " " +
                     std::string(inv::code(e.category));
  if (!e.active) line += " inactive";
  if (e.present) line += " present";
  if (!e.managed) line += " unmanaged";
  if (e.parent) line += " in " + *e.parent;
  return line;
}

// Keeps the inventory's own order, so comparing the result with a full list checks the sequence of
// the entries as well as their contents.
std::vector<std::string> described(const inv::Inventory& inventory, const fs::path& root) {
  std::vector<std::string> out;
  for (const inv::Entry& e : inventory.entries) out.push_back(described(e, root));
  return out;
}

using Environment = std::map<std::string, std::string>;

// The returned function owns its map and does not consult the process environment, so a test sees
// the same variables on every machine. A name missing from the map gives nullopt, while a variable
// stored as "" gives an empty string; the cases for an empty APPDATA and an empty XDG_DATA_HOME
// use that second form.
std::function<std::optional<std::string>(std::string_view)> lookup(Environment env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// An installation whose package is the activation root (the portable layout).
inv::Installation portable(const fs::path& package, HostPlatform host, Environment env = {},
                           std::optional<fs::path> data_root = std::nullopt) {
  // Only what makes the layout portable is filled in. The size setting keeps its default, under
  // which entries are measured, and a data root left as nullopt means the "data" folder below the
  // activation root. Tests that need another layout change the returned value before they resolve
  // it.
  inv::Installation i;
  i.layout = kelvo_core::layout::HostLayout{package, package, false};
  i.runtime_root = package;
  i.data_root = std::move(data_root);
  i.environment = lookup(std::move(env));
  i.host = host;
  return i;
}

// One install of the fixture package into its default data root, shared by the tests that
// look at an installed package.
class InstalledPackage : public kelvo_test::InstalledPackageSuite<InstalledPackage> {
 protected:
  // The test folder and the package both go through the same resolving step, so the one is a
  // textual prefix of the other and shown() can cut it off.
  static fs::path root() { return core_test::resolved(setup_->dir.path()); }
  static fs::path package() { return core_test::resolved(setup_->package.root); }
};

// A Windows portable installation with nothing configured: the locations the system uses by
// default, the runtime's older folders beside the package and the emulator's under APPDATA.
TEST_F(InstalledPackage, DefaultWindowsPortableInventory) {
  // APPDATA points into the test's folder, so the emulator's texture folders get predictable
  // paths. Nothing is there, which is why the two texture lines below carry no "present".
  const Environment env = {{"APPDATA", kelvo_base::os::path_to_utf8(root() / "appdata")}};
  // Nothing configured means no launch profile either: the install's is set aside meanwhile.
  const fs::path profile = package() / "data" / "Morrowgleam.launch.json";
  // With the profile gone from its usual name, the expected "launch_profile" line has no
  // "present", and no argument of the install can turn an origin into "explicit".
  const fs::path aside = package() / "profile.aside";
  fs::rename(profile, aside);
  // The installed package is shared by the tests of this suite, and others depend on the profile,
  // so it has to return on every way out, an early return by an ASSERT included. The guard is
  // created after the rename succeeded, so it has a file to move back, and it holds until the test
  // ends, which covers the second, unmeasured inventory too.
  struct PutBack {
    fs::path from, to;
    ~PutBack() { fs::rename(from, to); }
  } put_back{aside, profile};
  auto inventory = inv::resolve_inventory(portable(package(), HostPlatform::Windows, env));
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  EXPECT_EQ(inventory->roots.platform, inv::InventoryPlatform::WindowsPortable);
  EXPECT_EQ(shown(inventory->roots.package, root()), "<root>/package");
  EXPECT_EQ(shown(inventory->roots.activation, root()), "<root>/package");
  EXPECT_EQ(shown(inventory->roots.data, root()), "<root>/package/data");
  EXPECT_EQ(shown(inventory->roots.state, root()), "<root>/package/data");
  // The complete list is compared in order, so a new, dropped or moved entry shows up here. A
  // parent is named only where another entry encloses the path: "runtime_config" lies in "config",
  // and "renderer_cache" in "cache", while "config" itself has none because the data folder is a
  // root and not an entry.
  EXPECT_EQ(described(*inventory, root()),
            (std::vector<std::string>{
                "save_data <root>/package/data/savedata directory default include saves present",
                "crash_dumps <root>/package/data/savedata/crashes directory legacy exclude logs in save_data",
                "save_states <root>/package/savestates directory legacy include save_states",
                "config <root>/package/data/config directory default include settings present",
                "runtime_config <root>/package/data/config/Ostrelin.json file default include settings present in config",
                "topscreen_config <root>/package/data/config/topscreen_ui.json file default include settings present in config",
                "controls_config <root>/package/data/config/dir3o_controls.json file default include settings in config",
                "game_language <root>/package/data/config/game_language.json file default include settings present in config",
                "romfs_mods <root>/package/data/config/romfs_mods.json file default include settings in config",
                "savestates_index <root>/package/data/config/savestates.json file default include settings in config",
                "migrations <root>/package/data/config/migrations.json file default include settings in config",
                "environments <root>/package/data/config/environments directory default include settings in config",
                "launch_marker <root>/package/data/config/Ostrelin.json.launching file default exclude state in config",
                "imgui_layout <root>/package/data/imgui.ini file default include settings",
                "texture_load <root>/appdata/Azahar/load/textures/0004000000033600 directory legacy optional textures unmanaged",
                "texture_dump <root>/appdata/Azahar/dump/textures/0004000000033600 directory legacy exclude textures unmanaged",
                "mods <root>/package/data/mods directory default optional enhancements",
                "downloads <root>/package/data/downloads directory default optional enhancements",
                "sources <root>/package/data/sources directory default exclude generated present",
                "titles <root>/package/data/titles directory default exclude generated present",
                "cache <root>/package/data/cache directory default exclude generated present",
                "shader_seeds <root>/package/data/shader-seeds directory default exclude generated",
                "interior_sun <root>/package/data/interior-sun directory default exclude generated present",
                "renderer_cache <root>/package/data/cache/renderer directory default exclude generated in cache",
                "game_logs <root>/package/logs directory legacy exclude logs",
                "kelvo_logs <root>/package/data/logs directory default exclude logs",
                "launch_profile <root>/package/data/Morrowgleam.launch.json file default exclude state",
                "title_plugins <root>/package/private-plugins directory default exclude state present",
                "activation_records <root>/package/data/.kelvo-activation directory default exclude state present",
                "installation_lock <root>/package/data/.kelvo-activation.lock file default exclude state present",
                "active_title <root>/package/data/active-title.json file default exclude state present",
                "runtime_state <root>/package/data/runtime-state.json file default exclude state",
                "backups <root>/package/data/backups directory default exclude state",
            }));
  // An older folder gets an entry of its own only when a rule calls for it, and here none does. An
  // empty name matches no entry rather than the first one.
  EXPECT_EQ(inventory->entry("texture_load_legacy"), nullptr);
  EXPECT_EQ(inventory->entry(""), nullptr);
  ASSERT_NE(inventory->entry("save_data"), nullptr);
  // The lookup hands out the address of the element inside the inventory, not of a copy, so a
  // pointer from it lasts only as long as the inventory's list is left unchanged.
  EXPECT_EQ(inventory->entry("save_data"), &inventory->entries.front());

  // The parent links are what the backup's chain of enclosing entries walks.
  const auto chain = kelvo_core::backup::ancestors(std::span<const inv::Entry>(inventory->entries),
                                                   *inventory->entry("runtime_state"));
  // "runtime_state" lies directly in the data folder. That folder is no entry, so there is nothing
  // to walk up to.
  EXPECT_TRUE(chain.empty());
  const auto renderer = kelvo_core::backup::ancestors(std::span<const inv::Entry>(inventory->entries),
                                                      *inventory->entry("renderer_cache"));
  // The walk goes from "renderer_cache" to "cache" and ends there, since "cache" has no parent:
  // one ancestor, not counting the entry itself.
  ASSERT_EQ(renderer.size(), 1u);
  EXPECT_EQ(renderer.front()->logical_name, "cache");

  // Measured: a file is itself, a folder every file below it.
  const inv::Entry& active = *inventory->entry("active_title");
  // A single file has to count as exactly one file with its own length in bytes. The folder checks
  // that follow cover both ends: "titles" holds several files from the install, and "mods" does
  // not exist and counts 0 without an error.
  EXPECT_EQ(active.files, 1u);
  EXPECT_EQ(active.size, kelvo_test::read_file(active.path).size());
  EXPECT_GT(inventory->entry("titles")->files, 1u);
  EXPECT_EQ(inventory->entry("mods")->files, 0u);

  // Not measured: every entry says 0 and 0, in the document too.
  auto unmeasured_installation = portable(package(), HostPlatform::Windows, env);
  // Turning measuring off may change only the two numbers. The same entries must be listed with
  // the same flags, because presence is a separate question from size.
  unmeasured_installation.sizes = false;
  auto unmeasured = inv::resolve_inventory(unmeasured_installation);
  ASSERT_TRUE(unmeasured.has_value());
  // described() leaves out sizes, so the two lists can be equal although one inventory was
  // measured and the other was not.
  EXPECT_EQ(described(*unmeasured, root()), described(*inventory, root()));
  const JsonObject document = unmeasured->to_value();
  // core_test::member gives a value as text, hence the comparison with "0" rather than a number.
  // The members stay in the document even when nothing was measured.
  for (const JsonValue& e : *document.find("entries")->as_array()) {
    EXPECT_EQ(core_test::member(*e.as_object(), "size"), "0");
    EXPECT_EQ(core_test::member(*e.as_object(), "files"), "0");
  }
}

// The document's members in their order, with a parent written as null when there is none.
TEST_F(InstalledPackage, DocumentListsRootsActivityAndEntries) {
  // Unlike the test before, this one leaves the install's launch profile in place. The saves still
  // lie in "savedata" below the package, so the first entry is the same.
  auto inventory = inv::resolve_inventory(
      portable(package(), HostPlatform::Windows, {{"APPDATA", kelvo_base::os::path_to_utf8(root() / "appdata")}}));
  ASSERT_TRUE(inventory.has_value());
  // The given function writes each path of the document. Wrapping the last name in brackets makes
  // its use visible: a path that went round it would appear without them, so "[package]" and
  // "[savedata]" prove that roots and entries both pass through it.
  const JsonObject document = inventory->value_with([](const fs::path& p) { return "[" + p.filename().string() + "]"; });
  std::vector<std::string> keys;
  // The keys are collected in the order the object yields them, which makes the order of the
  // members part of what is checked and not just their presence.
  for (const auto& member : document) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "status", "platform", "roots", "activity", "entries"}));
  const JsonObject& roots = *document.find("roots")->as_object();
  keys.clear();
  // In the portable layout package and activation are one folder, and data and state are another,
  // so the four roots show two names. A root written under the wrong key would still be caught
  // between the two pairs.
  for (const auto& member : roots) keys.push_back(member.first + "=" + core_test::member(roots, member.first));
  EXPECT_EQ(keys, (std::vector<std::string>{"package=[package]", "activation=[package]", "data=[data]", "state=[data]"}));
  EXPECT_EQ(core_test::member(document, "activity.game_running"), "false");
  EXPECT_EQ(core_test::member(document, "activity.kelvo_running"), "false");
  EXPECT_EQ(core_test::member(document, "platform"), "windows_portable");
  const auto& entries = *document.find("entries")->as_array();
  ASSERT_EQ(entries.size(), inventory->entries.size());
  const JsonObject& first = *entries.front().as_object();
  keys.clear();
  for (const auto& member : first) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "logical_name", "parent", "path", "kind", "origin", "active",
                                            "present", "managed", "size", "files", "backup"}));
  // An entry without a parent keeps the member with the value null, so every entry has the same
  // twelve keys. The second entry lies inside the saves folder and therefore has the text
  // "save_data" there.
  EXPECT_TRUE(first.find("parent")->is_null());
  EXPECT_EQ(core_test::member(first, "path"), "[savedata]");
  EXPECT_EQ(core_test::member(*entries[1].as_object(), "parent"), "save_data");
}

// The desktop inventory that the command line and the jobs take: this host's layout, with the
// data root of the layout unless the request names another.
TEST_F(InstalledPackage, InventoryOfADesktopRequestUsesThisHost) {
  // This test runs against the real host, so the expectations that depend on the platform are
  // worked out from it here instead of being fixed as in the tests that pass a host of their own.
  const auto host = kelvo_core::layout::current_host();
  inv::InventoryRequest request;
  request.package_root = setup_->package.root;
  request.sizes = false;
  auto taken = inv::inventory_of(request);
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  EXPECT_EQ(taken->roots.platform, host == HostPlatform::Windows ? inv::InventoryPlatform::WindowsPortable
                                                                 : inv::InventoryPlatform::LinuxPortable);
  EXPECT_EQ(shown(taken->roots.data, root()), "<root>/package/data");
  EXPECT_EQ(shown(taken->roots.state, root()), "<root>/package/data");
  // The crash dump entry belongs to the Windows catalogue alone, so its presence has to agree with
  // the host in both directions.
  EXPECT_EQ(taken->entry("crash_dumps") != nullptr, host == HostPlatform::Windows);
  EXPECT_TRUE(taken->entry("active_title")->present);

  // The install left the installation's lock files (".kelvo-..."; caches keep writer locks of
  // their own) in the one state folder and nowhere else, and the entry names the installation
  // lock it held there.
  std::vector<std::string> locks;
  // A file is kept when it ends in ".lock" and ".kelvo-" occurs anywhere in its path, not just in
  // its name. That is how "update-gate.lock" is found: its own name has no such part, but its
  // folder ".kelvo-activation" does.
  for (const auto& e : fs::recursive_directory_iterator(package()))
    if (e.is_regular_file() && e.path().extension() == ".lock" &&
        kelvo_base::os::path_to_utf8(e.path()).find(".kelvo-") != std::string::npos)
      locks.push_back(shown(e.path(), root()));
  // Directory iteration has no specified order, so the names are sorted before they are compared
  // with the list, which is written in sorted order.
  std::sort(locks.begin(), locks.end());
  EXPECT_EQ(locks, (std::vector<std::string>{"<root>/package/data/.kelvo-activation.lock",
                                             "<root>/package/data/.kelvo-activation/update-gate.lock",
                                             "<root>/package/data/.kelvo-runtime-query.lock"}));
  const inv::Entry* held = taken->entry("installation_lock");
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->present);
  EXPECT_EQ(shown(held->path, root()), "<root>/package/data/.kelvo-activation.lock");

  // The same request with another data root shows two effects at once. The saves stay where the
  // profile puts them, but now lie outside the requested data root and so turn "explicit". The
  // backups follow the data root out of the package and become "unmanaged".
  request.data_root = root() / "elsewhere";
  auto moved = inv::inventory_of(request);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  // The install's launch profile routes the saves into the package's data folder, where the
  // game keeps writing them whatever data root a request names.
  EXPECT_EQ(described(*moved->entry("save_data"), root()),
            "save_data <root>/package/data/savedata directory explicit include saves present");
  EXPECT_EQ(described(*moved->entry("backups"), root()),
            "backups <root>/elsewhere/backups directory explicit exclude state unmanaged");
}

// Every row is one request text with either the exact error message or a check of the parsed
// result. Parsing alone is tested here; none of the named folders has to exist.
TEST(InventoryRequest, ReadsTheRequestDocument) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    // Needed on each accepted row, since it is called without a test for emptiness and calling an
    // empty std::function throws. Rejected rows leave it null because it is not reached for them.
    std::function<void(const inv::InventoryRequest&)> check;
  };
  // With no package root given, the request falls back to the package root found from the running
  // executable. The value is taken once here so that all rows expecting the defaults compare with
  // the same folder.
  const auto executable_root = *kelvo_core::layout::executable_package_root();
  const auto desktop_defaults = [&](const inv::InventoryRequest& r) {
    EXPECT_EQ(r.package_root, executable_root);
    EXPECT_FALSE(r.data_root.has_value());
    EXPECT_EQ(r.target.android_target(), nullptr);
    EXPECT_FALSE(r.android_app.has_value());
    EXPECT_TRUE(r.sizes);
  };
  // The members differ in how strict they are. A package_root or data_root that is empty or not a
  // text, such as 3 or 5, counts as not given, and an unknown member is passed over. A "sizes"
  // that is no boolean and an "android" that is no object are refused, though null counts as
  // absent for both. Within "android" the two folders are required, and an empty one is refused
  // like a missing one.
  const Case cases[] = {
      {R"({"format": "ostrelin_kelvo_inventory_v1"})", nullptr, desktop_defaults},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "package_root": "", "data_root": "", "android": null, "sizes": null})",
       nullptr, desktop_defaults},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "package_root": 3, "data_root": 5, "extra": true})", nullptr,
       desktop_defaults},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "package_root": "pkg", "data_root": "d", "sizes": false})", nullptr,
       [](const inv::InventoryRequest& r) {
         // Relative paths are kept as written: "pkg" stays "pkg" and is not joined to the working
         // folder while parsing.
         EXPECT_EQ(r.package_root, fs::path("pkg"));
         EXPECT_EQ(r.data_root, std::optional<fs::path>(fs::path("d")));
         EXPECT_FALSE(r.sizes);
       }},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "package_root": "pkg",
           "android": {"native_library_dir": "lib", "profile_root": "prof", "app_data_dir": "app", "package_name": "io.x"}})",
       nullptr,
       [](const inv::InventoryRequest& r) {
         // The ASSERT leaves only this lambda, not the whole test, but that is enough to keep the
         // lines after it from following a null pointer.
         ASSERT_NE(r.target.android_target(), nullptr);
         EXPECT_EQ(r.target.android_target()->native_library_dir, fs::path("lib"));
         EXPECT_EQ(r.target.android_target()->profile_root, fs::path("prof"));
         ASSERT_TRUE(r.android_app.has_value());
         EXPECT_EQ(r.android_app->app_data_dir, fs::path("app"));
         EXPECT_EQ(r.android_app->package_name, "io.x");
       }},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "android": {"native_library_dir": "lib", "profile_root": "prof",
           "app_data_dir": 4, "package_name": ""}})",
       nullptr,
       [](const inv::InventoryRequest& r) {
         // The number 4 and the empty text both count as missing, so neither of the two
         // application members is given and the request is an Android one without an application.
         // The row further down with just one usable value is refused, because it takes both or
         // none.
         EXPECT_NE(r.target.android_target(), nullptr);
         EXPECT_FALSE(r.android_app.has_value());
       }},
      {R"({})", "Inventory request format must be ostrelin_kelvo_inventory_v1", nullptr},
      {R"({"format": "ostrelin_kelvo_inventory_v2"})", "Inventory request format must be ostrelin_kelvo_inventory_v1",
       nullptr},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "sizes": "yes"})", "sizes must be a boolean", nullptr},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "android": []})", "android must be an object", nullptr},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "android": {"profile_root": "p"}})",
       "android.native_library_dir must be a path", nullptr},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "android": {"native_library_dir": "l", "profile_root": ""}})",
       "android.profile_root must be a path", nullptr},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "android": {"native_library_dir": "l", "profile_root": "p",
           "package_name": "", "app_data_dir": "app"}})",
       "android.app_data_dir and android.package_name go together", nullptr},
      // The format is checked before anything else.
      {R"({"format": "other", "sizes": "yes", "android": 1})", "Inventory request format must be ostrelin_kelvo_inventory_v1",
       nullptr},
      // A NUL would cut the path short where the system takes it.
      {R"({"format": "ostrelin_kelvo_inventory_v1", "data_root": "a\u0000b"})",
       "data_root must not contain a NUL character", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto object = kelvo_base::legacy_json::load_object(c.text);
    ASSERT_TRUE(object.has_value());
    auto parsed = inv::InventoryRequest::parse(*object);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message, c.error);
      // Every refusal has the same kind, whatever the message, so a caller can tell a bad request
      // from a failure of the system without reading the text.
      EXPECT_EQ(parsed.error().kind, kelvo_base::ErrorKind::InvalidInput);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      c.check(*parsed);
    }
  }
}

// None of these paths is looked up on disk. The comparison works on the text alone, which is why
// Windows forms can be tested on Linux and the other way round.
TEST(InventoryPaths, ComparisonsIgnoreLetterCaseAndTakeBothSeparatorsOnEveryHost) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
    bool within;  // a within b
  };
  // The two questions differ in strictness. same_path ignores letter case but not separators or a
  // trailing one, so "C:\Data" and "c:/data" are not the same. is_within compares whole
  // components, passes over empty ones and ".", and counts a folder as within itself:
  // "C:\Database" is not within "C:\Data", though its text begins with it. The non-ASCII literals
  // are split because "be" and "BE" are hexadecimal digits and would otherwise be read as part of
  // the escape before them.
  const Case cases[] = {
      {"C:\\Users\\A", "c:\\users\\a", true, true},
      {"C:\\A", "C:\\A\\", false, true},
      {"C:\\Data", "c:/data", false, true},
      {"C:\\Data\\logs", "c:\\data", false, true},
      {"c:/data/Saves", "C:\\DATA", false, true},
      {"C:\\Database", "C:\\Data", false, false},
      {"C:\\Data2", "C:\\Data", false, false},
      {"C:\\Data", "C:\\Data\\logs", false, false},
      {"C:\\x", "\\x", false, false},
      {"\\\\Server\\Share\\x", "//server/share", false, true},
      {"/home/a//b/./c", "/HOME/A/b", false, true},
      {"/home/a/b", "/home/a/b", true, true},
      {"/Home/\xC3\x9C" "ber/x", "/home/\xC3\xBC" "ber", false, true},
      {"/home/\xC3\x9C" "BER", "/HOME/\xC3\xBC" "ber", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    // The texts are UTF-8 and are converted explicitly. Building the path straight from the
    // characters would read them in the system's code page on Windows and garble the last two
    // rows.
    const fs::path a = kelvo_base::os::path_from_utf8(c.a);
    const fs::path b = kelvo_base::os::path_from_utf8(c.b);
    EXPECT_EQ(inv::same_path(a, b), c.same);
    // Sameness must not depend on the order of the two paths, so it is asked both ways. Being
    // within has a direction and is asked once, for a inside b.
    EXPECT_EQ(inv::same_path(b, a), c.same);
    EXPECT_EQ(inv::is_within(a, b), c.within);
  }
}

// One rule of the catalogue on a small portable installation in <root>/pkg. Texts may name
// "<root>"; a Windows host gets APPDATA=<root>/appdata unless the case names it.
struct RuleCase {
  // The tables fill this type by member name, which needs the initialisers in the order of the
  // declarations here. Moving a member means reordering the cases that use it. The text must
  // outlive the run, since only the pointer is kept.
  const char* name;
  HostPlatform host = HostPlatform::Windows;
  Environment env = {};
  // The first text is the file's name and the second its content. "<root>" is replaced in the
  // content, so a launch profile or settings document can name absolute paths in a folder that is
  // not known until the case runs.
  std::vector<std::pair<std::string, std::string>> files = {};  // relative to <root>
  std::vector<std::string> folders = {};
  // Null leaves the choice to the layout, which is not the same as naming the default folder
  // outright; the case with "pkg/DATA" names it and must still get the origin "default".
  const char* data_root = nullptr;  // relative to <root>
  // Only the entries named here are compared. Others may be in the inventory without failing the
  // case, so anything that must not be listed has to go into the list of absent names.
  std::vector<std::string> expected = {};  // described lines, found by their first word
  std::vector<std::string> absent = {};
};

std::string with_root(std::string text, const std::string& root) {
  // The search goes on behind the text just put in, so a root is not scanned again and the loop
  // ends whatever the root contains. With "/t" as root, "<root>/a;<root>/b" becomes
  // "/t/a;<root>/b"; the search resumes at 2, finds the second mark at 5 and gives "/t/a;/t/b".
  // The 6 is the length of "<root>".
  for (std::size_t at = text.find("<root>"); at != std::string::npos; at = text.find("<root>", at + root.size()))
    text.replace(at, 6, root);
  return text;
}

// The root as the texts of a case name it: with "/" on every host, as "shown" writes paths.
std::string root_text_of(const fs::path& root) {
  // The root is put into JSON texts by plain replacement. A backslash there would begin an escape
  // and spoil the document, so the separators have to be "/" before the text is used.
  std::string text = kelvo_base::os::path_to_utf8(root);
  for (char& ch : text)
    if (ch == '\\') ch = '/';
  return text;
}

// Makes a well-formed profile, whose arguments are one flat list with each flag followed by its
// value. "<root>" may still stand in the arguments; run_rule_case replaces it in the finished
// text, write_state_profile before calling this. Damaged profiles are written out by hand in their
// cases instead.
std::string launch_profile_text(const std::vector<std::string>& arguments) {
  kelvo_base::JsonArray list;
  for (const std::string& a : arguments) list.emplace_back(a);
  JsonObject o{{"format", JsonValue("dir3o_native_game_launch_profile_v1")}, {"arguments", JsonValue(std::move(list))}};
  return kelvo_base::legacy_json::dumps(JsonValue(std::move(o)), {});
}

// The launch profile the install writes, in the state folder.
const char* const kStateProfile = "pkg/data/Morrowgleam.launch.json";
// The title the texture folders are named after when neither the environment nor the launch
// profile gives one.
const char* const kTitle = "0004000000033600";

// Builds one case in a temporary folder of its own, resolves the inventory and compares. An ASSERT
// in here ends only this case, so the loop in the calling test goes on with the next one, and the
// trace names the case in each failure.
void run_rule_case(const RuleCase& c) {
  SCOPED_TRACE(c.name);
  kelvo_test::TempDir dir;
  const fs::path root = core_test::resolved(dir.path());
  const std::string root_text = root_text_of(root);
  // The package folder is made even for a case without files, so that such a case describes an
  // empty installation and not a missing one.
  fs::create_directories(root / "pkg");
  for (const auto& folder : c.folders) fs::create_directories(root / kelvo_base::os::path_from_utf8(folder));
  for (const auto& [name, text] : c.files)
    core_test::write(root / kelvo_base::os::path_from_utf8(name), with_root(text, root_text));
  Environment env;
  // The default goes in first and the case's own values second, so a case can replace it:
  // {"APPDATA", ""} leaves the variable empty. On other hosts it is set only if the case does so,
  // as the Linux case does to show that it is ignored there.
  if (c.host == HostPlatform::Windows) env["APPDATA"] = root_text + "/appdata";
  for (const auto& [name, value] : c.env) env[name] = with_root(value, root_text);
  std::optional<fs::path> data_root;
  if (c.data_root) data_root = root / kelvo_base::os::path_from_utf8(c.data_root);
  auto inventory = inv::resolve_inventory(portable(root / "pkg", c.host, env, data_root));
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  for (const std::string& line : c.expected) {
    // Logical names hold no space, so the text up to the first one is the name: "save_data
    // <root>/pkg ..." looks up "save_data". Spaces later in the line, as in "saves of old root",
    // do no harm.
    const std::string name = line.substr(0, line.find(' '));
    const inv::Entry* e = inventory->entry(name);
    // Recorded and passed over instead of asserted, so that one missing entry does not hide the
    // results of the lines after it.
    if (e == nullptr) {
      ADD_FAILURE() << "no entry " << name;
      continue;
    }
    EXPECT_EQ(described(*e, root), line);
  }
  for (const std::string& name : c.absent) EXPECT_EQ(inventory->entry(name), nullptr) << name;
  // Every logical name occurs once.
  std::vector<std::string> names;
  for (const auto& e : inventory->entries) names.push_back(e.logical_name);
  // Sorting brings equal names together, so one pass over neighbours finds any duplicate. Entries
  // are looked up by name and parents are given by name, so a second entry of the same name could
  // not be told from the first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(InventoryRules, LaunchProfileRoutesAndOrigins) {
  // Used once behind an argument that merely resembles the flag, where it must have no effect, and
  // once behind the real flag, where it must win over a second value.
  const std::string elsewhere_saves = "<root>/elsewhere/saves";
  // Where a case names another save folder but still expects the default one, the profile was
  // dropped. One argument that is no text, a foreign format or cut-off JSON drops it as a whole,
  // though the file stays listed as present. A flag takes the argument after it as its value, so a
  // flag at the end has none. The origin tells where a path lies and not how it was named: a route
  // to the default folder remains "default".
  const RuleCase cases[] = {
      {.name = "a profile holding a number is ignored as a whole",
       .files = {{kStateProfile, R"({"format": "dir3o_native_game_launch_profile_v1", "arguments": ["--save-data", "<root>/x", 7]})"}},
       .expected = {"save_data <root>/pkg/data/savedata directory default include saves",
                    "launch_profile <root>/pkg/data/Morrowgleam.launch.json file default exclude state present"}},
      {.name = "a profile of another format is ignored",
       .files = {{kStateProfile, R"({"format": "other", "arguments": ["--save-data", "<root>/x"]})"}},
       .expected = {"save_data <root>/pkg/data/savedata directory default include saves"}},
      {.name = "a damaged profile is ignored",
       .files = {{kStateProfile, "{\"format\": "}},
       .expected = {"save_data <root>/pkg/data/savedata directory default include saves",
                    "launch_profile <root>/pkg/data/Morrowgleam.launch.json file default exclude state present"}},
      {.name = "a flag as the last argument routes nothing",
       .files = {{kStateProfile, launch_profile_text({"--save-data"})}},
       .expected = {"save_data <root>/pkg/data/savedata directory default include saves"}},
      {.name = "a longer argument is not the flag",
       .files = {{kStateProfile, launch_profile_text({"--save-data-x", elsewhere_saves})}},
       .expected = {"save_data <root>/pkg/data/savedata directory default include saves"}},
      {.name = "routed to the default folder keeps the data origin",
       .files = {{kStateProfile, launch_profile_text({"--save-data", "<root>/pkg/data/savedata"})}},
       .expected = {"save_data <root>/pkg/data/savedata directory default include saves"}},
      {.name = "routed elsewhere is explicit; the first occurrence counts",
       .files = {{kStateProfile, launch_profile_text({"--save-data", elsewhere_saves, "--save-data", "<root>/y"})}},
       .expected = {"save_data <root>/elsewhere/saves directory explicit include saves unmanaged",
                    "crash_dumps <root>/elsewhere/saves/crashes directory legacy exclude logs unmanaged in save_data"}},
      {.name = "a relative value resolves against the activation root, not the profile's folder",
       .files = {{kStateProfile, launch_profile_text({"--save-data", "saves", "--log-directory", "${profile_dir}/game-logs"})}},
       .folders = {"pkg/logs"},
       .expected = {"save_data <root>/pkg/saves directory explicit include saves",
                    "game_logs <root>/pkg/data/game-logs directory explicit exclude logs",
                    "game_logs_legacy <root>/pkg/logs directory legacy exclude logs inactive present"}},
      {.name = "a data root elsewhere makes every data path explicit",
       .files = {{kStateProfile, launch_profile_text({"--save-data", "<root>/other/savedata"})}},
       .data_root = "other",
       .expected = {"save_data <root>/other/savedata directory explicit include saves unmanaged",
                    "mods <root>/other/mods directory explicit optional enhancements unmanaged",
                    "kelvo_logs <root>/other/logs directory explicit exclude logs unmanaged",
                    "launch_profile <root>/pkg/data/Morrowgleam.launch.json file default exclude state present",
                    "title_plugins <root>/pkg/private-plugins directory default exclude state"}},
      {.name = "the default data root in other letter case is the default",
       .data_root = "pkg/DATA",
       .expected = {"save_data <root>/pkg/DATA/savedata directory default include saves"}},
      {.name = "the settings file routed elsewhere moves the config folder with it",
       .files = {{kStateProfile, launch_profile_text({"--config", "<root>/cfg/Ostrelin.json", "--controls-config", "controls.json"})}},
       .expected = {"config <root>/cfg directory explicit include settings unmanaged",
                    "runtime_config <root>/cfg/Ostrelin.json file explicit include settings unmanaged in config",
                    "game_language <root>/cfg/game_language.json file explicit include settings unmanaged in config",
                    "romfs_mods <root>/pkg/data/config/romfs_mods.json file default include settings",
                    "controls_config <root>/pkg/controls.json file explicit include settings",
                    "launch_marker <root>/cfg/Ostrelin.json.launching file default exclude state unmanaged in config"}},
      {.name = "outputs and caches routed; a file inside two folders gets the deeper one",
       .files = {{kStateProfile, launch_profile_text({"--output", "<root>/pkg/data/cache/renderer/state.json",
                                                      "--renderer-cache-directory", "<root>/pkg/data/cache/renderer",
                                                      "--topscreen-config", "<root>/top.json"})}},
       .expected = {"runtime_state <root>/pkg/data/cache/renderer/state.json file explicit exclude state in renderer_cache",
                    "renderer_cache <root>/pkg/data/cache/renderer directory default exclude generated in cache",
                    "topscreen_config <root>/top.json file explicit include settings unmanaged"}},
  };
  // Two bases are at work in the case of relative values. "saves" becomes <root>/pkg/saves, from
  // the activation root, while "${profile_dir}/game-logs" becomes <root>/pkg/data/game-logs,
  // because the profile lies in pkg/data. When the settings file is routed away, the documents
  // beside it move along, but "romfs_mods" stays in the data folder's config folder and so loses
  // its parent.
  for (const RuleCase& c : cases) run_rule_case(c);
}

// Which launch profile is read when profiles of both names lie in the activation root and the
// state folder: the one the install writes and the game is started with ("Morrowgleam", beside
// the runtime or in the state folder) before any "Ostrelin.launch.json" an older package left.
// Each file routes the saves to a folder of its own name, so the routing shows which was read.
TEST(InventoryRules, LaunchProfileOfTheCurrentNameWinsOverOlderCopies) {
  // The keys serve three purposes: they pick the files a case writes, they appear in its name, and
  // they name the folder that file routes the saves to.
  const std::map<std::string, std::string> files = {
      {"root", "pkg/Morrowgleam.launch.json"},
      {"state", "pkg/data/Morrowgleam.launch.json"},
      {"old root", "pkg/Ostrelin.launch.json"},
      {"old state", "pkg/data/Ostrelin.launch.json"},
  };
  // Together the rows fix the order of choice: the current name in the activation root, the
  // current name in the state folder, then the older name in the activation root and last the
  // older name in the state folder. Only the current name in the state folder has the origin
  // "default"; the other three are "legacy".
  const struct {
    std::vector<std::string> present;
    const char* chosen;  // nullptr: none present, the state folder's of the current name
    const char* origin;
    HostPlatform host = HostPlatform::Windows;
  } cases[] = {
      {{}, nullptr, "default"},
      {{"state"}, "state", "default"},
      {{"old state"}, "old state", "legacy"},
      {{"old root"}, "old root", "legacy"},
      {{"old state", "state"}, "state", "default"},
      {{"old state", "state"}, "state", "default", HostPlatform::Linux},
      {{"old root", "old state", "state"}, "state", "default"},
      {{"old root", "old state"}, "old root", "legacy"},
      {{"root", "state"}, "root", "legacy"},
      {{"root", "old root", "old state"}, "root", "legacy"},
  };
  for (const auto& c : cases) {
    std::string name;
    // Only the host is known yet. The files, the name and the expected lines are built up below
    // from the row.
    RuleCase rule{.host = c.host};
    for (const std::string& key : c.present) {
      name += "+" + key;
      // Every present profile routes the saves somewhere different, so the path of "save_data"
      // reveals which one was read, even if the "launch_profile" entry named another.
      rule.files.emplace_back(files.at(key), launch_profile_text({"--save-data", "<root>/saves of " + key}));
    }
    name += c.host == HostPlatform::Linux ? " on Linux" : "";
    // Only the pointer is stored, so it is taken after the last change to the text, which might
    // move the characters. The string lives until the end of this turn of the loop and so outlasts
    // the run below.
    rule.name = name.c_str();
    // With no profile on disk the entry still names a place: the one where the install would write
    // it.
    const std::string path = c.chosen ? files.at(c.chosen) : files.at("state");
    // Two lines come out of each row. For "old root" they are "launch_profile
    // <root>/pkg/Ostrelin.launch.json file legacy exclude state present" and "save_data
    // <root>/saves of old root directory explicit include saves unmanaged". With no profile,
    // "present" is missing and the saves are at their default.
    rule.expected = {"launch_profile <root>/" + path + " file " + c.origin + " exclude state" + (c.chosen ? " present" : ""),
                     c.chosen ? "save_data <root>/saves of " + std::string(c.chosen) +
                                    " directory explicit include saves unmanaged"
                              : "save_data <root>/pkg/data/savedata directory default include saves"};
    run_rule_case(rule);
  }
}

TEST(InventoryRules, CrashDumpsSaveStatesAndLogs) {
  const std::string routed_states = launch_profile_text({"--savestate-directory", "<root>/pkg/data/savestates"});
  // Two records with the same id, the failed one first: a reader that stopped at the first match
  // would take the move for undone. Source and destination are the two folders the case sets up.
  const std::string completed_move = R"({"migrations": [{"id": "savestates_to_data_folder", "status": "failed"},
      {"id": "savestates_to_data_folder", "status": "completed", "source": "<root>/pkg/savestates",
       "destination": "<root>/pkg/data/savestates"}]})";
  // The older save state folder stays in use as long as a state lies directly in it.
  // "README-moved.txt" does not count, nor does sub/slot1.state one level down, so such a folder
  // gives way to the routed one and is listed as inactive. A completed move in migrations.json
  // decides the same way even though slot1.state is still there. The folder not in use is listed
  // under a second name only if it exists.
  const RuleCase cases[] = {
      {.name = "crash dumps routed elsewhere list the older folder beside them",
       .files = {{kStateProfile, launch_profile_text({"--crash-directory", "<root>/crashes"})}},
       .folders = {"pkg/data/savedata/crashes"},
       .expected = {"crash_dumps <root>/crashes directory explicit exclude logs unmanaged",
                    "crash_dumps_legacy <root>/pkg/data/savedata/crashes directory legacy exclude logs inactive present in save_data"}},
      {.name = "crash dumps routed to the logs folder keep the data origin",
       .files = {{kStateProfile, launch_profile_text({"--crash-directory", "<root>/pkg/data/logs/crashes"})}},
       .expected = {"crash_dumps <root>/pkg/data/logs/crashes directory default exclude logs in kelvo_logs"},
       .absent = {"crash_dumps_legacy"}},
      {.name = "save states stay in the older folder while it holds a save",
       .files = {{kStateProfile, routed_states}, {"pkg/savestates/slot1.state", "s"}},
       .expected = {"save_states <root>/pkg/savestates directory legacy include save_states present"},
       .absent = {"save_states_legacy", "save_states_default"}},
      {.name = "a folder holding only the moved note counts as empty",
       .files = {{kStateProfile, routed_states}, {"pkg/savestates/README-moved.txt", "moved"},
                 {"pkg/savestates/sub/slot1.state", "s"}},
       .expected = {"save_states <root>/pkg/data/savestates directory default include save_states",
                    "save_states_legacy <root>/pkg/savestates directory legacy optional save_states inactive present"}},
      {.name = "a completed move makes the routed folder the one in use",
       .files = {{kStateProfile, routed_states}, {"pkg/savestates/slot1.state", "s"},
                 {"pkg/data/config/migrations.json", completed_move}},
       .expected = {"save_states <root>/pkg/data/savestates directory default include save_states",
                    "save_states_legacy <root>/pkg/savestates directory legacy optional save_states inactive present"}},
      {.name = "the save-state index names the folder in use",
       .files = {{"pkg/data/config/savestates.json", R"({"Directory": "<root>/states"})"}},
       .folders = {"pkg/savestates"},
       .expected = {"save_states <root>/states directory explicit include save_states unmanaged",
                    "save_states_default <root>/pkg/savestates directory default optional save_states inactive present"}},
      {.name = "an empty index directory is no index",
       .files = {{"pkg/data/config/savestates.json", R"({"Directory": ""})"}},
       .expected = {"save_states <root>/pkg/savestates directory legacy include save_states"}},
      {.name = "elsewhere than Windows save states lie beside the save data",
       .host = HostPlatform::Linux,
       .expected = {"save_states <root>/pkg/data/savestates directory default include save_states",
                    "game_logs <root>/pkg/logs directory legacy exclude logs",
                    "imgui_layout <root>/pkg/imgui.ini file default include settings"},
       .absent = {"crash_dumps", "crash_dumps_legacy"}},
      {.name = "ZADA_DAZA moves the runtime's own files on Linux",
       .host = HostPlatform::Linux,
       .env = {{"ZADA_DAZA", "<root>/zd"}},
       .folders = {"zd/data"},
       .expected = {"game_logs <root>/zd/logs directory explicit exclude logs unmanaged",
                    "imgui_layout <root>/zd/data/imgui.ini file explicit include settings unmanaged"}},
      {.name = "ZADA_DAZA means nothing on Windows",
       .env = {{"ZADA_DAZA", "<root>/zd"}},
       .expected = {"game_logs <root>/pkg/logs directory legacy exclude logs"}},
      {.name = "an older layout file beside a data folder is listed",
       .files = {{"pkg/imgui.ini", "[w]"}},
       .folders = {"pkg/data"},
       .expected = {"imgui_layout <root>/pkg/data/imgui.ini file default include settings",
                    "imgui_layout_legacy <root>/pkg/imgui.ini file legacy exclude settings inactive present"}},
      {.name = "the translator cache is listed only when it exists",
       .folders = {"pkg/data/translator-cache"},
       .expected = {"translator_cache <root>/pkg/data/translator-cache directory default exclude generated present"}},
      {.name = "no translator cache folder, no entry", .absent = {"translator_cache", "texture_load_legacy"}},
  };
  // The window layout file goes into the "data" folder of the runtime's home where that folder
  // exists and beside it otherwise. So the plain Linux case, which has no pkg/data, expects
  // pkg/imgui.ini, while zd/data/imgui.ini is expected once the case creates zd/data.
  for (const RuleCase& c : cases) run_rule_case(c);
}

TEST(InventoryRules, TextureFolders) {
  const std::string title = kTitle;
  // These four are relative to the test's folder, so they can be used directly as names of files
  // and folders to create, and with "<root>/" in front as expected paths.
  const std::string emulator_load = "appdata/Azahar/load/textures/" + title;
  const std::string emulator_dump = "appdata/Azahar/dump/textures/" + title;
  const std::string data_load = "pkg/data/textures/load/" + title;
  const std::string data_dump = "pkg/data/textures/dump/" + title;
  // Routes both texture folders to their places in the data folder. Whether the load route is
  // followed still depends on what lies there; the dump route needs no content.
  const std::string routed_both = launch_profile_text({"--texture-load-directory", "<root>/" + data_load,
                                                       "--texture-dump-directory", "<root>/" + data_dump});
  // Builds a settings document that names a load folder and leaves the dump folder empty. The
  // empty text names nothing, so with schema 9 the load folder is <root>/set-load while the dump
  // folder remains the emulator's. With schema 8 neither is taken from here.
  const auto settings = [](int schema) {
    return R"({"Graphics": {"SchemaVersion": )" + std::to_string(schema) +
           R"(, "TexturePacks": {"Azahar": {"LoadDirectory": "<root>/set-load", "DumpDirectory": ""}}}})";
  };
  // For the load folder the variable comes first, then the profile's route and then the settings.
  // A routed folder without a file gives way to the emulator's, and a file at any depth is enough
  // to keep it: sub/a.png does. The emulator's folder is then still listed beside the routed one,
  // as inactive, but not when the variable decides.
  const RuleCase cases[] = {
      {.name = "the load variable wins over profile and settings, and no older folder is listed",
       .env = {{"DIR3O_AZAHAR_LOAD_DIRECTORY", "<root>/packs"}},
       .files = {{kStateProfile, routed_both}, {emulator_load + "/a.png", "p"},
                 {"pkg/data/config/Ostrelin.json", settings(9)}},
       .expected = {"texture_load <root>/packs directory explicit optional textures unmanaged",
                    "texture_dump <root>/pkg/data/textures/dump/" + title + " directory default exclude textures"},
       .absent = {"texture_load_legacy"}},
      {.name = "a routed empty load folder gives way to the emulator's; the dump folder stays routed",
       .files = {{kStateProfile, routed_both}},
       .folders = {emulator_load, emulator_dump, data_load},
       .expected = {"texture_load <root>/" + emulator_load + " directory legacy optional textures present unmanaged",
                    "texture_dump <root>/" + data_dump + " directory default exclude textures"}},
      {.name = "a routed load folder holding a pack is used, the emulator's listed beside it",
       .files = {{kStateProfile, routed_both}, {data_load + "/sub/a.png", "p"}, {emulator_load + "/b.png", "p"}},
       .expected = {"texture_load <root>/" + data_load + " directory default optional textures present",
                    "texture_load_legacy <root>/" + emulator_load +
                        " directory legacy exclude textures inactive present unmanaged"}},
      {.name = "texture settings before schema 9 are ignored",
       .files = {{"pkg/data/config/Ostrelin.json", settings(8)}},
       .expected = {"texture_load <root>/" + emulator_load + " directory legacy optional textures unmanaged"}},
      {.name = "texture settings from schema 9 on name the folder",
       .files = {{"pkg/data/config/Ostrelin.json", settings(9)}},
       .expected = {"texture_load <root>/set-load directory explicit optional textures unmanaged",
                    "texture_dump <root>/" + emulator_dump + " directory legacy exclude textures unmanaged"}},
      {.name = "the emulator's user folder from its variable",
       .env = {{"DIR3O_AZAHAR_USER_DIRECTORY", "<root>/user"}},
       .expected = {"texture_load <root>/user/load/textures/" + title + " directory explicit optional textures unmanaged"}},
      {.name = "a lower-case title from the variable is upper-cased",
       .env = {{"DIR3O_AZAHAR_TITLE_ID", "000400000008f800"}},
       .expected = {"texture_load <root>/appdata/Azahar/load/textures/000400000008F800 directory legacy optional textures unmanaged"}},
      {.name = "the profile's title id",
       .files = {{kStateProfile, launch_profile_text({"--title-id", "0004000000abcd00"})}},
       .expected = {"texture_load <root>/appdata/Azahar/load/textures/0004000000ABCD00 directory legacy optional textures unmanaged"}},
      {.name = "a title-id flag as the last argument gives the default title",
       .files = {{kStateProfile, launch_profile_text({"--title-id"})}},
       .expected = {"texture_load <root>/" + emulator_load + " directory legacy optional textures unmanaged"}},
      {.name = "without APPDATA the emulator folder is the runtime home's",
       .env = {{"APPDATA", ""}},
       .expected = {"texture_load <root>/pkg/Azahar/load/textures/" + title + " directory legacy optional textures"}},
      {.name = "elsewhere than Windows the emulator folder follows XDG_DATA_HOME",
       .host = HostPlatform::Linux,
       .env = {{"XDG_DATA_HOME", "<root>/xdg"}, {"HOME", "<root>/home"}, {"APPDATA", "<root>/appdata"}},
       .expected = {"texture_load <root>/xdg/azahar/load/textures/" + title + " directory legacy optional textures unmanaged"}},
      {.name = "then HOME",
       .host = HostPlatform::Linux,
       .env = {{"XDG_DATA_HOME", ""}, {"HOME", "<root>/home"}},
       .expected = {"texture_dump <root>/home/.local/share/azahar/dump/textures/" + title +
                    " directory legacy exclude textures unmanaged"}},
  };
  // The last cases pick the emulator's own folder. Windows uses APPDATA and falls back to the
  // runtime's home when it is empty, giving pkg/Azahar. Linux ignores APPDATA and uses a
  // lower-case "azahar" folder, first under XDG_DATA_HOME and, if that is empty, under
  // .local/share in HOME. Title ids are upper-cased from either source.
  for (const RuleCase& c : cases) run_rule_case(c);
}

// An Android installation: its own profile and settings names, the application's folders, and
// no desktop-only entries.
TEST(InventoryRules, AndroidInstallation) {
  kelvo_test::TempDir dir;
  const fs::path root = core_test::resolved(dir.path());
  // Makes the same request with or without the application's details, so the difference between
  // the two inventories comes from those alone.
  const auto request_for = [&](bool with_app) {
    inv::InventoryRequest r;
    r.package_root = root / "pkg";
    kelvo_core::install::AndroidTarget target;
    target.native_library_dir = root / "lib";
    target.profile_root = root / "profile";
    // Setting this target is what makes the request an Android one. The platform then no longer
    // follows from the host, and the test runs the same on any desktop.
    r.target.android = target;
    // The package name becomes part of a file name: "io.example" gives
    // shared_prefs/io.example_preferences.xml below the application's folder.
    if (with_app) r.android_app = inv::AndroidApp{root / "app", "io.example"};
    return r;
  };
  auto with_app = inv::inventory_of(request_for(true));
  ASSERT_TRUE(with_app.has_value()) << with_app.error().message;
  EXPECT_EQ(with_app->roots.platform, inv::InventoryPlatform::Android);
  EXPECT_EQ(shown(with_app->roots.state, root), "<root>/profile/data");
  // The rows are full described() lines, so a wrong origin, backup rule or parent fails as well as
  // a wrong path. The state folder is profile/data here, while the host settings, launch profile
  // and title file lie one level higher, directly in the profile root.
  for (const std::string line : {
           "runtime_config <root>/profile/data/config/Ostrelin.android.json file default include settings in config",
           "android_host_config <root>/profile/Ostrelin.android.host.json file default optional settings",
           "touch_preferences <root>/app/shared_prefs/io.example_preferences.xml file default include settings",
           "texture_load <root>/profile/Azahar/load/textures/0004000000033600 directory legacy optional textures",
           // The same folder as "kelvo_logs", so neither is the other's parent.
           "game_logs <root>/profile/data/logs directory default exclude logs",
           "android_diagnostics <root>/app/files/diagnostics directory default exclude logs",
           "launch_profile <root>/profile/Ostrelin.android.launch.json file default exclude state",
           "android_title_file <root>/profile/Ostrelin.android.title.json file default exclude state",
       }) {
    const inv::Entry* e = with_app->entry(line.substr(0, line.find(' ')));
    ASSERT_NE(e, nullptr) << line;
    // Paths in the application's own folder are managed too.
    EXPECT_EQ(described(*e, root), line);
  }
  for (const char* name : {"crash_dumps", "title_plugins"}) EXPECT_EQ(with_app->entry(name), nullptr) << name;

  // Without the application's folder there is nowhere to place the two entries that lie below it,
  // so they are left out altogether and not listed as absent. The title file lies in the profile
  // root and is not affected.
  auto without_app = inv::inventory_of(request_for(false));
  ASSERT_TRUE(without_app.has_value());
  for (const char* name : {"touch_preferences", "android_diagnostics"})
    EXPECT_EQ(without_app->entry(name), nullptr) << name;
  EXPECT_NE(without_app->entry("android_title_file"), nullptr);
}

// The kind of installation follows from the host and the layout; the state folder is the
// activation root's "data" on every host.
TEST(InventoryRoots, PlatformAndStateFolderOfEachLayout) {
  kelvo_test::TempDir dir;
  const fs::path root = core_test::resolved(dir.path());
  // On Linux the two flags lead to three kinds: one shared folder is the portable kind, a separate
  // activation root is an AppImage, and a separate one with the flatpak flag is a Flatpak.
  const struct {
    HostPlatform host;
    bool separate_activation, flatpak;
    inv::InventoryPlatform platform;
    const char* state;
  } cases[] = {
      {HostPlatform::Windows, false, false, inv::InventoryPlatform::WindowsPortable, "<root>/pkg/data"},
      {HostPlatform::Linux, false, false, inv::InventoryPlatform::LinuxPortable, "<root>/pkg/data"},
      {HostPlatform::Linux, true, false, inv::InventoryPlatform::AppImage, "<root>/home/Ostrelin/data"},
      {HostPlatform::Linux, true, true, inv::InventoryPlatform::Flatpak, "<root>/home/Ostrelin/data"},
      {HostPlatform::MacOs, true, false, inv::InventoryPlatform::MacosApp, "<root>/home/Ostrelin/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(inv::code(c.platform)));
    // Nothing is created on disk for these rows. An inventory has to be possible for an
    // installation whose folders do not exist yet.
    inv::Installation installation = portable(root / "pkg", c.host);
    // The package stays at <root>/pkg and only the activation root moves, so the expected paths
    // below <root>/home/Ostrelin show which entries follow the activation root and which the
    // package.
    if (c.separate_activation) installation.layout.activation_root = root / "home" / "Ostrelin";
    installation.layout.flatpak = c.flatpak;
    auto inventory = inv::resolve_inventory(installation);
    ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
    EXPECT_EQ(inventory->roots.platform, c.platform);
    EXPECT_EQ(shown(inventory->roots.state, root), c.state);
    // The code in the document is compared with the one for the expected platform, so both ways of
    // asking for it have to agree.
    EXPECT_EQ(std::string(inv::code(c.platform)), core_test::member(inventory->to_value(), "platform"));
    EXPECT_EQ(shown(inventory->entry("installation_lock")->path, root), std::string(c.state) + "/.kelvo-activation.lock");
    // The game's logs lie in the activation root itself and not in the state folder below it:
    // <root>/home/Ostrelin/logs in the separate layouts, <root>/pkg/logs in the portable ones.
    EXPECT_EQ(shown(inventory->entry("game_logs")->path, root),
              shown(inventory->roots.activation, root) + "/logs");
  }
}

// Sizes are measured without ever following a link: a linked folder is present but counts
// nothing, and a link inside a folder is not entered.
TEST(InventorySizes, LinksAreNeverFollowed) {
  kelvo_test::TempDir dir;
  const fs::path root = core_test::resolved(dir.path());
  // The saves come to 3 and 4 bytes in two files, one of them a folder deeper. Following the link
  // would add the 100 bytes of big.bin and give 3 files and 107 bytes, so a mistake cannot pass
  // unnoticed.
  core_test::write(root / "pkg" / "data" / "savedata" / "a.sav", "abc");
  core_test::write(root / "pkg" / "data" / "savedata" / "slot" / "b.sav", "defg");
  core_test::write(root / "outside" / "big.bin", std::string(100, 'x'));
  std::string refused = kelvo_test::make_symlink(root / "outside", root / "pkg" / "data" / "savedata" / "linked");
  // Tried only when the first link could be made, so that the text in the skip message is the
  // reason of the first refusal. This link stands in the place of a whole catalogue folder, where
  // the first lies inside one.
  if (refused.empty()) refused = kelvo_test::make_symlink(root / "outside", root / "pkg" / "data" / "mods");
  if (!refused.empty()) GTEST_SKIP() << "links cannot be made here: " << refused;
  auto inventory = inv::resolve_inventory(portable(root / "pkg", HostPlatform::Windows, {}));
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  const inv::Entry& saves = *inventory->entry("save_data");
  EXPECT_EQ(saves.files, 2u);
  EXPECT_EQ(saves.size, 7u);
  const inv::Entry& mods = *inventory->entry("mods");
  // The entry is reached through a link and still counts as present, yet nothing behind the link
  // is measured. The one large file there would show as 1 file and 100 bytes.
  EXPECT_TRUE(mods.present);
  EXPECT_EQ(mods.files, 0u);
  EXPECT_EQ(mods.size, 0u);
}

}  // namespace inventory_test

namespace inventory_test {

// A link an ownership case makes: `at` leads to `target`, both relative to the test's folder.
struct Link {
  const char* target;
  const char* at;
};
using Rows = std::vector<std::pair<std::string, std::string>>;  // entry, path shown

// Takes the first list by value and extends that copy, so a shared constant such as
// kSettingsFolderDocuments can be used in several cases and stays unchanged.
Rows joined(Rows rows, const Rows& more) {
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

// The settings folder and the documents the runtime and the tool read in it, where the
// installation's settings file is named: the installation's own even where that file is a link
// into the user's folder, which hands over the file alone.
const Rows kSettingsFolderDocuments = {{"config", "<root>/pkg/data/config"},
                                       {"game_language", "<root>/pkg/data/config/game_language.json"},
                                       {"savestates_index", "<root>/pkg/data/config/savestates.json"},
                                       {"migrations", "<root>/pkg/data/config/migrations.json"},
                                       {"controls_config", "<root>/pkg/data/config/dir3o_controls.json"},
                                       {"environments", "<root>/pkg/data/config/environments"},
                                       {"launch_marker", "<root>/pkg/data/config/Ostrelin.json.launching"}};

// Writes the state folder's launch profile below `root` with these arguments, "<root>" in them
// standing for the test's folder.
void write_state_profile(const fs::path& root, const std::vector<std::string>& arguments) {
  // The marks are replaced before the arguments are turned into JSON, so the writer escapes
  // whatever the root contains. The file goes to the state folder of <root>/pkg, the place the
  // catalogue reads first there when the activation root holds no profile.
  std::vector<std::string> rooted;
  for (const std::string& a : arguments) rooted.push_back(with_root(a, root_text_of(root)));
  core_test::write(root / kelvo_base::os::path_from_utf8(kStateProfile), launch_profile_text(rooted));
}

// Makes the links below `root`, each in place of what stood at its name; empty, else why links
// cannot be made here.
std::string make_links(const fs::path& root, const std::vector<Link>& links) {
  std::string refused;
  for (const Link& link : links) {
    const fs::path at = root / kelvo_base::os::path_from_utf8(link.at);
    // Whatever stands at the name is removed with its content, so callers lay out their files
    // first and make the links last. After a refusal no further link is tried and the first reason
    // is the one returned, but the remaining names are still cleared, so the tree is then only fit
    // to be dropped.
    kelvo_test::remove_all(at);
    if (refused.empty()) refused = kelvo_test::make_symlink(root / kelvo_base::os::path_from_utf8(link.target), at);
  }
  return refused;
}

// Each entry of the rows at its path as shown, the installation's own (`owned`) or not (`foreign`).
void expect_ownership(const inv::Inventory& inventory, const fs::path& root, const Rows& owned, const Rows& foreign) {
  // Both lists go through the same checks and differ only in the ownership expected. The path is
  // compared as well, since an entry could have the right owner and still point at the wrong
  // place.
  for (const auto& [rows, own] : {std::pair{&owned, true}, std::pair{&foreign, false}}) {
    for (const auto& [name, path] : *rows) {
      const inv::Entry* e = inventory.entry(name);
      // An ASSERT leaves only this function, and the test calling it would carry on. The callers
      // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
      ASSERT_NE(e, nullptr) << name;
      EXPECT_EQ(shown(e->path, root), path) << name;
      EXPECT_EQ(e->owned, own) << name;
    }
  }
}

// Which locations are the installation's to archive, replace or remove: its own folders and
// what a link at one of its own names leads to, but neither the user's folder around a linked
// settings file nor a place a damaged launch profile names outside the installation.
TEST(InventoryOwnership, OwnFoldersLinkedFoldersAndForeignPlaces) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // of the state folder's profile, may name "<root>"
    std::vector<Link> links;
    Rows owned;
    Rows foreign;
  };
  // The two routes the linked cases start from. Both name places inside the package, so where a
  // link stands at one of them, the entry's path leaves the package through the link and not
  // through the profile.
  const std::vector<std::string> installed = {"--config", "<root>/pkg/data/config/Ostrelin.json", "--save-data",
                                              "<root>/pkg/data/savedata"};
  // Ownership follows the link, not the path alone. <root>/drive/saves is owned because
  // pkg/data/savedata leads there, although the profile names it directly; <root>/etc is not,
  // because no name of the installation leads to it. A linked file hands over that file under
  // whatever name it has, a linked folder everything in it. What is derived from a foreign route
  // is foreign too: with the settings file in etc, so are the language file and the save state
  // index beside it.
  const Case cases[] = {
      {"the profile the install writes",
       installed,
       {},
       {{"config", "<root>/pkg/data/config"},
        {"runtime_config", "<root>/pkg/data/config/Ostrelin.json"},
        {"environments", "<root>/pkg/data/config/environments"},
        {"save_data", "<root>/pkg/data/savedata"},
        {"runtime_state", "<root>/pkg/data/runtime-state.json"}},
       {}},
      // The link hands over the settings file alone; the runtime and the tool read the other
      // settings documents in the folder the settings file is named in.
      {"the settings file a link into the user's own folder",
       installed,
       {{"user/Ostrelin.json", "pkg/data/config/Ostrelin.json"}},
       joined(kSettingsFolderDocuments, {{"runtime_config", "<root>/user/Ostrelin.json"},
                                         {"romfs_mods", "<root>/pkg/data/config/romfs_mods.json"}}),
       {}},
      {"the settings file a link to another name",
       installed,
       {{"user/dot-ostrelin.json", "pkg/data/config/Ostrelin.json"}},
       {{"runtime_config", "<root>/user/dot-ostrelin.json"}, {"config", "<root>/pkg/data/config"}},
       {}},
      {"the config folder a link: handed over whole",
       installed,
       {{"user-config", "pkg/data/config"}},
       {{"config", "<root>/user-config"}, {"runtime_config", "<root>/user-config/Ostrelin.json"}},
       {}},
      {"the save folder a link the profile names directly",
       {"--config", "<root>/pkg/data/config/Ostrelin.json", "--save-data", "<root>/drive/saves"},
       {{"drive/saves", "pkg/data/savedata"}},
       {{"save_data", "<root>/drive/saves"}},
       {}},
      {"a route into the installation's own folders",
       {"--save-data", "<root>/pkg/data/other-saves", "--log-directory", "<root>/pkg/game-logs"},
       {},
       {{"save_data", "<root>/pkg/data/other-saves"}, {"game_logs", "<root>/pkg/game-logs"}},
       {}},
      {"a damaged profile routing out of the installation",
       {"--config", "<root>/etc/passwd", "--save-data", "<root>/etc", "--output", "<root>/etc/shadow",
        "--log-directory", "<root>/etc", "--controls-config", "<root>/etc/group", "--topscreen-config",
        "<root>/etc/top.json", "--savestate-directory", "<root>/etc/states"},
       {},
       {{"romfs_mods", "<root>/pkg/data/config/romfs_mods.json"},
        {"mods", "<root>/pkg/data/mods"},
        {"launch_profile", "<root>/pkg/data/Morrowgleam.launch.json"}},
       {{"config", "<root>/etc"},
        {"runtime_config", "<root>/etc/passwd"},
        {"game_language", "<root>/etc/game_language.json"},
        {"savestates_index", "<root>/etc/savestates.json"},
        {"environments", "<root>/etc/environments"},
        {"controls_config", "<root>/etc/group"},
        {"topscreen_config", "<root>/etc/top.json"},
        {"save_data", "<root>/etc"},
        {"crash_dumps", "<root>/etc/crashes"},
        {"save_states", "<root>/etc/states"},
        {"runtime_state", "<root>/etc/shadow"},
        {"game_logs", "<root>/etc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    const fs::path root = core_test::resolved(dir.path());
    // Everything is created in every case, also what only one of them needs. "etc" is a folder in
    // the test's own tree, not the system's, and the profile reaches it by the "<root>" in its
    // arguments.
    for (const char* folder : {"pkg/data/config", "user", "user-config", "drive/saves", "etc"})
      fs::create_directories(root / kelvo_base::os::path_from_utf8(folder));
    for (const char* file : {"user/Ostrelin.json", "user/dot-ostrelin.json", "user-config/Ostrelin.json", "etc/passwd"})
      core_test::write(root / kelvo_base::os::path_from_utf8(file), "{}");
    write_state_profile(root, c.arguments);
    // The links come last because each replaces a file or folder made above. A link to a file made
    // the other way round would be written through.
    if (const std::string refused = make_links(root, c.links); !refused.empty()) {
      // A notice in the style of the test framework instead of GTEST_SKIP, which would leave the
      // whole test. The cases without links still have to run on a host that refuses links.
      std::cout << "[  SKIPPED ] " << c.name << ": links cannot be made here: " << refused << "\n";
      continue;
    }
    auto inventory = inv::resolve_inventory(
        portable(root / "pkg", HostPlatform::Windows, {{"APPDATA", root_text_of(root) + "/appdata"}}));
    ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
    ASSERT_NO_FATAL_FAILURE(expect_ownership(*inventory, root, c.owned, c.foreign));
    // The document stays as it was: ownership is no member of it.
    const JsonObject document = inventory->to_value();
    // Ownership is known to the program only and must not become part of the format that readers
    // of the document rely on.
    for (const JsonValue& entry : *document.find("entries")->as_array())
      EXPECT_EQ(entry.as_object()->find("owned"), nullptr);
    // In an installation's own layout every location is its own.
    if (c.foreign.empty()) {
      // Checks the whole catalogue and not just the rows listed. This includes the emulator's
      // texture folders under APPDATA, which lie outside the package: they are "unmanaged" in the
      // described lines and still owned, so the two flags answer different questions.
      for (const inv::Entry& e : inventory->entries) EXPECT_TRUE(e.owned) << e.logical_name;
    }
  }
}

}  // namespace inventory_test

namespace inventory_test {

// The same rule on the Linux host layout, for the places a launch profile, the environment or a
// link can lead out of the installation: a title id that is not one (in the profile, which is
// then damaged as a whole, or in the environment, which names only the texture folders), a save
// folder linked elsewhere beside another folder of save states, a settings file linked in from
// the user's folder, and a profile route into a user folder.
TEST(InventoryOwnership, PlacesReachedFromOutsideOnTheLinuxLayout) {
#ifdef _WIN32
  // The layout's absolute POSIX paths ("/") are not absolute on a Windows host; the table of
  // that host's own layout covers it.
  GTEST_SKIP() << "the Linux host layout's paths are POSIX paths";
#endif
  // The names are strings here and not literals as in the other tables, because part of the cases
  // is generated with the title id in the name.
  struct Case {
    std::string name;
    // Looked up by flag while the installed profile is written below. Only the value of a flag
    // already in that profile is replaced; a flag it does not have would be passed over without
    // notice.
    std::map<std::string, std::string> routes;  // the installed profile's values replaced
    Environment env;
    std::vector<Link> links;
    Rows owned;
    Rows foreign;
    // Sizes are measured, except where a place not the installation's is the file system's root.
    bool sizes = true;
  };
  // The environment sets XDG_DATA_HOME to <root>/share, so the emulator's load folders are below
  // this path and the title id is appended to it. The damaged ids act on exactly this joining.
  const std::string emulator_load = "<root>/share/azahar/load/textures/";
  // Everything the damaged profile routes to is left alone, even inside the installation; the
  // places it does not route stay the installation's.
  const Rows untouched_by_the_profile = {{"mods", "<root>/pkg/data/mods"},
                                         {"romfs_mods", "<root>/pkg/data/config/romfs_mods.json"},
                                         {"kelvo_logs", "<root>/pkg/data/logs"},
                                         {"launch_profile", "<root>/pkg/data/Morrowgleam.launch.json"}};
  // These places all lie inside the package and are where the install itself puts them. The same
  // rows are expected as foreign when the profile is damaged and as owned when it is intact, so
  // the trust in the profile decides and not the path.
  const Rows through_the_profile = {{"save_data", "<root>/pkg/data/savedata"},
                                    {"config", "<root>/pkg/data/config"},
                                    {"runtime_config", "<root>/pkg/data/config/Ostrelin.json"},
                                    {"game_language", "<root>/pkg/data/config/game_language.json"},
                                    {"save_states", "<root>/pkg/data/savestates"},
                                    {"game_logs", "<root>/pkg/data/logs"},
                                    {"runtime_state", "<root>/pkg/data/runtime-state.json"},
                                    {"texture_dump", "<root>/pkg/data/textures/dump/" + std::string(kTitle)}};
  // Each title id that is not one, with the folder the emulator's load folder then names.
  const std::pair<std::string, std::string> damaged_titles[] = {
      {"..", "<root>/share/azahar/load"},
      {"../../..", "<root>/share"},
      // Upper-cased as every title id, an absolute path names a folder whose name has no
      // lower-case letter: the file system's root.
      {"/", "/"},
      {"00040000/00033600", emulator_load + "00040000/00033600"},
  };
  std::vector<Case> cases;
  // The id is joined to share/azahar/load/textures as a path. ".." goes up one level to
  // share/azahar/load, "../../.." three levels to share, and an absolute path replaces everything
  // before it. An id with a separator inside stays below the textures folder but names a folder
  // two levels down, so it is no title's folder either.
  for (const auto& [title, folder] : damaged_titles) {
    Case in_profile{"the profile's title id " + title, {{"--title-id", title}}, {}, {}, untouched_by_the_profile,
                    through_the_profile};
    // The installed profile does route the load folder into the package, but that folder is not
    // created here. The emulator's folder is used instead, and with it the title id comes into
    // play. The dump route keeps its valid title, as only the value of --title-id is replaced.
    in_profile.foreign.emplace_back("texture_load", folder);
    in_profile.sizes = title != "/";
    cases.push_back(std::move(in_profile));
    // The counterpart with an intact profile: the rows that were foreign above are owned now, and
    // the texture folder is the only place affected by the bad id.
    Case in_environment{"the environment's title id " + title, {}, {{"DIR3O_AZAHAR_TITLE_ID", title}}, {},
                        through_the_profile, {{"texture_load", folder}}, title != "/"};
    in_environment.owned.insert(in_environment.owned.end(), untouched_by_the_profile.begin(),
                                untouched_by_the_profile.end());
    cases.push_back(std::move(in_environment));
  }
  // The link hands over U/sync/saves and nothing beside it. The folder U/sync/savestates next to
  // the link's target holds a state file, so it is the save state folder in use although the
  // profile routes to pkg/data/savestates, but it is not the installation's.
  cases.push_back({"the save folder a link, another folder of save states beside its target",
                   {},
                   {},
                   {{"U/sync/saves", "pkg/data/savedata"}},
                   {{"save_data", "<root>/U/sync/saves"},
                    {"texture_load", emulator_load + kTitle},
                    {"config", "<root>/pkg/data/config"}},
                   {{"save_states", "<root>/U/sync/savestates"}}});
  cases.push_back({"the settings file a link into the user's folder",
                   {},
                   {},
                   {{"U/dotfiles/Ostrelin.json", "pkg/data/config/Ostrelin.json"}},
                   joined(kSettingsFolderDocuments, {{"runtime_config", "<root>/U/dotfiles/Ostrelin.json"}}),
                   {}});
  // The profile is well formed here and only two of its routes lead outside. Those two places are
  // foreign, while the rest of what it routes remains owned, unlike in the cases where a bad title
  // id discredits all of it.
  cases.push_back({"profile routes into a user folder",
                   {{"--savestate-directory", "<root>/U/states"}, {"--log-directory", "<root>/U/logs"}},
                   {},
                   {},
                   {{"save_data", "<root>/pkg/data/savedata"}, {"config", "<root>/pkg/data/config"}},
                   {{"save_states", "<root>/U/states"}, {"game_logs", "<root>/U/logs"}}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    const fs::path root = core_test::resolved(dir.path());
    const std::string root_text = kelvo_base::os::path_to_utf8(root);
    // The profile the install writes for a runtime that takes managed data paths.
    std::vector<std::pair<std::string, std::string>> routes = {
        {"--config", "<root>/pkg/data/config/Ostrelin.json"},
        {"--save-data", "<root>/pkg/data/savedata"},
        {"--output", "<root>/pkg/data/runtime-state.json"},
        {"--log-directory", "<root>/pkg/data/logs"},
        {"--savestate-directory", "<root>/pkg/data/savestates"},
        {"--texture-load-directory", "<root>/pkg/data/textures/load/" + std::string(kTitle)},
        {"--texture-dump-directory", "<root>/pkg/data/textures/dump/" + std::string(kTitle)},
        {"--title-id", kTitle}};
    std::vector<std::string> arguments;
    // The pairs are flattened into the flag and value order the profile uses. A case changes
    // single values this way and leaves the others as an install writes them.
    for (auto& [flag, value] : routes) {
      if (auto replaced = c.routes.find(flag); replaced != c.routes.end()) value = replaced->second;
      arguments.push_back(flag);
      arguments.push_back(value);
    }
    write_state_profile(root, arguments);
    // The emulator's folder of the real title and the nested one of the damaged id both exist, so
    // a foreign entry cannot show 0 files merely because its folder is missing. The nested one is
    // left empty.
    for (const char* folder : {"pkg/data/config", "pkg/data/savedata", "U/sync/saves", "U/states",
                               "share/azahar/load/textures/0004000000033600", "share/azahar/load/textures/00040000/00033600"})
      fs::create_directories(root / kelvo_base::os::path_from_utf8(folder));
    // notes.txt and keep.txt lie where the ids "../../.." and ".." lead, so a walk through those
    // places would count at least one file and fail the check for 0 below. The state file in
    // U/sync/savestates does the same for the case with the linked save folder.
    for (const char* file : {"U/dotfiles/Ostrelin.json", "U/sync/savestates/other-machine.state", "share/notes.txt",
                             "share/azahar/load/keep.txt"})
      core_test::write(root / kelvo_base::os::path_from_utf8(file), "{}");
    if (const std::string refused = make_links(root, c.links); !refused.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": links cannot be made here: " << refused << "\n";
      continue;
    }
    Environment env = {{"XDG_DATA_HOME", root_text + "/share"}, {"HOME", root_text + "/home"}};
    // The case's values come after the two defaults and may replace them. "<root>" is filled in
    // here, as the test's folder is not known when the table is built.
    for (const auto& [name, value] : c.env) env[name] = with_root(value, root_text);
    inv::Installation installation = portable(root / "pkg", HostPlatform::Linux, env);
    installation.sizes = c.sizes;
    auto inventory = inv::resolve_inventory(installation);
    ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
    EXPECT_EQ(inventory->roots.platform, inv::InventoryPlatform::LinuxPortable);
    // A place that is not the installation's is not walked to measure it.
    for (const inv::Entry& e : inventory->entries)
      if (!e.owned) EXPECT_EQ(e.files, 0u) << e.logical_name;
    // The rows are checked after the file counts, because a missing entry or a null pointer here
    // ends the test for this and all later cases.
    ASSERT_NO_FATAL_FAILURE(expect_ownership(*inventory, root, c.owned, c.foreign));
    // Whatever is not named above is the installation's only where it lies inside it.
    for (const inv::Entry& e : inventory->entries) {
      // Entries that a row names are already checked one by one, and some are rightly owned
      // outside the package, such as the target of a link. They are left out so that the general
      // rule below applies to the rest.
      const bool listed = std::any_of(c.owned.begin(), c.owned.end(), [&](const auto& r) { return r.first == e.logical_name; }) ||
                          std::any_of(c.foreign.begin(), c.foreign.end(), [&](const auto& r) { return r.first == e.logical_name; });
      // Besides the package, two places are allowed: the emulator's load and dump folders of the
      // default title. They are allowed for that title alone, so an owned entry in share, or in
      // another title's folder, fails and is reported with its path.
      if (e.owned && !listed) EXPECT_TRUE(inv::is_within(e.path, root / "pkg") || inv::is_within(e.path, root / "share" / "azahar" / "load" / "textures" / kTitle) ||
                                          inv::is_within(e.path, root / "share" / "azahar" / "dump" / "textures" / kTitle))
          << e.logical_name << " " << shown(e.path, root);
    }
  }
}

}  // namespace inventory_test
