/*
 * Pins when installed enhancements must be re-applied, how the HD pack preference is stored, and
 * what the status document, the one-line diagnostics and the texture import report. The truth
 * table feeds plain inputs to the decision and touches no disk, while the preference test works in
 * a temporary folder. The remaining tests share a fixture that owns one installed title. They
 * first check the answers without a game, then call install(), and where needed rewrite the
 * title's state and overlay record so that it appears to carry enhancements. Expected lines,
 * member names and error texts are compared literally, so rewording one means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "installed_title.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/enhancements/enhancements.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace enhancements_status_test {

namespace fs = std::filesystem;
namespace enh = kelvo_core::enhancements;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core_test::InstalledTitle;
using kelvo_mods::archive::StoredState;

// Creates the parent folders first, so a test can write straight into a tree that does not exist
// yet. Folders already there are left as they are.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, bytes);
}

// An HD pack or mod needs applying when it is wanted, stored (Archive or Ready) and not yet
// carried, or when it is unwanted but still carried, because taking it out also means applying.
// The stored state matters only for adding: a disabled mod that is carried gives true for Missing,
// Ready and unknown alike. Without a contract or an installed title the answer is false.
TEST(ApplyNeeded, TruthTable) {
  using Archive = enh::ApplyInputs::Archive;
  using Romfs = enh::ApplyInputs::CustomRomfs;
  constexpr auto R = StoredState::Ready;
  constexpr auto A = StoredState::Archive;
  constexpr auto M = StoredState::Missing;
  // An empty optional stands for a state that could not be determined. For a wanted pack it counts
  // like Missing: nothing can be added from it.
  const std::optional<StoredState> failed;
  // The members are, in order: contract present, stored state, wanted, carried. So {true, A, true,
  // false} reads as a pack that has a contract, is stored as an archive, is wanted and is not in
  // the title, which gives true.
  const Archive off{true, M, false, false};  // nothing wanted, nothing carried
  // The Romfs members are, in order: switched on, applicable, carried, current. {true, true, true,
  // false} is carried but out of date and needs applying, while {false, true, true, true} needs it
  // because a folder switched off must be taken out again.
  const struct {
    const char* what;
    bool installed;
    Archive hd;
    Archive mod;
    Romfs romfs;
    bool needed;
  } cases[] = {
      {"nothing to do", true, off, off, {}, false},
      // The HD pack.
      {"hd wanted and stored", true, {true, A, true, false}, off, {}, true},
      {"hd wanted and prepared", true, {true, R, true, false}, off, {}, true},
      {"hd wanted, nothing stored", true, {true, M, true, false}, off, {}, false},
      {"hd wanted, state unknown", true, {true, failed, true, false}, off, {}, false},
      {"hd off but carried, nothing stored", true, {true, M, false, true}, off, {}, true},
      {"hd on and carried", true, {true, R, true, true}, off, {}, false},
      {"hd carried, no contract", true, {false, M, false, true}, off, {}, false},
      // The mod.
      {"mod enabled, stored, not carried", true, off, {true, A, true, false}, {}, true},
      {"mod enabled, missing, not carried", true, off, {true, M, true, false}, {}, false},
      {"mod disabled, missing, carried", true, off, {true, M, false, true}, {}, true},
      {"mod disabled, unknown, carried", true, off, {true, failed, false, true}, {}, true},
      {"mod disabled, ready, carried", true, off, {true, R, false, true}, {}, true},
      {"mod enabled, ready, carried", true, off, {true, R, true, true}, {}, false},
      {"mod enabled, missing, carried", true, off, {true, M, true, true}, {}, false},
      {"mod without contract", true, off, {false, R, true, false}, {}, false},
      // The custom RomFS folder.
      {"romfs on, applicable, not current", true, off, off, {true, true, true, false}, true},
      {"romfs on, applicable, current", true, off, off, {true, true, true, true}, false},
      {"romfs on, not applicable", true, off, off, {true, false, false, false}, false},
      {"romfs off, carried", true, off, off, {false, true, true, true}, true},
      {"romfs off, not carried", true, off, off, {false, true, false, false}, false},
      // Without an installed title nothing is needed, whatever is wanted or stored.
      {"not installed", false, {true, R, true, false}, {true, A, true, false}, {true, true, false, false}, false},
  };
  for (const auto& c : cases) {
    enh::ApplyInputs inputs;
    inputs.installed = c.installed;
    inputs.hd_pack = c.hd;
    // The one mod under test becomes a list of one, so each row's result depends on a single mod.
    inputs.mods = {c.mod};
    inputs.custom_romfs = c.romfs;
    EXPECT_EQ(enh::apply_needed(inputs), c.needed) << c.what;
  }
}

// Saving merges into the existing file: "theme" survives, the old "format" value is replaced by
// the current one, and the flag is set. When the file cannot be parsed there is nothing to merge,
// so the save still succeeds and leaves just the format and the flag.
TEST(HdPackPreference, SavingKeepsOtherMembersAndReplacesAMalformedFile) {
  kelvo_test::TempDir dir;
  const fs::path file = enh::preferences_path(dir.path());
  EXPECT_EQ(file, dir.path() / "config" / "kelvo.json");
  ASSERT_TRUE(enh::set_hd_pack_enabled(dir.path(), false).has_value());  // creates the folder
  EXPECT_FALSE(enh::hd_pack_enabled(dir.path()));
  put(file, R"({"theme": "dark", "hd_interface_pack": false, "format": "old"})");
  ASSERT_TRUE(enh::set_hd_pack_enabled(dir.path(), true).has_value());
  EXPECT_EQ(JsonValue(*kelvo_base::fsutil::load_json_object(file)),
            kelvo_test::json(R"({"format": "ostrelin_kelvo_preferences_v1", "hd_interface_pack": true, "theme": "dark"})"));
  put(file, "{broken");
  ASSERT_TRUE(enh::set_hd_pack_enabled(dir.path(), false).has_value());
  EXPECT_EQ(JsonValue(*kelvo_base::fsutil::load_json_object(file)),
            kelvo_test::json(R"({"format": "ostrelin_kelvo_preferences_v1", "hd_interface_pack": false})"));
}

// Holds one InstalledTitle per test, which starts without a game until the test calls
// t_.install(). The request and the folders are derived from it on each call, so status(),
// import_textures() and the diagnostics all look at the same data root.
class InstalledEnhancements : public ::testing::Test {
 protected:
  kelvo_core::inventory::InventoryRequest request() const {
    kelvo_core::inventory::InventoryRequest r;
    r.package_root = t_.package.root;
    r.data_root = t_.data;
    r.target = kelvo_core::install::InstallTarget::desktop();
    r.sizes = false;
    return r;
  }

  // Makes the prepared title's state record the HD pack and an overlay record holding this.
  void carry(const JsonObject& record) {
    const fs::path title = t_.prepared_title();
    const fs::path state_file = title / "kelvo-state.json";
    JsonObject state = *kelvo_base::fsutil::load_json_object(state_file);
    // Starts from the runtime members already in the state, so install()'s other entries stay. If
    // "runtime" is absent or not an object, it starts empty.
    JsonObject runtime = state.find("runtime") && state.find("runtime")->as_object() ? *state.find("runtime")->as_object()
                                                                                     : JsonObject();
    // An empty object is enough: the tests below expect the pack to be reported as applied from
    // the presence of this member.
    runtime.insert_or_assign("ui_texture_pack", JsonValue(JsonObject{}));
    // Only the path is recorded here. The helper writes import.json into the overlay folder but
    // does not create romfs.bin.
    runtime.insert_or_assign("romfs_overlay", JsonValue(JsonObject{{"path", JsonValue("overlay/romfs.bin")}}));
    state.insert_or_assign("runtime", JsonValue(std::move(runtime)));
    ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(state_file, JsonValue(std::move(state))).has_value());
    ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(title / "overlay" / "import.json", JsonValue(record)).has_value());
  }

  // The folder is named after the installed game's title id, which is why an import cannot choose
  // its destination before there is a game.
  fs::path texture_folder() const { return t_.data / "textures" / "load" / "000400000F0C5E00"; }

  InstalledTitle t_;
};

// A data root without a game and a path that does not exist give the same line. In the status
// document the preference and the installation are independent: the pack reads as enabled but not
// applied, and apply_needed stays false because no title could take it.
TEST_F(InstalledEnhancements, StatusAndLineOfAnInstallationWithoutAGame) {
  EXPECT_EQ(enh::diagnostics_line(t_.data), "Enhancements: no installed game");
  EXPECT_EQ(enh::diagnostics_line(t_.dir / "nowhere"), "Enhancements: no installed game");
  ASSERT_TRUE(enh::set_hd_pack_enabled(t_.data, true).has_value());
  const auto doc = enh::status(request(), t_.cancel);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const JsonObject& o = *doc->as_object();
  EXPECT_EQ(*o.find("format"), JsonValue("ostrelin_enhancements_v1"));
  EXPECT_EQ(*o.find("installed"), JsonValue(false));
  EXPECT_TRUE(o.find("recipe")->is_null());
  EXPECT_TRUE(o.find("title_id")->is_null());
  EXPECT_EQ(*o.find("hd_pack")->as_object()->find("applied"), JsonValue(false));
  EXPECT_EQ(*o.find("hd_pack")->as_object()->find("enabled"), JsonValue(true));
  EXPECT_EQ(*o.find("custom_romfs")->as_object()->find("applied"), JsonValue(false));
  EXPECT_EQ(*o.find("apply_needed"), JsonValue(false));
  // The expected list is not alphabetical, so this pins the order in which the members are
  // iterated as well as their names. A new status member has to be added here at its place.
  std::vector<std::string> keys;
  for (const auto& [key, value] : o) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "installed", "recipe", "title_id", "retained_sources",
                                            "game_running", "hd_pack", "mods", "mod_settings_error", "custom_textures",
                                            "custom_romfs", "hud_layout", "apply_needed"}));
}

TEST_F(InstalledEnhancements, DiagnosticsLineNamesWhatTheTitleCarries) {
  t_.install();
  const std::string plain = enh::diagnostics_line(t_.data);
  // rfind(prefix, 0) can match only at position 0, so it is a starts-with test. The words between
  // this prefix and the suffix checked next are left open.
  EXPECT_EQ(plain.rfind("Enhancements: HD interface pack not applied; mods none; custom textures ", 0), 0u) << plain;
  EXPECT_TRUE(plain.ends_with(" (0 files in the managed folder); custom RomFS folder off")) << plain;

  // The odd entries test the filtering: mods with a numeric id or without an object are skipped,
  // leaving two names, and the 7 among the 13 paths is dropped, leaving 12. "files" says 3 on
  // purpose, to show which report uses which number.
  JsonObject record{
      {"mods", kelvo_test::json(R"([{"id": 5}, {"id": "vanilla_plus_link"}, "x", {"id": "second"}])")},
      {"custom_romfs",
       kelvo_test::json(R"({"files": 3, "paths": ["p1", "p2", 7, "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10",
                                                 "p11", "p12"]})")}};
  carry(record);
  for (const char* name : {"a.png", "b.png"}) put(texture_folder() / name, "x");
  // The nested file brings the count to 3, so the managed folder is counted with its subfolders.
  put(texture_folder() / "sub" / "c.png", "x");
  const std::string line = enh::diagnostics_line(t_.data);
  EXPECT_EQ(line.rfind("Enhancements: HD interface pack applied; mods vanilla_plus_link, second; custom textures ", 0), 0u)
      << line;
  // The line prints the record's own "files" value, 3, and cuts the path list after ten, so p11
  // and p12 do not appear.
  EXPECT_TRUE(line.ends_with(" (3 files in the managed folder); custom RomFS folder ACTIVE (unsupported), 3 files: "
                             "p1, p2, p3, p4, p5, p6, p7, p8, p9, p10"))
      << line;

  const enh::Applied carried = enh::applied(t_.data);
  EXPECT_TRUE(carried.installed);
  EXPECT_EQ(carried.title_id, "000400000F0C5E00");
  EXPECT_EQ(carried.mods, (std::vector<std::string>{"vanilla_plus_link", "second"}));
  EXPECT_TRUE(carried.hd_pack);

  // With the pack now off by preference, applying is needed even though nothing is stored.
  ASSERT_TRUE(enh::set_hd_pack_enabled(t_.data, false).has_value());
  const auto doc = enh::status(request(), t_.cancel);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const JsonObject& o = *doc->as_object();
  EXPECT_EQ(*o.find("installed"), JsonValue(true));
  EXPECT_EQ(*o.find("title_id"), JsonValue("000400000F0C5E00"));
  const JsonObject& romfs = *o.find("custom_romfs")->as_object();
  EXPECT_EQ(*romfs.find("applied"), JsonValue(true));
  // Status counts the usable paths instead of reading "files": 13 entries less the number 7 gives
  // 12, where the diagnostics line said 3.
  EXPECT_EQ(*romfs.find("applied_files"), JsonValue(12u));
  EXPECT_EQ(*romfs.find("applied_current"), JsonValue(false));
  EXPECT_EQ(*o.find("custom_textures")->as_object()->find("files"), JsonValue(3u));

  // A record with "paths" null: applied, no files, current while the folder lists none.
  carry(JsonObject{{"custom_romfs", kelvo_test::json(R"({"files": null, "paths": null})")}});
  const std::string nulls = enh::diagnostics_line(t_.data);
  // The null is printed as it stands and the list after the colon is empty. The folder still
  // counts as ACTIVE, because the record has a "custom_romfs" member.
  EXPECT_TRUE(nulls.ends_with("custom RomFS folder ACTIVE (unsupported), null files: ")) << nulls;
  const auto again = enh::status(request(), t_.cancel);
  ASSERT_TRUE(again.has_value());
  const JsonObject& romfs2 = *again->as_object()->find("custom_romfs")->as_object();
  EXPECT_EQ(*romfs2.find("applied_files"), JsonValue(0u));
  EXPECT_EQ(*romfs2.find("applied_current"), JsonValue(true));
}

// The bool argument is the user's confirmation. The test goes through a refusal without a game, a
// question, a confirmed import and a failed one, and each step relies on what the one before left
// on disk.
TEST_F(InstalledEnhancements, TextureImportNeedsAGameAndAsksAboutFlatPacks) {
  const fs::path pack = t_.dir / "pack";
  // The length is given because the data contains zero bytes: without it the string would end
  // after the first 8 of its 28 bytes. Width and height are both 8, as in the file name.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x08\0\0\0\x08rest", 28);
  put(pack / "tex1_8x8_abc.png", png);

  const auto before = enh::import_textures(request(), pack, false, t_.cancel);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message, "Prepare the game first: the texture folder is named after the installed game");
  EXPECT_EQ(before.error().kind, kelvo_base::ErrorKind::InvalidInput);
  EXPECT_EQ(before.error().subject, kelvo_base::Subject::OptionalEnhancement);
  EXPECT_EQ(before.error().operation, kelvo_base::ErrorOperation::OptionalImport);

  t_.install();
  const auto asked = enh::import_textures(request(), pack, false, t_.cancel);
  ASSERT_TRUE(asked.has_value()) << asked.error().message;
  // The question comes back as a successful result with its own status, not as an error, so
  // callers must look at "status" before taking the import as done.
  EXPECT_EQ(*asked, kelvo_test::json(R"({"status": "confirmation_required", "reason": "flat", "title_id": "000400000F0C5E00"})"));
  // Asking must not write anything: the folder appears only after the confirmed call.
  EXPECT_FALSE(fs::exists(texture_folder()));

  const auto imported = enh::import_textures(request(), pack, true, t_.cancel);
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  const JsonObject& o = *imported->as_object();
  EXPECT_EQ(*o.find("status"), JsonValue("imported"));
  EXPECT_EQ(*o.find("import")->as_object()->find("files"), JsonValue(1u));
  EXPECT_EQ(*o.find("custom_textures")->as_object()->find("files"), JsonValue(1u));
  EXPECT_TRUE(fs::is_regular_file(texture_folder() / "tex1_8x8_abc.png"));

  // A pack that is not one: the failure carries the import's subject and operation.
  kelvo_test::write_file(t_.dir / "bad.zip", "no archive");
  const auto bad = enh::import_textures(request(), t_.dir / "bad.zip", true, t_.cancel);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().subject, kelvo_base::Subject::OptionalEnhancement);
  EXPECT_EQ(bad.error().operation, kelvo_base::ErrorOperation::OptionalImport);
  // A failed import leaves the textures of the earlier one in place.
  EXPECT_TRUE(fs::is_regular_file(texture_folder() / "tex1_8x8_abc.png"));
}

}  // namespace enhancements_status_test
