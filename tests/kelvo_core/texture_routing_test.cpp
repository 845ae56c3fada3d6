// Where the runtime loads custom textures from, as the custom-textures document tells it: the
// "texture_load" entry of a hand-made inventory at the managed folder, at the same folder in
// other letter case or at another folder, for each way its place was chosen; and the texture
// switch changed through the settings operation while the game runs and after it ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installed_title.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/enhancements/enhancements.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "support/child_process.hpp"
#include "support/json_print.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace texture_routing_test {

namespace fs = std::filesystem;
namespace enh = kelvo_core::enhancements;
namespace inv = kelvo_core::inventory;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

constexpr const char* kTitleId = "000400000F0C5E00";
constexpr const char* kLoadVariable = "DIR3O_AZAHAR_LOAD_DIRECTORY";

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, bytes);
}

// The runtime's settings with the texture switch and load folder given.
std::string runtime_settings(bool load_custom_textures, const std::string& load_directory) {
  JsonObject azahar{{"DumpTextures", JsonValue(false)},
                    {"LoadCustomTextures", JsonValue(load_custom_textures)},
                    {"LoadDirectory", JsonValue(load_directory)},
                    {"DumpDirectory", JsonValue("dumps")}};
  JsonObject graphics{{"SchemaVersion", JsonValue(12)},
                      {"ResolutionFactor", JsonValue(3)},
                      {"TexturePacks", JsonValue(JsonObject{{"Azahar", JsonValue(std::move(azahar))}})}};
  JsonObject settings{{"Graphics", JsonValue(std::move(graphics))},
                      {"Audio", JsonValue(JsonObject{{"Volume", JsonValue(0.5)}})}};
  return kelvo_base::legacy_json::pretty_file_bytes(JsonValue(std::move(settings)));
}

// Where the "texture_load" entry points.
enum class Place { Managed, ManagedOtherCase, Other, NoEntry };
// What lies at the other folder.
enum class OtherFolder { Missing, Empty, WithFiles };
// Which folder "legacy_folder" names.
enum class Legacy { None, Effective, LegacyEntry, EffectiveWhereCaseFolds };

struct Row {
  const char* name;
  inv::EntryOrigin origin = inv::EntryOrigin::Default;
  Place place = Place::Managed;
  OtherFolder other = OtherFolder::WithFiles;
  bool variable = false;      // the load-folder variable is set
  bool legacy_entry = false;  // the inventory lists "texture_load_legacy"
  bool title = true;          // the installed title id is known
  bool enabled = true;        // the runtime's switch
  int managed_files = 2;
  // Expected.
  bool routed = false;
  const char* shadowed_by = nullptr;  // null when none
  Legacy legacy_folder = Legacy::None;
  bool applied = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class CustomTextureRouting : public ::testing::TestWithParam<Row> {};

TEST_P(CustomTextureRouting, TellsWhetherTheManagedFolderIsTheOneLoaded) {
  const Row& row = GetParam();
  kelvo_test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path managed = data / "textures" / "load" / kTitleId;
  for (int i = 0; i < row.managed_files; ++i) put(managed / ("tex1_8x8_" + std::to_string(i) + ".png"), "x");
  // The managed folder's own name in lower case: the same folder to the runtime on any host.
  const fs::path other_case = data / "textures" / "load" / "000400000f0c5e00";
  const fs::path other = dir / "azahar" / "load" / "textures" / kTitleId;
  if (row.other == OtherFolder::Empty) fs::create_directories(other);
  if (row.other == OtherFolder::WithFiles) put(other / "tex1_8x8_a.png", "x");
  const fs::path older = dir / "older" / "load" / kTitleId;
  put(data / "config" / "Ostrelin.json", runtime_settings(row.enabled, ""));
  kelvo_test::ScopedEnv env;
  env.set(kLoadVariable, row.variable ? std::optional<std::string>(kelvo_base::os::path_to_utf8(other)) : std::nullopt);

  inv::Inventory inventory;
  inventory.roots.data = data;
  inventory.roots.platform = inv::InventoryPlatform::LinuxPortable;
  if (row.place != Place::NoEntry) {
    inv::Entry load;
    load.logical_name = "texture_load";
    load.path = row.place == Place::Managed ? managed : row.place == Place::ManagedOtherCase ? other_case : other;
    load.origin = row.origin;
    load.category = inv::Category::Textures;
    inventory.entries.push_back(load);
  }
  if (row.legacy_entry) {
    inv::Entry legacy;
    legacy.logical_name = "texture_load_legacy";
    legacy.path = older;
    legacy.origin = inv::EntryOrigin::Legacy;
    legacy.active = false;
    inventory.entries.push_back(legacy);
  }

  const JsonValue doc = enh::custom_textures(inventory, row.title ? std::optional<std::string>(kTitleId) : std::nullopt);
  ASSERT_TRUE(doc.as_object());
  const JsonObject& o = *doc.as_object();
  const auto text = [](const fs::path& p) { return JsonValue(kelvo_base::os::path_to_utf8(p)); };
  std::vector<std::string> keys;
  for (const auto& [key, value] : o) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "files", "enabled", "settings", "settings_error",
                                            "effective_folder", "routed", "shadowed_by", "legacy_folder", "applied"}));
  EXPECT_EQ(*o.find("folder"), row.title ? text(managed) : JsonValue());
  EXPECT_EQ(*o.find("files"), JsonValue(row.title ? row.managed_files : 0));
  EXPECT_EQ(*o.find("enabled"), JsonValue(row.enabled));
  EXPECT_EQ(*o.find("settings"),
            JsonValue(JsonObject{{"load_custom_textures", JsonValue(row.enabled)}, {"load_directory", JsonValue("")}}));
  EXPECT_EQ(*o.find("settings_error"), JsonValue());
  const JsonValue effective = row.place == Place::NoEntry ? JsonValue() : text(inventory.entries.front().path);
  EXPECT_EQ(*o.find("effective_folder"), effective);
  EXPECT_EQ(*o.find("routed"), JsonValue(row.routed));
  EXPECT_EQ(*o.find("shadowed_by"), row.shadowed_by ? JsonValue(row.shadowed_by) : JsonValue());
  JsonValue legacy_folder;
  if (row.legacy_folder == Legacy::Effective) legacy_folder = effective;
  if (row.legacy_folder == Legacy::LegacyEntry) legacy_folder = text(older);
  // The lower-case name holds the managed files only where the file system folds letter case.
  if (row.legacy_folder == Legacy::EffectiveWhereCaseFolds && fs::is_directory(other_case)) legacy_folder = effective;
  EXPECT_EQ(*o.find("legacy_folder"), legacy_folder);
  EXPECT_EQ(*o.find("applied"), JsonValue(row.applied));
}

using O = inv::EntryOrigin;

INSTANTIATE_TEST_SUITE_P(
    OriginAndPlace, CustomTextureRouting,
    ::testing::Values(
        Row{.name = "default_at_the_managed_folder", .routed = true, .applied = true},
        Row{.name = "default_in_other_letter_case", .place = Place::ManagedOtherCase, .routed = true, .applied = true},
        Row{.name = "default_elsewhere", .place = Place::Other},
        Row{.name = "explicit_at_the_managed_folder",
            .origin = O::Explicit,
            .variable = true,
            .routed = true,
            .applied = true},
        Row{.name = "explicit_in_other_letter_case",
            .origin = O::Explicit,
            .place = Place::ManagedOtherCase,
            .routed = true,
            .applied = true},
        Row{.name = "explicit_elsewhere_by_the_variable",
            .origin = O::Explicit,
            .place = Place::Other,
            .variable = true,
            .shadowed_by = "environment"},
        Row{.name = "explicit_elsewhere_by_the_settings", .origin = O::Explicit, .place = Place::Other, .shadowed_by = "settings"},
        // A legacy entry that holds textures is offered as the folder to take them from.
        Row{.name = "legacy_at_the_managed_folder",
            .origin = O::Legacy,
            .routed = true,
            .legacy_folder = Legacy::Effective,
            .applied = true},
        Row{.name = "legacy_in_other_letter_case",
            .origin = O::Legacy,
            .place = Place::ManagedOtherCase,
            .routed = true,
            .legacy_folder = Legacy::EffectiveWhereCaseFolds,
            .applied = true},
        Row{.name = "legacy_elsewhere_in_the_emulator_folder",
            .origin = O::Legacy,
            .place = Place::Other,
            .shadowed_by = "azahar_folder",
            .legacy_folder = Legacy::Effective},
        Row{.name = "legacy_elsewhere_in_an_empty_emulator_folder",
            .origin = O::Legacy,
            .place = Place::Other,
            .other = OtherFolder::Empty,
            .shadowed_by = "azahar_folder"},
        Row{.name = "legacy_elsewhere_at_an_older_profile_folder",
            .origin = O::Legacy,
            .place = Place::Other,
            .other = OtherFolder::Missing,
            .shadowed_by = "older_profile"},
        Row{.name = "no_texture_load_entry", .place = Place::NoEntry},
        Row{.name = "the_older_folder_listed_beside",
            .legacy_entry = true,
            .routed = true,
            .legacy_folder = Legacy::LegacyEntry,
            .applied = true},
        // Routed, but the runtime will not load them, or there is nothing to load.
        Row{.name = "switch_off", .enabled = false, .routed = true},
        Row{.name = "managed_folder_empty", .managed_files = 0, .routed = true},
        // Without a title id there is no managed folder, but the origin still tells why.
        Row{.name = "no_title_at_the_managed_folder", .title = false},
        Row{.name = "no_title_at_an_older_profile_folder",
            .origin = O::Legacy,
            .place = Place::Other,
            .other = OtherFolder::Missing,
            .title = false,
            .shadowed_by = "older_profile"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The texture settings of an installation whose game is running: the change is refused before
// the settings file is touched; once the game has ended, resetting the load folder clears it and
// leaves the switch and every other setting as they were.
TEST(TextureSettingsChange, WaitsForTheGameAndResetsOnlyTheLoadFolder) {
  kelvo_test::ScopedEnv env;
  env.unset(kLoadVariable);
  kelvo_core_test::InstalledTitle t;
  const fs::path settings = t.data / "config" / "Ostrelin.json";
  const std::string packs = kelvo_base::os::path_to_utf8(t.dir / "packs");
  put(settings, runtime_settings(true, packs));
  const std::string before = kelvo_test::read_file(settings);

  inv::InventoryRequest request;
  request.package_root = t.package.root;
  request.data_root = t.data;
  request.target = kelvo_core::install::InstallTarget::desktop();
  request.sizes = false;
  enh::EnhancementChanges reset;
  reset.use_managed_texture_folder = true;

  {
    auto game = kelvo_test::ChildProcess::start(kelvo_test::fake_program("lock_holder"),
                                                {"game", kelvo_base::os::path_to_utf8(t.activation_root())});
    ASSERT_EQ(game.read_line(), "locked");
    const auto refused = enh::change_settings(request, reset, t.cancel);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, kelvo_base::ErrorKind::Busy);
    EXPECT_EQ(refused.error().reason, kelvo_base::ErrorReason::GameRunning);
    EXPECT_EQ(refused.error().operation, kelvo_base::ErrorOperation::SettingsSave);
    EXPECT_EQ(kelvo_test::read_file(settings), before);
  }

  const auto changed = enh::change_settings(request, reset, t.cancel);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(JsonValue(*kelvo_base::fsutil::load_json_object(settings)),
            kelvo_test::json(runtime_settings(true, "")));
  const JsonObject& textures = *changed->as_object()->find("custom_textures")->as_object();
  EXPECT_EQ(*textures.find("settings"), kelvo_test::json(R"({"load_custom_textures": true, "load_directory": ""})"));
  EXPECT_EQ(*textures.find("enabled"), JsonValue(true));
}

}  // namespace texture_routing_test
