/*
 * Runs the top-screen asset preparation against a temporary package, RomFS image and recipe, and
 * checks the folder it leaves. A run verifies the package, names a folder after the identity of
 * its sources, then does a texture step and a font step, each with its own receipt. The
 * TopscreenPack fixture holds the inputs as members, which tests change before calling run(), and
 * TopscreenReports records which steps did work. Many tests build a pack, spoil something, and run
 * again to see what is redone. The remaining tests cover the HD atlas check, the lookup of
 * neighbouring files and the demo's settings.
 */
#include "kelvo_assets/topscreen.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/qbf_font.hpp"
#include "fixtures/romfs_level3.hpp"
#include "fixtures/topscreen_resources.hpp"
#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "support/build_tree.hpp"
#include "support/flush_calls.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace ts = kelvo_assets::topscreen;
using assets_test::fails_plainly;
using assets_test::json;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// The recipe carries this value, and a run copies it into the folder's identity and into the
// source member of both receipts.
const char* const kTopscreenRomfsSha = "5ca1ab1e00000000000000000000000000000000000000000000000000000000";

// The first 24 bytes of a PNG with the given IHDR size, and a little more.
std::string topscreen_png(std::uint32_t width, std::uint32_t height, char fill = 'p') {
  // The explicit length of 16 keeps the NUL bytes in the literal: eight of signature, four of
  // chunk length and four of chunk name.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width and height are written most significant byte first, at offsets 16 and 20. A width of
  // 1024 becomes 00 00 04 00.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
  // Another fill changes the file's digest but not its dimensions, which lets a test make a
  // different atlas of the same size.
  return b + std::string(40, fill);
}

// Collects the messages of a run in order. A step that finds its files up to date reports nothing,
// so an empty list means that no step was redone.
struct TopscreenReports {
  std::vector<std::string> messages;
  kelvo_assets::Report callback() {
    // The callback holds a pointer to this object, so the object must outlive the run that uses
    // it.
    return [this](std::string_view stage, std::string_view message) {
      EXPECT_EQ(stage, "topscreen");
      messages.emplace_back(message);
    };
  }
};

const std::string kTexturesMessage = "Installing the RoreruReruvi UI textures and Link animations...";
const std::string kHdAtlasMessage = "Installing the HD UI atlas from the HD UI texture pack...";
const std::string kFontMessage = "Preparing the RoreruReruvi HD font...";

// Each test gets its own package, RomFS image and recipe in a fresh temporary folder. The data
// folder is not created here, so a test can take its absence as proof that a refused run wrote
// nothing.
class TopscreenPack : public ::testing::Test {
 public:  // the spoiling cases reach into the fixture
  void SetUp() override {
    resources_ = fx::write_topscreen_resources(package_);
    // The digests are those of the resources just written, so an unspoiled package passes the
    // integrity check.
    constants_ = ts::PackConstants{.ui_atlas_sha256 = resources_.ui_atlas_sha256,
                                   .link_animations_sha256 = resources_.link_animations_sha256,
                                   .hd_font_sha256 = resources_.hd_font_sha256,
                                   .attribution = "Textures and animations by a test author",
                                   .source_url = "https://example.invalid/topscreen",
                                   .ui_atlas_hd_attribution = "HD atlas by a test author"};
    fx::Level3Tree tree;
    fx::add_latin_fonts(tree, true, true);
    // The image is built as bytes and turned into a string by a lambda called on the spot, because
    // write_file is given text.
    kelvo_test::write_file(romfs_, [&] {
      const auto bytes = fx::build_level3(tree).bytes;
      return std::string(bytes.begin(), bytes.end());
    }());
    // The title decides whether there is anything to prepare, and inputs.romfs.sha256 supplies the
    // RomFS part of the identity. Tests replace these members to reach the refusals.
    recipe_ = JsonObject{{"id", JsonValue("rev-eur")},
                         {"title", JsonValue(fx::kServedTitleName)},
                         {"inputs", JsonValue(JsonObject{{"romfs", JsonValue(JsonObject{{"sha256", JsonValue(kTopscreenRomfsSha)}})}})}};
  }

  // Reads the members at the time of the call, so changes to package_, data_, recipe_ or
  // constants_ take effect on the next run.
  kelvo_base::Result<std::optional<fs::path>> run(const std::optional<fs::path>& atlas = std::nullopt,
                                                  TopscreenReports* reported = nullptr) {
    // Stands in when the caller wants no messages. It lives until the call returns, as the
    // callback needs, and still checks the stage name.
    TopscreenReports ignored;
    TopscreenReports& r = reported ? *reported : ignored;
    return ts::prepare_topscreen_assets(package_, data_, recipe_, romfs_, atlas, r.callback(), CancelToken(), constants_);
  }
  // The pack's folder, from a successful run.
  fs::path folder_of(const kelvo_base::Result<std::optional<fs::path>>& r) {
    // These checks do not stop the test, so a failed run yields an empty path here instead of a
    // dereference of a missing result.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? (*r)->parent_path() : fs::path();
  }
  // Meant for receipts that a successful run has written, since the result is dereferenced at
  // once.
  JsonObject load(const fs::path& p) { return *kelvo_base::fsutil::load_json_object(p); }

  // Must stay declared before the paths below, whose initialisers use it; members are initialised
  // in declaration order.
  kelvo_test::TempDir dir_;
  fs::path package_ = dir_ / "package";
  fs::path data_ = dir_ / "data";
  fs::path romfs_ = dir_ / "romfs.bin";
  fx::TopscreenResources resources_;
  ts::PackConstants constants_;
  JsonObject recipe_;
};

TEST_F(TopscreenPack, BuildsThePackInItsIdentityFolderAndASecondRunWritesNothing) {
  TopscreenReports first;
  const auto r = run(std::nullopt, &first);
  const fs::path folder = folder_of(r);
  EXPECT_EQ(first.messages, (std::vector<std::string>{kTexturesMessage, kFontMessage}));

  // The identity that names the folder. Without an HD atlas its digest is null rather than left
  // out, and the HD font's digest has no place here; it stands only in the font receipt.
  const JsonObject source{{"import_version", JsonValue(6)},
                          {"ui_atlas_sha256", JsonValue(resources_.ui_atlas_sha256)},
                          {"link_animations_sha256", JsonValue(resources_.link_animations_sha256)},
                          {"ui_atlas_hd_sha256", JsonValue()},
                          {"romfs_sha256", JsonValue(kTopscreenRomfsSha)}};
  EXPECT_EQ(folder, data_ / "mods" / "topscreen" / *kelvo_assets::pyvalue::identity_key(source));
  EXPECT_EQ(**r, folder / "atlas_overrides.z3az");
  EXPECT_EQ(kelvo_test::read_file(folder / "zelda_link_ext.zar"), kelvo_test::read_file(resources_.link_animations));
  EXPECT_FALSE(fs::exists(folder / "ui_atlas_hd.png"));

  const JsonObject textures = load(folder / "import.json");
  // The whole receipt is compared, so an extra member would fail too. In particular,
  // ui_atlas_hd_attribution must be absent when no atlas was given.
  EXPECT_TRUE(kelvo_base::pyvalue::py_eq(JsonValue(textures),
            JsonValue(JsonObject{{"source", JsonValue(source)},
                                 {"pack_sha256", JsonValue(kelvo_base::hashing::sha256_hex(
                                                     kelvo_test::read_file(folder / "atlas_overrides.z3az")))},
                                 {"attribution", JsonValue(constants_.attribution)},
                                 {"source_url", JsonValue(constants_.source_url)}})));
  // The font step keeps a receipt of its own with a separate version and digest, which allows it
  // to be redone without the texture step.
  const JsonObject fonts = load(folder / "fonts_import.json");
  EXPECT_EQ(*fonts.find("source"), JsonValue(JsonObject{{"font_import_version", JsonValue(4)},
                                                         {"font_sha256", JsonValue(resources_.hd_font_sha256)},
                                                         {"romfs_sha256", JsonValue(kTopscreenRomfsSha)}}));
  EXPECT_EQ(*fonts.find("pack_sha256"),
            JsonValue(kelvo_base::hashing::sha256_hex(kelvo_test::read_file(folder / "font_coverage.zip"))));
  // One for each of the two Latin fonts that SetUp puts into the RomFS image.
  EXPECT_EQ(*fonts.find("font_count"), JsonValue(2));
  EXPECT_EQ(*fonts.find("status"), JsonValue("native_atlas_coverage_ready"));
  EXPECT_EQ(*fonts.find("minimum_output_height"), JsonValue(480));
  EXPECT_EQ(*fonts.find("runtime_enabled"), JsonValue(true));
  EXPECT_EQ(*fonts.find("source_url"), JsonValue(constants_.source_url));

  assets_test::age_tree(dir_.path());
  // Taken after the ageing, so that whatever ageing changes in the tree is not counted against the
  // second run.
  const auto before = assets_test::tree_state(dir_.path());
  TopscreenReports second;
  const auto again = run(std::nullopt, &second);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *r);
  EXPECT_TRUE(second.messages.empty());
  EXPECT_EQ(assets_test::tree_state(dir_.path()), before);
}

// Texture files and font files are judged apart. Spoiling zelda_link_ext.zar, for example, must
// bring back the texture message alone and leave both font files as they were.
TEST_F(TopscreenPack, AMissingOrStaleFileRebuildsOnlyItsStep) {
  struct Case {
    const char* spoil;  // a file of the pack to delete or overwrite
    bool overwrite;
    std::vector<std::string> messages;
    std::vector<const char*> untouched;
  };
  const std::vector<Case> cases = {
      {"fonts_import.json", false, {kFontMessage}, {"atlas_overrides.z3az", "zelda_link_ext.zar", "import.json"}},
      {"font_coverage.zip", true, {kFontMessage}, {"atlas_overrides.z3az", "zelda_link_ext.zar", "import.json"}},
      {"zelda_link_ext.zar", false, {kTexturesMessage}, {"font_coverage.zip", "fonts_import.json"}},
      {"zelda_link_ext.zar", true, {kTexturesMessage}, {"font_coverage.zip", "fonts_import.json"}},
      {"import.json", false, {kTexturesMessage}, {"font_coverage.zip", "fonts_import.json"}},
      {"atlas_overrides.z3az", true, {kTexturesMessage}, {"font_coverage.zip", "fonts_import.json"}},
  };
  // One pack serves all the cases. Each case ends with the pack repaired, which the next one
  // relies on.
  const fs::path folder = folder_of(run());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spoil) + (c.overwrite ? " overwritten" : " deleted"));
    if (c.overwrite)
      kelvo_test::write_file(folder / c.spoil, "stale");
    else
      fs::remove(folder / c.spoil);
    assets_test::age_tree(dir_.path());
    // The snapshot comes after the spoiling, so it holds the stale content, or no entry at all for
    // a deleted file.
    const auto before = assets_test::tree_state(folder);
    TopscreenReports reported;
    ASSERT_TRUE(run(std::nullopt, &reported));
    EXPECT_EQ(reported.messages, c.messages);
    const auto after = assets_test::tree_state(folder);
    for (const char* name : c.untouched) EXPECT_EQ(after.at(name), before.at(name)) << name;
    // An overwritten file must differ from its stale state. A deleted one has no earlier state, so
    // it is compared with an empty string, and at() throws if the run did not bring it back.
    EXPECT_NE(after.at(c.spoil), before.count(c.spoil) ? before.at(c.spoil) : "") << c.spoil;
    // A further run must stay silent, which shows that the repaired file and its receipt agree
    // again.
    TopscreenReports quiet;
    ASSERT_TRUE(run(std::nullopt, &quiet));
    EXPECT_TRUE(quiet.messages.empty());
  }
}

// The pack's digest-named folder and every file in it are the pack's own names: a file, a FIFO
// or a link at the folder's name, and a folder holding a file at the name of any file the pack
// holds (each one found in a built pack, not listed here), are removed as themselves and the pack
// built again, with nothing written through a link and nothing outside changed.
TEST_F(TopscreenPack, WhatStandsAtThePacksOwnNamesIsRemovedAsItself) {
  // A first build supplies both the folder's name and the list of files to attack in turn.
  const fs::path folder = folder_of(run());
  std::vector<std::string> files;
  // Names that start with a dot are left out, as are entries that are not regular files.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
      files.push_back(entry.path().filename().string());
  ASSERT_FALSE(files.empty());
  // A separate tree for the links to point at, so that any write or removal that follows a link
  // shows up as a change there.
  kelvo_test::TempDir outside;
  fs::create_directories(outside / "folder");
  kelvo_test::write_file(outside / "file.bin", "the user's own file");
  const auto outside_before = assets_test::tree_state(outside.path());
  struct Case {
    std::string what;
    fs::path at;
    // Puts the obstacle in place and returns an empty string, or the reason why it could not be
    // made on this system.
    std::function<std::string(const fs::path&)> plant;
  };
  std::vector<Case> cases = {
      {"the folder: a file", folder, [](const fs::path& p) { kelvo_test::write_file(p, "x"); return std::string(); }},
      {"the folder: a FIFO", folder, [](const fs::path& p) { return kelvo_test::make_fifo(p); }},
      {"the folder: a link to a folder", folder,
       [&](const fs::path& p) { return kelvo_test::make_symlink(outside / "folder", p); }},
      {"the folder: a link to nothing", folder,
       [&](const fs::path& p) { return kelvo_test::make_symlink(outside / "missing", p); }},
  };
  // One more case for each file of the pack, with a folder at its name. The file inside matters,
  // because a plain remove does not delete a folder that is not empty.
  for (const std::string& name : files)
    cases.push_back({name + ": a folder", folder / name, [](const fs::path& p) {
                       fs::create_directories(p);
                       kelvo_test::write_file(p / "inside", "x");
                       return std::string();
                     }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from a complete pack. This also rebuilds what a skipped case had already
    // removed.
    ASSERT_TRUE(fs::is_directory(folder_of(run())));
    // Clears the name first, or the link, FIFO or folder could not be created there.
    kelvo_test::remove_all(c.at);
    if (const std::string why = c.plant(c.at); !why.empty()) {
      std::cout << "[  SKIPPED ] " << c.what << ": " << why << "\n";
      continue;
    }
    const auto again = run();
    ASSERT_TRUE(again) << again.error().message;
    // symlink_status looks at the entry itself. A plain status call would follow a leftover link
    // to a folder and report a folder.
    const auto status = fs::symlink_status(folder);
    EXPECT_TRUE(fs::is_directory(status) && !fs::is_symlink(status));
    for (const std::string& name : files)
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name))) << name;
    TopscreenReports quiet;
    ASSERT_TRUE(run(std::nullopt, &quiet));
    EXPECT_TRUE(quiet.messages.empty());
    EXPECT_EQ(assets_test::tree_state(outside.path()), outside_before);
    // Writing through the dangling link would have created its target, so the target must still be
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
  }
}

// The animations are copied, not written whole, and only the texture receipt written after them
// vouches for them: their copy is flushed by itself before it takes the name, in the first
// preparation and when a stale copy is replaced, or a power loss could leave a receipt on the
// disk over an animations file that is not.
TEST_F(TopscreenPack, TheAnimationsCopyIsFlushedBeforeItTakesItsName) {
  // The folder's name is worked out before the first run, because the flush watcher needs the path
  // of the animations file in advance.
  const JsonObject source{{"import_version", JsonValue(6)},
                          {"ui_atlas_sha256", JsonValue(resources_.ui_atlas_sha256)},
                          {"link_animations_sha256", JsonValue(resources_.link_animations_sha256)},
                          {"ui_atlas_hd_sha256", JsonValue()},
                          {"romfs_sha256", JsonValue(kTopscreenRomfsSha)}};
  const fs::path animations = data_ / "mods" / "topscreen" / *kelvo_assets::pyvalue::identity_key(source) /
                              "zelda_link_ext.zar";
  // The order matters: the second pass overwrites the copy that the first pass has installed.
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "a stale copy replaced" : "the first preparation");
    if (stale) kelvo_test::write_file(animations, "stale");
    // Watching has to begin before the run and end before the checks below, so that just the run's
    // own file work is recorded.
    kelvo_test::PublishedFlushes flushes({animations});
    const auto r = run();
    flushes.stop();
    // Confirms that the run used the predicted folder; otherwise the watcher would have been
    // looking at a path nobody wrote.
    ASSERT_EQ(folder_of(r), animations.parent_path());
    EXPECT_EQ(kelvo_test::read_file(animations), kelvo_test::read_file(resources_.link_animations));
    EXPECT_EQ(flushes.unflushed(animations), "");
  }
}

// The package is checked as a whole before the data folder is created. Even a bad font, which is
// used by the last step, must leave nothing written.
TEST_F(TopscreenPack, AnIntegrityFailureStopsBeforeAnyWrite) {
  // Joined as a path and then converted, so the expected text uses the same separators as a path
  // on the current platform.
  const auto rel = [](const char* folder, const char* file) {
    return kelvo_base::os::path_to_utf8(fs::path("resources") / "topscreen" / folder / file);
  };
  const auto message = [](const std::string& rel_path) {
    return "The Ostrelin package is incomplete or modified: " + rel_path + ". Extract the release again.";
  };
  struct Case {
    const char* name;
    // Receives the fixture through its base type. A test body is a member of a derived class and
    // could not reach protected members that way, which is why they are public.
    std::function<void(TopscreenPack&)> spoil;
    std::string message;
  };
  // With no digests at all, the UI atlas is the one named, so it is checked first. With just the
  // font's digest empty, the other two pass and the font is named.
  const std::vector<Case> cases = {
      {"a profile CTXB one byte shorter",
       [](TopscreenPack& t) {
         std::string b = kelvo_test::read_file(t.resources_.ui_atlas);
         b.pop_back();
         kelvo_test::write_file(t.resources_.ui_atlas, b);
       },
       message(rel("rorerureruvi-3.0", "custom_ui01.ctxb"))},
      {"an animations archive with one byte changed",
       [](TopscreenPack& t) {
         // Flipping one bit keeps the length the same, so a comparison of sizes alone would miss
         // this change.
         std::string b = kelvo_test::read_file(t.resources_.link_animations);
         b[100] = static_cast<char>(b[100] ^ 1);
         kelvo_test::write_file(t.resources_.link_animations, b);
       },
       message(rel("rorerureruvi-3.0", "zelda_link_ext.zar"))},
      {"no HD font", [](TopscreenPack& t) { fs::remove(t.resources_.hd_font); },
       message(rel("rorerureruvi-3.1", "ltn16.qbf"))},
      {"the HD font replaced by a folder",
       [](TopscreenPack& t) {
         // The file has to go first, since a folder cannot be created at a name that is taken.
         fs::remove(t.resources_.hd_font);
         fs::create_directory(t.resources_.hd_font);
       },
       message(rel("rorerureruvi-3.1", "ltn16.qbf"))},
      {"a build without the resources' digests", [](TopscreenPack& t) { t.constants_ = ts::PackConstants{}; },
       message(rel("rorerureruvi-3.0", "custom_ui01.ctxb"))},
      {"a build without the HD font's digest", [](TopscreenPack& t) { t.constants_.hd_font_sha256.clear(); },
       message(rel("rorerureruvi-3.1", "ltn16.qbf"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps one case's damage from reaching the next. The RomFS image
    // stays in dir_ and is shared.
    kelvo_test::TempDir other;
    package_ = other / "package";
    data_ = other / "data";
    resources_ = fx::write_topscreen_resources(package_);
    // The digests are set again because a spoiling case may have cleared them. This must come
    // before the spoiling, or it would undo the case.
    constants_.ui_atlas_sha256 = resources_.ui_atlas_sha256;
    constants_.link_animations_sha256 = resources_.link_animations_sha256;
    constants_.hd_font_sha256 = resources_.hd_font_sha256;
    c.spoil(*this);
    EXPECT_TRUE(fails_plainly(run(), ErrorKind::ArtifactIntegrity, c.message));
    EXPECT_FALSE(fs::exists(data_));
  }
}

TEST_F(TopscreenPack, TheBuildsOwnDigestsRefuseAPackageTheyDoNotName) {
  // Whatever this build was configured with, the fixture's resources are not what it names
  // unless it was configured for the demo; without settings every package is refused.
  const ts::PackConstants& compiled = ts::PackConstants::compiled();
  if (compiled.ui_atlas_sha256 == resources_.ui_atlas_sha256) GTEST_SKIP() << "this build names the fixture resources";
  // Leaves out the constants that run() passes, so the call falls back on its default for them.
  const auto r = ts::prepare_topscreen_assets(package_, data_, recipe_, romfs_, std::nullopt, {}, CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::ArtifactIntegrity);
  // rfind with position 0 can match at the start alone, so this tests the prefix and leaves open
  // which resource is named.
  EXPECT_EQ(r.error().message.rfind("The Ostrelin package is incomplete or modified: ", 0), 0u) << r.error().message;
  EXPECT_FALSE(fs::exists(data_));
}

// The atlas digest is part of the identity, so two atlases and no atlas give three folders that
// exist side by side, and building one leaves the others in place.
TEST_F(TopscreenPack, TheHdAtlasNamesItsOwnFolder) {
  fs::create_directory(dir_ / "hd");
  const fs::path atlas = dir_ / "hd" / "ui_atlas_hd.png";
  kelvo_test::write_file(atlas, topscreen_png(1024, 512));
  TopscreenReports reported;
  const fs::path with_atlas = folder_of(run(atlas, &reported));
  EXPECT_EQ(reported.messages, (std::vector<std::string>{kTexturesMessage, kHdAtlasMessage, kFontMessage}));
  EXPECT_EQ(kelvo_test::read_file(with_atlas / "ui_atlas_hd.png"), topscreen_png(1024, 512));
  const JsonObject receipt = load(with_atlas / "import.json");
  EXPECT_EQ(*receipt.find("ui_atlas_hd_attribution"), JsonValue(constants_.ui_atlas_hd_attribution));
  EXPECT_EQ(*receipt.find("source")->as_object()->find("ui_atlas_hd_sha256"),
            JsonValue(kelvo_base::hashing::sha256_hex(topscreen_png(1024, 512))));

  // Same dimensions with other filler bytes: the new digest alone must lead to a new folder.
  kelvo_test::write_file(atlas, topscreen_png(1024, 512, 'q'));
  const fs::path changed = folder_of(run(atlas));
  EXPECT_NE(changed, with_atlas);
  const fs::path without = folder_of(run());
  EXPECT_NE(without, with_atlas);
  EXPECT_NE(without, changed);
  EXPECT_FALSE(fs::exists(without / "ui_atlas_hd.png"));
  EXPECT_TRUE(fs::exists(with_atlas / "ui_atlas_hd.png"));

  // A stale atlas in the folder without one goes when the textures are rebuilt there.
  kelvo_test::write_file(without / "ui_atlas_hd.png", topscreen_png(512, 256));
  // Without its receipt the texture step runs again in this folder, and that step clears the
  // leftover atlas.
  fs::remove(without / "import.json");
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(without / "ui_atlas_hd.png"));

  // A missing installed atlas is put back.
  fs::remove(with_atlas / "ui_atlas_hd.png");
  // Puts the first atlas back byte for byte, so the digest, and with it the folder, is the first
  // one again.
  kelvo_test::write_file(atlas, topscreen_png(1024, 512));
  TopscreenReports again;
  ASSERT_EQ(folder_of(run(atlas, &again)), with_atlas);
  // No font message is expected, since the font files in this folder were not touched.
  EXPECT_EQ(again.messages, (std::vector<std::string>{kTexturesMessage, kHdAtlasMessage}));
  EXPECT_TRUE(fs::exists(with_atlas / "ui_atlas_hd.png"));
}

// The width must be a nonzero multiple of 512 and exactly twice the height. The dimensions are
// read from the first 24 bytes, so the cases need no real image data.
TEST(TopscreenHdAtlas, OnlyPngsOfTwoToOneInStepsOf512Pass) {
  kelvo_test::TempDir dir;
  const fs::path p = dir / "atlas.png";
  struct Case {
    std::string bytes;
    std::string message;  // empty: accepted
  };
  const std::string not_png = "The HD UI atlas is not a PNG: " + kelvo_base::os::path_to_utf8(p);
  // The two large sizes probe the arithmetic. 0x80000000 by 0x40000000 is a true two to one and
  // passes, so the values are unsigned. Twice 0x80000200 is 0x100000400, which would wrap to 1024
  // in 32 bits and wrongly match the width. The 23-byte input ends one byte before the height
  // does.
  const std::vector<Case> cases = {
      {topscreen_png(512, 256), ""},
      {topscreen_png(1024, 512), ""},
      {topscreen_png(2048, 1024), ""},
      {topscreen_png(1000, 500), "The HD UI atlas has unexpected dimensions 1000x500"},
      {topscreen_png(1024, 1024), "The HD UI atlas has unexpected dimensions 1024x1024"},
      {topscreen_png(256, 128), "The HD UI atlas has unexpected dimensions 256x128"},
      {topscreen_png(0, 0), "The HD UI atlas has unexpected dimensions 0x0"},
      {topscreen_png(0x80000000u, 0x40000000u), ""},
      {topscreen_png(1024, 0x80000200u), "The HD UI atlas has unexpected dimensions 1024x2147484160"},
      {std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10) + std::string(30, '\0'), not_png},  // a JPEG
      {topscreen_png(1024, 512).substr(0, 23), not_png},
      {[] { std::string b = topscreen_png(1024, 512); b.replace(12, 4, "IDAT"); return b; }(), not_png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "accepted" : c.message);
    // The same path is reused for every case, because the message for a file that is not a PNG
    // contains it.
    kelvo_test::write_file(p, c.bytes);
    const auto r = ts::checked_ui_atlas_hd(p);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // An accepted atlas comes back as its complete bytes, not just a verdict.
      EXPECT_EQ(*r, c.bytes);
    } else {
      EXPECT_TRUE(fails_plainly(r, ErrorKind::InvalidInput, c.message));
    }
  }
  // A file that cannot be read gets its own message, distinct from the one for a file that is not
  // a PNG. Its start alone is compared.
  const auto missing = ts::checked_ui_atlas_hd(dir / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("Cannot read ", 0), 0u);
}

TEST_F(TopscreenPack, ARefusedHdAtlasLeavesNoReceipt) {
  const fs::path atlas = dir_ / "atlas.png";
  // The atlas matches no two to one size, but its header is readable, so the refusal concerns the
  // dimensions. Replacing the four height bytes at offset 20 with 00 00 02 00 later turns it into
  // 1024x512.
  kelvo_test::write_file(atlas, topscreen_png(1024, 1024));
  EXPECT_TRUE(fails_plainly(run(atlas), ErrorKind::InvalidInput, "The HD UI atlas has unexpected dimensions 1024x1024"));
  // The texture step stopped before its receipt, so the next run with a good atlas redoes it.
  kelvo_test::write_file(atlas, topscreen_png(1024, 1024).replace(20, 4, std::string("\0\0\x02\0", 4)));
  // The corrected atlas has another digest and so another folder, where all three messages are
  // due.
  TopscreenReports reported;
  ASSERT_TRUE(run(atlas, &reported));
  EXPECT_EQ(reported.messages, (std::vector<std::string>{kTexturesMessage, kHdAtlasMessage, kFontMessage}));
}

// A title that is not served is a success with no pack, while a served title without a RomFS
// digest is an error. Neither creates the data folder.
TEST_F(TopscreenPack, OtherTitlesAndRecipesWithoutARomfsIdentity) {
  recipe_.insert_or_assign("title", JsonValue("The Legend of Zelda: Majora's Mask 3D"));
  // With no package at this path, success shows that the title is looked at before the package is
  // verified.
  package_ = dir_ / "no-package";
  const auto other = run();
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(other->has_value());
  EXPECT_FALSE(fs::exists(data_));

  package_ = dir_ / "package";
  recipe_.insert_or_assign("title", JsonValue(fx::kServedTitleName));
  // The three inputs lack the digest, lack the RomFS entry, and are not an object at all. They
  // must end in the same refusal, as must a recipe with no inputs member.
  for (const char* inputs : {R"({"romfs": {"bytes": 4}})", R"({"code": {}})", R"(5)"}) {
    SCOPED_TRACE(inputs);
    recipe_.insert_or_assign("inputs", json(inputs));
    EXPECT_TRUE(fails_plainly(run(), ErrorKind::InvalidInput, "The recipe has no RomFS identity"));
  }
  recipe_.erase("inputs");
  EXPECT_TRUE(fails_plainly(run(), ErrorKind::InvalidInput, "The recipe has no RomFS identity"));
  EXPECT_FALSE(fs::exists(data_));

  // Whatever the member holds is copied into both identities.
  recipe_.insert_or_assign("inputs", json(R"({"romfs": {"sha256": 5}})"));
  // The digest here is the number 5, and it must reach the receipts as a number, not as text.
  const fs::path folder = folder_of(run());
  EXPECT_EQ(*load(folder / "import.json").find("source")->as_object()->find("romfs_sha256"), JsonValue(5));
  EXPECT_EQ(*load(folder / "fonts_import.json").find("source")->as_object()->find("romfs_sha256"), JsonValue(5));
}

TEST_F(TopscreenPack, ReceiptsCompareByValueAndAnUnreadableOneIsRebuilt) {
  const fs::path folder = folder_of(run());
  // The same identity with its members in another order and 6.0 for 6 still matches.
  JsonObject receipt = load(folder / "import.json");
  JsonObject reordered;
  const JsonObject& source = *receipt.find("source")->as_object();
  // Walks from the last member to the first, stepping back before each use so that the iterator
  // never moves past begin(). Inserting in that order reverses the members.
  for (auto it = source.end(); it != source.begin();) {
    --it;
    reordered.insert_or_assign(it->first, it->first == "import_version" ? JsonValue(6.0) : it->second);
  }
  // Replaces the object that source refers to, so source must not be used after this. The
  // reordered copy is independent of it.
  receipt.insert_or_assign("source", JsonValue(reordered));
  kelvo_test::write_file(folder / "import.json", kelvo_base::legacy_json::dumps(JsonValue(receipt), {}));
  assets_test::age_tree(folder);
  const auto before = assets_test::tree_state(folder);
  TopscreenReports quiet;
  // The receipt's text has changed but its values have not, so the run must neither report nor
  // rewrite anything.
  ASSERT_TRUE(run(std::nullopt, &quiet));
  EXPECT_TRUE(quiet.messages.empty());
  EXPECT_EQ(assets_test::tree_state(folder), before);

  // Another value is a mismatch.
  receipt.insert_or_assign("pack_sha256", JsonValue(std::string(64, '0')));
  kelvo_test::write_file(folder / "import.json", kelvo_base::legacy_json::dumps(JsonValue(receipt), {}));
  // The source passed in equals the one in the receipt, so the pack digest is the one thing left
  // that can make the match fail.
  EXPECT_FALSE(*ts::receipt_matches(folder / "import.json", reordered, folder / "atlas_overrides.z3az", CancelToken()));

  // A receipt that is not JSON vouches for nothing: its step alone is redone, the other kept.
  ASSERT_TRUE(run());
  // Saved after the run above has repaired the texture receipt, so both saved texts are those of a
  // valid pack.
  const std::string font_receipt = kelvo_test::read_file(folder / "fonts_import.json");
  kelvo_test::write_file(folder / "fonts_import.json", "{not json");
  const std::string texture_receipt = kelvo_test::read_file(folder / "import.json");
  TopscreenReports redone;
  const auto r = run(std::nullopt, &redone);
  ASSERT_TRUE(r) << r.error().message;
  // The rebuilt font receipt must equal the earlier one byte for byte, so the same inputs give the
  // same text.
  EXPECT_EQ(kelvo_test::read_file(folder / "fonts_import.json"), font_receipt);
  EXPECT_EQ(kelvo_test::read_file(folder / "import.json"), texture_receipt);
  EXPECT_EQ(redone.messages, std::vector<std::string>{kFontMessage});
}

// The token is cancelled before the call. Passing the fixture's constants means the package itself
// would be accepted, so the cancellation is what stops the run, before the data folder exists.
TEST_F(TopscreenPack, ACancelledTokenStopsAtTheFirstDigest) {
  CancelToken cancel;
  cancel.cancel();
  EXPECT_TRUE(fails_plainly(ts::prepare_topscreen_assets(package_, data_, recipe_, romfs_, std::nullopt, {}, cancel, constants_),
                            ErrorKind::Cancelled, "The operation was cancelled"));
  EXPECT_FALSE(fs::exists(data_));
}

// The second argument is looked up in the folder that holds the pack. A folder at that name, a
// missing file and an absent pack path give no result instead of an error.
TEST(TopscreenBeside, FindsOnlyARegularFileInTheSameFolder) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "atlas_overrides.z3az", "p");
  kelvo_test::write_file(dir / "zelda_link_ext.zar", "z");
  fs::create_directory(dir / "ui_atlas_hd.png");
  const fs::path pack = dir / "atlas_overrides.z3az";
  EXPECT_EQ(ts::beside(pack, "zelda_link_ext.zar"), dir / "zelda_link_ext.zar");
  EXPECT_EQ(ts::beside(pack, "ui_atlas_hd.png"), std::nullopt);
  EXPECT_EQ(ts::beside(pack, "missing.bin"), std::nullopt);
  EXPECT_EQ(ts::beside(std::nullopt, "zelda_link_ext.zar"), std::nullopt);
}

// The demo's build settings name the fixture's resources: a build configured with them accepts
// the package make-demo writes and prepares the pack from its RomFS fonts.
TEST(DemoSettings, NameTheFixtureResources) {
  const fs::path file = kelvo_test::build_tree_path(kelvo_test::source_dir() + "/tools/make-demo/demo-settings.cmake");
  std::map<std::string, std::string> settings;
  const std::string text = kelvo_test::read_file(file);
  // Matches a line such as set(KELVO_X "abc" CACHE STRING "") and captures the name and the value.
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote.
  const std::regex line(R"re(set\((KELVO_[A-Z0-9_]+) "([^"]*)" CACHE STRING ""( FORCE)?\))re");
  // The iterator refers to both text and line, so they must outlive the loop. If a name occurs
  // twice, the later value wins.
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) settings[(*it)[1]] = (*it)[2];
  // Stops here if the pattern no longer fits the settings, since the lookups below would then
  // yield empty strings.
  ASSERT_FALSE(settings.empty()) << "no settings read from " << kelvo_base::os::path_to_utf8(file);

  kelvo_test::TempDir dir;
  const auto resources = fx::write_topscreen_resources(dir / "package");
  // Looking up an absent name inserts an empty string, so a missing setting fails this comparison
  // instead of throwing.
  EXPECT_EQ(settings["KELVO_TOPSCREEN_UI_ATLAS_SHA256"], resources.ui_atlas_sha256);
  EXPECT_EQ(settings["KELVO_TOPSCREEN_LINK_ANIMATIONS_SHA256"], resources.link_animations_sha256);
  EXPECT_EQ(settings["KELVO_TOPSCREEN_HD_FONT_SHA256"], resources.hd_font_sha256);

  fx::Level3Tree tree;
  fx::add_latin_fonts(tree, true, true);
  const auto image = fx::build_level3(tree).bytes;
  kelvo_test::write_file(dir / "romfs.bin", std::string(image.begin(), image.end()));
  // Just the title and the RomFS digest are given, which is all the preparation needs from a
  // recipe.
  const JsonObject recipe{{"title", JsonValue(fx::kServedTitleName)},
                          {"inputs", json(R"({"romfs": {"sha256": "demo"}})")}};
  // All six constants come from the parsed settings, so the run below tests those values rather
  // than the fixture's own digests.
  const ts::PackConstants constants{.ui_atlas_sha256 = settings["KELVO_TOPSCREEN_UI_ATLAS_SHA256"],
                                    .link_animations_sha256 = settings["KELVO_TOPSCREEN_LINK_ANIMATIONS_SHA256"],
                                    .hd_font_sha256 = settings["KELVO_TOPSCREEN_HD_FONT_SHA256"],
                                    .attribution = settings["KELVO_TOPSCREEN_ATTRIBUTION"],
                                    .source_url = settings["KELVO_TOPSCREEN_SOURCE_URL"],
                                    .ui_atlas_hd_attribution = settings["KELVO_TOPSCREEN_HD_ATLAS_ATTRIBUTION"]};
  const auto r = ts::prepare_topscreen_assets(dir / "package", dir / "data", recipe, dir / "romfs.bin", std::nullopt, {},
                                              CancelToken(), constants);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  // The font step comes after the texture step, so its receipt shows that the run got through
  // both.
  EXPECT_TRUE(fs::is_regular_file((*r)->parent_path() / "fonts_import.json"));
}

}  // namespace
