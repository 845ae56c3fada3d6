/*
 * Drives the step that turns enabled mods and the custom RomFS folder into one overlay file, and
 * the helpers beneath it. The fixture builds a small RomFS image, a mod with its archive contract
 * and recipe, and a table-driven extractor. run() performs a whole preparation and gathers its
 * messages. A run ends in a path, in an empty optional that leaves the native files in use, or in
 * an error. Settings, archives and built overlays stay in the temporary folder between the runs of
 * one test, so the order of steps inside a test matters.
 */
#include "kelvo_mods/romfs_prepare.hpp"

#include <gtest/gtest.h>

#include "fixtures/romfs_level3.hpp"
#include "kelvo_assets/le_fields.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/extract.hpp"
#include "kelvo_mods/util.hpp"
#include "mods_test_support.hpp"
#include "support/json_print.hpp"
#include "support/plain_failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace overlay = kelvo_mods::overlay;
namespace custom = kelvo_mods::custom_romfs;
using kelvo_assets::le64;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_mods_test::put_file;
using kelvo_test::json;
using kelvo_test::object;

// Writes the requested members from a table, or fails as a real tool would.
class TableExtractor final : public kelvo_mods::extract::ArchiveExtractor {
 public:
  // Keyed by member path. A member that is not listed makes at() throw, so an unexpected request
  // fails the test instead of producing an empty file.
  std::map<std::string, std::string> contents;
  // When set, a call that is not cancelled fails with this text before it writes a file.
  std::optional<std::string> failure;
  int calls = 0;

  kelvo_base::Status extract(const fs::path&, const fs::path& destination, const std::vector<std::string>& members,
                             std::string_view, const kelvo_base::CancelToken& cancel) override {
    // Counted ahead of the cancel check and the failure, so an unsuccessful call counts too. An
    // unchanged count therefore proves that extraction was not even tried.
    ++calls;
    KELVO_TRY(cancel.check());
    if (failure) return kelvo_base::fail(kelvo_base::KelvoError::make(ErrorKind::PreparationFailed, *failure));
    for (const auto& m : members) put_file(kelvo_mods::util::join_slash(destination, m), contents.at(m));
    return {};
  }
};

// The bytes the overlaid view shows for a file: its record's new extent in the appended data.
std::optional<std::string> overlaid(const kelvo_fixtures::Level3Image& image, const std::string& overlay_bytes,
                                    const std::string& path) {
  const auto* o = reinterpret_cast<const std::uint8_t*>(overlay_bytes.data());
  // The overlaid view is the old view followed by the appended data, so this size is also the view
  // position of the first appended byte.
  const std::uint64_t view_size = le64(o + 8);
  // Just the low 32 bits hold the record count; the upper half of the field is masked off.
  const std::uint64_t n = le64(o + 24) & 0xFFFFFFFF;
  const std::uint64_t data_start = le64(o + 32);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Records are 32 bytes each, starting at byte 64. The first field of a record is the place in
    // the view of the value it replaces, here the file's data offset, 8 bytes into its RomFS
    // entry.
    if (le64(o + 64 + 32 * i) != image.file_field(path, 8)) continue;
    const std::uint64_t new_at = le64(o + 64 + 32 * i + 24);
    // A file's offset counts from the RomFS data area, so the header's data offset turns it into a
    // view position. With a view of 1000 bytes, a data area at 200 and a new offset of 816, the
    // position is 1016, which is 16 bytes past data_start.
    const std::uint64_t position = le64(o + new_at) + image.header[kelvo_fixtures::kDataOffset];
    // The new size is stored 8 bytes after the new offset.
    return overlay_bytes.substr(data_start + position - view_size, le64(o + new_at + 8));
  }
  // Without a record the overlay does not touch the file, and the game's own bytes show through.
  return std::nullopt;
}

// Holds the inputs of a preparation as plain members, so that a test can change one of them
// between two runs and see what that change alone does.
class PrepareRomfs : public ::testing::Test {
 protected:
  PrepareRomfs() {
    kelvo_fixtures::Level3Tree tree;
    tree.files = {{"a.bin", kelvo_fixtures::seeded_bytes(10, 1)},
                  {"b.bin", kelvo_fixtures::seeded_bytes(20, 2)},
                  {"dir/c.bin", kelvo_fixtures::seeded_bytes(30, 3)}};
    image_ = kelvo_fixtures::build_level3(tree);
    kelvo_mods_test::write_bytes(romfs_, image_.bytes);
    mod_ = kelvo_mods_test::small_mod({{"a.bin", "mod a"}, {"dir/c.bin", "mod c!"}});
    catalog_.mods = {mod_};
    // Has to cover the members of mod_, or at() throws during extraction. A test that swaps the
    // mod swaps this table as well.
    extractor_.contents = {{"a.bin", "mod a"}, {"dir/c.bin", "mod c!"}};
    // Made before recipes_, which quotes its kind, name, size and digest. A recipe without that
    // entry makes the mod unsupported, as a later test shows.
    contract_ = kelvo_mods_test::contract_for(mod_, "Link.rar", archive_bytes_);
    recipes_ = JsonValue(JsonObject{
        {"recipes", JsonValue(kelvo_base::JsonArray{JsonValue(JsonObject{
                        {"id", JsonValue("r")},
                        {"optional_inputs",
                         JsonValue(JsonObject{{contract_.archive_kind,
                                               JsonValue(JsonObject{{"name", JsonValue(contract_.name)},
                                                                    {"bytes", JsonValue(contract_.bytes)},
                                                                    {"sha256", JsonValue(contract_.sha256)}})}})}})})}});
  }

  // Put together anew for each run, so changes made to the members since the last run take effect.
  overlay::RomfsModRequest request() {
    return overlay::RomfsModRequest{catalog_, package_, data_, recipes_, romfs_, romfs_sha256_, extractor_, cancel_};
  }
  // Runs the whole preparation. Messages are cleared first, so each check sees the messages of the
  // latest run alone.
  kelvo_base::Result<std::optional<fs::path>> run() {
    messages_.clear();
    return overlay::prepare_romfs_mods(
        request(),
        [&]() -> kelvo_base::Result<overlay::ServiceView> {
          // The view is asked for through a callback, and counting the calls shows whether a run
          // got far enough to need the game data.
          ++view_reads_;
          // The view starts at the Level-3 base and reaches to the end of the image.
          return overlay::ServiceView{image_.base, image_.bytes.size() - image_.base};
        },
        [&](std::string_view stage, std::string_view message) {
          EXPECT_EQ(stage, "mods");
          messages_.emplace_back(message);
          // Called after the message is stored, so a hook that cancels the run does not lose the
          // message that triggered it.
          if (on_message_) on_message_(message);
        });
  }
  void enable_mod() {
    ASSERT_TRUE(kelvo_mods::romfs_mods::set_mod_enabled(data_, catalog_, mod_.id, true).has_value());
  }
  // The archive is looked for under the contract's name in the package's mods folder. Until this
  // is called, an enabled mod is reported as not downloaded.
  void store_archive() { put_file(package_ / "mods" / contract_.name, archive_bytes_); }
  // Switches the folder on, then writes each file below its romfs subfolder, where paths mirror
  // those of the game. Files from an earlier call stay unless they are overwritten.
  void custom_files(const std::map<std::string, std::string>& files) {
    ASSERT_TRUE(custom::set_enabled(data_, true).has_value());
    for (const auto& [path, content] : files) put_file(custom::folder(data_) / "romfs" / path, content);
  }
  // Rebuilds by hand the identity that a preparation should record: the import version, the game
  // data with its view, and each mod as id, version and archive digest. A new input to the real
  // identity has to be added here too, or folder_of() points to the wrong folder.
  JsonObject identity(const JsonValue& custom_identity = JsonValue()) const {
    JsonObject id{{"import_version", JsonValue(1)},
                  {"romfs_sha256", JsonValue(romfs_sha256_)},
                  {"service_offset", JsonValue(image_.base)},
                  {"service_size", JsonValue(image_.bytes.size() - image_.base)},
                  {"mods", json(R"([["vanilla_plus_link", "1.9", ")" + contract_.sha256 + R"("]])")}};
    // Without custom files the key is absent, not null; a null entry would be a different
    // identity.
    if (!custom_identity.is_null()) id.insert_or_assign("custom_romfs", custom_identity);
    return id;
  }
  // The folder name is derived from the whole identity, so a change to any part of it leads to
  // another folder.
  fs::path folder_of(const JsonObject& id) const {
    return data_ / "mods" / "romfs" / kelvo_base::os::path_from_utf8(*kelvo_mods::util::identity_key(id));
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  kelvo_test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path package_ = dir_ / "package";
  fs::path romfs_ = dir_ / "romfs.bin";
  std::string romfs_sha256_ = std::string(64, 'a');
  std::string archive_bytes_ = "original archive bytes";
  kelvo_fixtures::Level3Image image_;
  kelvo_mods::catalog::RomFsMod mod_;
  kelvo_mods::catalog::Catalog catalog_;
  kelvo_mods::archive::ArchiveContract contract_;
  JsonValue recipes_;
  TableExtractor extractor_;
  kelvo_base::CancelToken cancel_;
  std::vector<std::string> messages_;
  std::function<void(std::string_view)> on_message_;
  // Not reset by run(), so a test checks the total over its runs so far.
  int view_reads_ = 0;
};

TEST_F(PrepareRomfs, NothingChosenReadsNothingAndSaysNothing) {
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Success with an empty optional is the normal answer when there is nothing to apply. It is not
  // an error, and the caller goes on with the native files.
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(view_reads_, 0);
}

// Three obstacles are met in turn: no archive, a failing extraction and a recipe without the
// archive. Each one gives a message and an empty result instead of an error, so a broken mod does
// not stop the caller.
TEST_F(PrepareRomfs, AModThatCannotBeUsedIsReportedAndTheNativeFilesStay) {
  enable_mod();
  const std::string title = mod_.title();
  auto not_downloaded = run();
  ASSERT_TRUE(not_downloaded.has_value());
  EXPECT_FALSE(not_downloaded->has_value());
  EXPECT_EQ(messages_, std::vector<std::string>{title + " is enabled but not downloaded; the native files are used."});

  store_archive();
  // The extractor's own sentence opens the message, and the note about the native files is added
  // to it.
  extractor_.failure = "The archive tool stopped.";
  auto failed = run();
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->has_value());
  EXPECT_EQ(messages_, (std::vector<std::string>{"Extracting " + title + " 1.9 from the original archive...",
                                                 "The archive tool stopped. The native files are used."}));

  // The archive is still stored and the extractor would still fail, yet the support message is the
  // only one. The recipe is thus checked before an extraction is tried.
  recipes_ = json(R"({"recipes": [{"id": "r", "optional_inputs": {}}]})");
  auto unsupported = run();
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_EQ(messages_, std::vector<std::string>{title + " does not support this game revision; it is not applied."});
  // Covers all three runs: the view is not requested while no mod has files ready to apply.
  EXPECT_EQ(view_reads_, 0);
}

// Follows one set of choices through three runs: a full build, a silent reuse, and a rebuild after
// the record is lost. The later runs depend on what the first one left on disk.
TEST_F(PrepareRomfs, BuildsOnceThenReusesSilentlyAndRebuildsAMissingRecord) {
  enable_mod();
  store_archive();
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value()) << testing::PrintToString(messages_);
  const std::string title = mod_.title();
  EXPECT_EQ(messages_, (std::vector<std::string>{"Extracting " + title + " 1.9 from the original archive...",
                                                 "Applying " + title + " 1.9 to the local game data..."}));
  const fs::path folder = folder_of(identity());
  EXPECT_EQ(**first, folder / "romfs_overlay.z3ed");
  const std::string overlay_bytes = kelvo_test::read_file(**first);
  EXPECT_EQ(overlaid(image_, overlay_bytes, "a.bin"), "mod a");
  EXPECT_EQ(overlaid(image_, overlay_bytes, "dir/c.bin"), "mod c!");
  // The mod does not replace b.bin, so the overlay must hold no record for it.
  EXPECT_EQ(overlaid(image_, overlay_bytes, "b.bin"), std::nullopt);

  const JsonObject record = *kelvo_base::fsutil::load_json_object(folder / "import.json");
  // The record repeats the full identity as its source and keeps the overlay's digest; a later run
  // compares both before it reuses the file. In the summary, 192 bytes are taken off for what
  // precedes the appended data of two files: the header and records alone take 64 + 2 * 32 = 128
  // of them.
  JsonObject want{{"source", JsonValue(identity())},
                  {"overlay_sha256", JsonValue(kelvo_base::hashing::sha256_hex(overlay_bytes))},
                  {"summary", json(R"({"files": 2, "base_view_bytes": )" +
                                   std::to_string(image_.bytes.size() - image_.base) + R"(, "appended_bytes": )" +
                                   std::to_string(overlay_bytes.size() - 192) + "}")},
                  {"private_local_artifact", JsonValue(true)},
                  {"redistributable", JsonValue(false)},
                  {"mods", JsonValue(kelvo_base::JsonArray{JsonValue(JsonObject{
                               {"id", JsonValue(mod_.id)},
                               {"title", JsonValue(title)},
                               {"version", JsonValue("1.9")},
                               {"attribution", JsonValue(kelvo_mods::catalog::attribution(mod_))},
                               {"license", JsonValue(mod_.license)},
                               {"license_url", JsonValue(mod_.license_url)},
                               {"source_url", JsonValue(mod_.page)}})})}};
  // Both sides go through the same writer, so the comparison covers number types and nesting as
  // they would appear in the file.
  EXPECT_EQ(kelvo_base::legacy_json::pretty_file_bytes(JsonValue(record)),
            kelvo_base::legacy_json::pretty_file_bytes(JsonValue(want)));

  // The same choices again: the same path, no message, nothing extracted or written.
  const auto before_overlay = kelvo_base::os::status_follow(**first);
  // Write times are taken before the second run, because equal contents alone could not tell a
  // reuse from a rewrite with the same bytes.
  const auto before_record = kelvo_base::os::status_follow(folder / "import.json");
  const int extractions = extractor_.calls;
  auto second = run();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, **first);
  EXPECT_TRUE(messages_.empty()) << testing::PrintToString(messages_);
  EXPECT_EQ(extractor_.calls, extractions);
  const auto after_overlay = kelvo_base::os::status_follow(**first);
  const auto after_record = kelvo_base::os::status_follow(folder / "import.json");
  EXPECT_EQ(after_overlay->last_write.seconds, before_overlay->last_write.seconds);
  EXPECT_EQ(after_overlay->last_write.nanoseconds, before_overlay->last_write.nanoseconds);
  EXPECT_EQ(after_record->last_write.nanoseconds, before_record->last_write.nanoseconds);
  // The exact list also shows that no temporary file stays behind.
  EXPECT_EQ(kelvo_mods_test::names_in(folder), (std::vector<std::string>{"import.json", "romfs_overlay.z3ed"}));

  // A lost record next to an intact overlay: the overlay is built again and the record written.
  fs::remove(folder / "import.json");
  auto third = run();
  ASSERT_TRUE(third.has_value() && third->has_value());
  // There is no extracting message this time: the files extracted by the first run are still there
  // and are used again.
  EXPECT_EQ(messages_, std::vector<std::string>{"Applying " + title + " 1.9 to the local game data..."});
  // The expected text holds the digest of the first overlay, so this also proves that a rebuild
  // from the same inputs gives the same overlay bytes.
  EXPECT_EQ(kelvo_test::read_file(folder / "import.json"),
            kelvo_base::legacy_json::pretty_file_bytes(JsonValue(want)));
}

// Combines a mod and a custom folder that overlap in dir/c.bin. b.bin comes from the folder alone,
// a.bin from the mod alone, and new.bin exists in neither the game nor the result.
TEST_F(PrepareRomfs, CustomFilesWinOverModsAndAnEditGivesANewFolder) {
  enable_mod();
  store_archive();
  custom_files({{"dir/c.bin", "custom c"}, {"b.bin", "custom b"}, {"new.bin", "not in the game"}});
  // Gives a format but no name, and the record below accordingly holds null as the name.
  put_file(custom::folder(data_) / "ostrelin-custom-romfs.json", R"({"format": "ostrelin_custom_romfs_v1"})");
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value()) << testing::PrintToString(messages_);
  const std::string title = mod_.title();
  // The order counts: mods are extracted first, then the custom files are matched against the game
  // and the mods, and the build is announced last.
  EXPECT_EQ(messages_,
            (std::vector<std::string>{
                "Extracting " + title + " 1.9 from the original archive...",
                "Custom RomFS folder: the game's RomFS has no new.bin; it is left out.",
                "Custom RomFS folder: dir/c.bin is also replaced by " + title + "; this folder's file is used.",
                "Applying " + title + " 1.9, the custom RomFS folder (unsupported) to the local game data..."}));
  const std::string overlay_bytes = kelvo_test::read_file(**first);
  EXPECT_EQ(overlaid(image_, overlay_bytes, "a.bin"), "mod a");
  EXPECT_EQ(overlaid(image_, overlay_bytes, "b.bin"), "custom b");
  EXPECT_EQ(overlaid(image_, overlay_bytes, "dir/c.bin"), "custom c");

  const auto sha = [](std::string_view text) { return kelvo_base::hashing::sha256_hex(text); };
  // Each applied file enters as path, size and digest, in path order; "custom b" has 8 bytes.
  // new.bin is left out, because a file that is not applied must not change the identity.
  const JsonValue custom_identity = json(R"([["b.bin", 8, ")" + sha("custom b") + R"("], ["dir/c.bin", 8, ")" +
                                         sha("custom c") + R"("]])");
  const fs::path folder = folder_of(identity(custom_identity));
  EXPECT_EQ(**first, folder / "romfs_overlay.z3ed");
  const JsonObject record = *kelvo_base::fsutil::load_json_object(folder / "import.json");
  EXPECT_EQ(kelvo_base::legacy_json::pretty_file_bytes(*record.find("custom_romfs")),
            kelvo_base::legacy_json::pretty_file_bytes(
                json(R"({"unsupported": true, "name": null, "files": 2, "paths": ["b.bin", "dir/c.bin"]})")));

  // One byte of one custom file changes the identity: a new folder, the old one kept.
  put_file(custom::folder(data_) / "romfs" / "b.bin", "custom B");
  auto edited = run();
  ASSERT_TRUE(edited.has_value() && edited->has_value());
  EXPECT_NE((*edited)->parent_path(), folder);
  EXPECT_TRUE(fs::exists(folder / "romfs_overlay.z3ed"));
  EXPECT_EQ(overlaid(image_, kelvo_test::read_file(**edited), "b.bin"), "custom B");
}

// With no mod enabled, the custom folder is the only source here, so whatever stops it leaves
// nothing to build.
TEST_F(PrepareRomfs, AnUnusableCustomFolderIsReportedAndLeftOut) {
  // One empty file blocks the whole folder. It is not skipped the way a file unknown to the game
  // is.
  custom_files({{"a.bin", ""}});
  auto blocked = run();
  ASSERT_TRUE(blocked.has_value());
  EXPECT_FALSE(blocked->has_value());
  EXPECT_EQ(messages_, std::vector<std::string>{"The custom RomFS folder is not applied: a.bin is empty."});

  fs::remove(custom::folder(data_) / "romfs" / "a.bin");
  auto empty = run();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(messages_, std::vector<std::string>{"The custom RomFS folder is on but holds no files."});

  // Only files the game lacks: the folder applies nothing, and nothing is built.
  put_file(custom::folder(data_) / "romfs" / "new.bin", "x");
  auto nothing = run();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(messages_, std::vector<std::string>{"Custom RomFS folder: the game's RomFS has no new.bin; it is left out."});
  EXPECT_FALSE(fs::exists(data_ / "mods" / "romfs"));
  // Of the three runs only the last needed the view. The empty file and the empty folder are found
  // without looking at the game data.
  EXPECT_EQ(view_reads_, 1);
}

// A mod with a file that the game lacks fails as a whole, so a.bin is not applied either. This is
// stricter than the custom folder, where such a file is merely left out.
TEST_F(PrepareRomfs, GameDataThatCannotTakeTheOverlayLeavesTheNativeFiles) {
  mod_ = kelvo_mods_test::small_mod({{"a.bin", "mod a"}, {"missing.bin", "m"}});
  catalog_.mods = {mod_};
  extractor_.contents = {{"a.bin", "mod a"}, {"missing.bin", "m"}};
  enable_mod();
  store_archive();
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(result->has_value());
  // The view and the files are checked after two progress messages, so the refusal comes third.
  // ASSERT guards the index used next.
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(messages_[2],
            "The enabled mods cannot be applied to this game data (The RomFS has no missing.bin to replace); the "
            "native files are used.");
  // The refusal must leave nothing under this identity, or a later run could find a partial build
  // there.
  EXPECT_TRUE(kelvo_mods_test::names_in(folder_of(identity())).empty());
}

// Needs no stored archive: the paths come from the catalog and the enabled setting.
TEST_F(PrepareRomfs, ModMembersNameTheEnabledModOfEachPath) {
  EXPECT_TRUE(custom::mod_members(data_, catalog_)->empty());
  enable_mod();
  EXPECT_EQ(*custom::mod_members(data_, catalog_),
            (std::map<std::string, std::string>{{"a.bin", mod_.title()}, {"dir/c.bin", mod_.title()}}));
}

TEST_F(PrepareRomfs, ACancelledBuildLeavesNoPartialFile) {
  enable_mod();
  store_archive();
  // Cancels from inside the progress callback. The token is thus raised after extraction and
  // before the overlay is finished, a moment the test could not hit reliably from outside.
  on_message_ = [&](std::string_view message) {
    if (message.starts_with("Applying")) cancel_.cancel();
  };
  auto result = run();
  // Cancelling is a real error, unlike a mod that cannot be used, so the caller does not carry on
  // with the native files.
  EXPECT_TRUE(kelvo_test::fails_plainly(result, ErrorKind::Cancelled, "The operation was cancelled"));
  EXPECT_TRUE(kelvo_mods_test::names_in(folder_of(identity())).empty());
}

// Calls apply_custom directly to separate its three outcomes: a scan that is kept, an empty
// optional with a message, and an error.
TEST_F(PrepareRomfs, ApplyCustomReportsUnreadableGameDataAndKeepsAnEmptyResult) {
  custom::Scan scan;
  scan.present = true;
  // The source file is not created, so the test also shows that a path the game lacks is dropped
  // without opening its source.
  scan.files = {{"new.bin", dir_ / "x", 1}};
  overlay::Replacements replacements;
  std::vector<std::string> messages;
  const auto progress = [&](std::string_view, std::string_view m) { messages.emplace_back(m); };
  auto none_left = overlay::apply_custom(scan, {}, romfs_, image_.base, image_.bytes.size() - image_.base,
                                         replacements, progress);
  ASSERT_TRUE(none_left.has_value() && none_left->has_value());
  // The scan comes back with no files instead of an empty optional: the folder was usable, but
  // none of its files matched the game.
  EXPECT_TRUE((*none_left)->files.empty());
  EXPECT_EQ(*(*none_left)->identity(cancel_), json("[]"));
  EXPECT_EQ((*none_left)->receipt(), object(R"({"unsupported": true, "name": null, "files": 0, "paths": []})"));
  EXPECT_TRUE(replacements.empty());

  messages.clear();
  // Offset 0 in place of image_.base makes the reader look for the Level-3 header in the wrong
  // spot. Bad contents turn into a message, and the result stays a success.
  auto unreadable = overlay::apply_custom(scan, {}, romfs_, 0, image_.bytes.size(), replacements, progress);
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_FALSE(unreadable->has_value());
  EXPECT_EQ(messages, std::vector<std::string>{"The custom RomFS folder is not applied: the game data cannot be read "
                                               "(Invalid RomFS Level-3 header)."});
  // A game file that cannot be opened is an error, not a message. Only the start of its text is
  // compared, since the rest depends on the path and the system.
  auto missing = overlay::apply_custom(scan, {}, dir_ / "nothing.bin", 0, 100, replacements, progress);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message.rfind("Cannot read ", 0), 0u);
}

// An overlay is reused only if the record's source equals the identity and its digest matches the
// overlay file. Doubt of any kind gives false, which leads to a rebuild, not an error.
TEST_F(PrepareRomfs, ReuseNeedsTheSameIdentityAndTheOverlaysDigest) {
  const fs::path overlay_path = dir_ / "o" / "romfs_overlay.z3ed";
  const fs::path record_path = dir_ / "o" / "import.json";
  put_file(overlay_path, "overlay");
  const std::string digest = kelvo_base::hashing::sha256_hex(std::string_view("overlay"));
  const JsonObject id = object(R"({"a": 1, "b": {"x": [1, "y"], "z": null}})");
  const struct {
    std::string record;
    // Key order and extra keys beside the source do not matter, so the first case is reusable.
    // Inside the source 1, 1.0 and true are three different values, array order counts, and an
    // added key breaks the match. A wrong or absent digest and a record that is not JSON also rule
    // out reuse.
    bool reusable;
  } cases[] = {
      {R"({"source": {"b": {"z": null, "x": [1, "y"]}, "a": 1}, "overlay_sha256": ")" + digest + R"(", "x": 0})", true},
      {R"({"source": {"a": 1.0, "b": {"x": [1, "y"], "z": null}}, "overlay_sha256": ")" + digest + R"("})", false},
      {R"({"source": {"a": true, "b": {"x": [1, "y"], "z": null}}, "overlay_sha256": ")" + digest + R"("})", false},
      {R"({"source": {"a": 1, "b": {"x": ["y", 1], "z": null}}, "overlay_sha256": ")" + digest + R"("})", false},
      {R"({"source": {"a": 1, "b": {"x": [1, "y"], "z": null}, "c": 2}, "overlay_sha256": ")" + digest + R"("})", false},
      {R"({"source": {"a": 1, "b": {"x": [1, "y"], "z": null}}, "overlay_sha256": ")" + kelvo_mods_test::sha256_of("x") +
           R"("})",
       false},
      {R"({"source": {"a": 1, "b": {"x": [1, "y"], "z": null}}})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    put_file(record_path, c.record);
    EXPECT_EQ(*overlay::reusable_overlay(overlay_path, record_path, id, cancel_), c.reusable) << c.record;
  }
  put_file(record_path, cases[0].record);
  // The record is valid here, so the missing overlay file alone decides.
  EXPECT_FALSE(*overlay::reusable_overlay(dir_ / "o" / "missing", record_path, id, cancel_));
  // Cancels last, since the token stays cancelled for the rest of the test. With a matching pair
  // on disk, the call still has to report the cancellation.
  cancel_.cancel();
  EXPECT_TRUE(kelvo_test::fails_plainly(overlay::reusable_overlay(overlay_path, record_path, id, cancel_),
                                        ErrorKind::Cancelled, "The operation was cancelled"));
}

// Offset 0 is a valid view start and must not be mistaken for an absent value, while a size of 0
// is refused.
TEST_F(PrepareRomfs, TheServiceViewComesFromTheProcessManifest) {
  const fs::path manifest = dir_ / "process-manifest.json";
  put_file(manifest, R"({"source": {"romfs_service_offset": 0, "romfs_service_size": 4096}})");
  auto zero_offset = overlay::romfs_service_view(manifest);
  ASSERT_TRUE(zero_offset.has_value());
  EXPECT_EQ(zero_offset->offset, 0u);
  EXPECT_EQ(zero_offset->size, 4096u);
  // Both fields must be present as integers. Negative numbers, fractions, strings and even 1.0 get
  // the same answer as a manifest without the fields.
  for (const char* text : {R"({})", R"({"source": []})", R"({"source": {"romfs_service_size": 1}})",
                           R"({"source": {"romfs_service_offset": 0, "romfs_service_size": 0}})",
                           R"({"source": {"romfs_service_offset": -1, "romfs_service_size": 1}})",
                           R"({"source": {"romfs_service_offset": 0.5, "romfs_service_size": 1}})",
                           R"({"source": {"romfs_service_offset": 0, "romfs_service_size": 1.0}})",
                           R"({"source": {"romfs_service_offset": "0", "romfs_service_size": 1}})"}) {
    put_file(manifest, text);
    EXPECT_TRUE(kelvo_test::fails_plainly(overlay::romfs_service_view(manifest), ErrorKind::InvalidInput,
                                          "The process manifest has no RomFS service view"))
        << text;
  }
  EXPECT_FALSE(overlay::romfs_service_view(dir_ / "missing.json").has_value());
}

}  // namespace
