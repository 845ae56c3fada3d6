/*
 * Exercises the check that compares a prepared layer folder, its receipt and its font pack with a
 * fingerprint manifest. The fixture writes an intact layer to disk, a test spoils one aspect of it
 * through the public helpers, and the check must then name that fault. Several tests record the
 * state of the whole tree before the check and compare it afterwards, so a check that writes is
 * caught too. The helpers read fixture_ when called, so a test that reassigns it moves them to
 * another layer. The closing tests cover the paths beside the layer and prepare, which must either
 * refuse or do nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/mm3d_layer.hpp"
#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mm3d_ui = kelvo_assets::mm3d_ui;
using assets_test::fails_plainly;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// The spoiling cases below reach into the fixture, so its helpers are public.
class LayerTest : public ::testing::Test {
 public:
  // gtest constructs a new LayerTest for each test, so damage done to this layer by one test does
  // not reach the next.
  void SetUp() override { fixture_ = kelvo_fixtures::write_mm3d_layer(dir_.path() / "generation-abc123"); }

  // The fingerprints come from fixture_ whatever folder is passed, so another path to the layer is
  // judged against the same expected digests.
  kelvo_base::Status verify(const fs::path& layer) {
    return mm3d_ui::verify_layer(layer, fixture_.fingerprints, CancelToken());
  }
  kelvo_base::Status verify() { return verify(fixture_.layer); }

  // The name is relative to the layer root with forward slashes, as in the receipt. The file need
  // not exist, so cases also use this to create extra members.
  fs::path member(const std::string& name) const { return fixture_.layer / kelvo_base::os::path_from_utf8(name); }

  // Follows the load result without testing it, so the receipt must exist and hold a JSON object.
  // The caller gets its own copy; edits reach the disk only through write_receipt.
  JsonObject receipt() const { return *kelvo_base::fsutil::load_json_object(fixture_.receipt); }
  void write_receipt(const JsonObject& receipt) const {
    // ASSERT_TRUE returns from this helper only. After a failed write the test is marked as
    // failed, but the calling code goes on.
    ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(fixture_.receipt, JsonValue(receipt)));
  }
  // Flips the lowest bit of the middle byte, so the size stays the same and only the content
  // differs: in a 10-byte file, index 5 would go from 0x40 to 0x41. The file must hold at least
  // one byte.
  void flip_byte(const fs::path& file) const {
    std::string bytes = kelvo_test::read_file(file);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    kelvo_test::write_file(file, bytes);
  }

  kelvo_test::TempDir dir_;
  // The layer that verify, member and receipt act on. Reassigning it is how a test aims them at a
  // layer in another directory.
  kelvo_fixtures::Mm3dLayer fixture_;
};

TEST_F(LayerTest, AnIntactLayerVerifiesWhateverTheReceiptSaysOfItsIdentityAndFont) {
  // The streamed text calls verify a second time, but gtest evaluates it only when the assertion
  // fails.
  ASSERT_TRUE(verify()) << verify().error().message;
  // The members the check does not read may change freely.
  JsonObject edited = receipt();
  edited.insert_or_assign("identity", JsonValue("edited"));
  // The font digest that matters is under font_sha256, a separate key that a later case removes,
  // so this object can hold anything.
  edited.insert_or_assign("font", JsonValue(JsonObject{{"other", JsonValue(1)}}));
  edited.insert_or_assign("extra", JsonValue(true));
  // An entry for a file the layer does not have is accepted: extra names in the receipt do not
  // count as extra members.
  edited["files"].as_object()->insert_or_assign("unused/name", JsonValue("0"));
  write_receipt(edited);
  const auto second = verify();
  EXPECT_TRUE(second) << second.error().message;
  // A trailing separator names the same layer.
  const auto trailing = verify(kelvo_base::os::path_from_utf8(kelvo_base::os::path_to_utf8(fixture_.layer) + "/"));
  EXPECT_TRUE(trailing) << trailing.error().message;
}

// Each case spoils an intact layer in one way; the check must refuse with the given message and
// leave the whole generation exactly as it found it (bytes, entries and modification times).
struct Spoiled {
  const char* name;
  // Takes the test object because the damage is done through its helpers and fixture_, which
  // already point at the case's own layer when this runs.
  std::function<void(LayerTest&)> spoil;
  const char* message;
};

TEST_F(LayerTest, RefusesEverySpoiledLayerAndWritesNothing) {
  // The outer call only captures the key and value; the inner function runs later, in the loop
  // below, where it loads the receipt, sets the key and writes it back. The value is captured by
  // copy because the inner function outlives this call.
  const auto set_receipt = [](const char* key, JsonValue value) {
    return [key, value](LayerTest& t) {
      JsonObject r = t.receipt();
      r.insert_or_assign(key, value);
      t.write_receipt(r);
    };
  };
  const std::vector<Spoiled> cases = {
      {"receipt of another version", set_receipt("format", JsonValue("ostrelin_mm3d_native_ui_v2")),
       "Unknown MM UI receipt"},
      {"receipt format as a number", set_receipt("format", JsonValue(1)), "Unknown MM UI receipt"},
      {"receipt without files",
       [](LayerTest& t) {
         JsonObject r = t.receipt();
         // With no digests recorded, the first layout member compared is the one reported, so the
         // expected message also pins Joker.Main.New.gar as the first in the check's order.
         r.erase("files");
         t.write_receipt(r);
       },
       "MM UI asset changed: layout/Joker.Main.New.gar; prepare again"},
      {"a changed layout member", [](LayerTest& t) { t.flip_byte(t.member("layout/Joker.Main.gar")); },
       "MM UI asset changed: layout/Joker.Main.gar; prepare again"},
      {"receipt records another digest for a layout member",
       [](LayerTest& t) {
         JsonObject r = t.receipt();
         // The file is untouched here. The receipt's digest alone disagrees, and that gives the
         // same message as a changed file.
         r["files"].as_object()->insert_or_assign("layout/Joker.mfpj", JsonValue(std::string(64, '0')));
         t.write_receipt(r);
       },
       "MM UI asset changed: layout/Joker.mfpj; prepare again"},
      {"receipt lacks a language archive",
       [](LayerTest& t) {
         JsonObject r = t.receipt();
         // Only the record goes; the archive stays on disk. A missing record has its own message
         // for language archives, while a layout member without one is reported as changed.
         r["files"].as_object()->erase("message/eu/euf.gmsg");
         t.write_receipt(r);
       },
       "MM UI receipt lacks a prepared language archive"},
      {"one changed byte in the German archive", [](LayerTest& t) { t.flip_byte(t.member("message/eu/eug.gmsg")); },
       "Prepared MM archive changed: message/eu/eug.gmsg"},
      {"an extra file in the layer folder",
       [](LayerTest& t) { kelvo_test::write_file(t.fixture_.layer / "extra.bin", "x"); },
       "Unexpected MM preparation member"},
      {"an extra empty folder beside layout",
       [](LayerTest& t) { fs::create_directory(t.fixture_.layer / "sound"); }, "Unexpected MM preparation directory"},
      {"an extra folder inside message",
       [](LayerTest& t) { fs::create_directory(t.fixture_.layer / "message" / "us"); },
       "Unexpected MM preparation directory"},
      {"an extra file inside layout",
       [](LayerTest& t) { kelvo_test::write_file(t.member("layout/Joker.Sub.gar"), "x"); },
       "Unexpected MM preparation member"},
      {"the font pack overwritten", [](LayerTest& t) { kelvo_test::write_file(t.fixture_.font, "other bytes"); },
       "Prepared MM HD font changed; prepare again"},
      {"receipt without the font digest",
       [](LayerTest& t) {
         JsonObject r = t.receipt();
         // A missing font digest counts as a mismatch and gives the same message as the
         // overwritten font pack in the case above.
         r.erase("font_sha256");
         t.write_receipt(r);
       },
       "Prepared MM HD font changed; prepare again"},
  };
  for (const Spoiled& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir scratch;
    // A new layer in its own directory for each case keeps damage from adding up. It must be
    // assigned before spoil runs, or the helpers would alter the previous case's layer.
    fixture_ = kelvo_fixtures::write_mm3d_layer(scratch.path() / "generation-abc123");
    c.spoil(*this);
    // Comes after the spoiling, which itself writes files, and before the snapshot, so that the
    // recorded state is the one the check meets.
    assets_test::age_tree(scratch.path());
    const auto before = assets_test::tree_state(scratch.path());
    EXPECT_TRUE(fails_plainly(verify(), ErrorKind::InvalidInput, c.message));
    // Compares the whole scratch tree and not just the layer folder, since the receipt and the
    // font pack lie beside it and a write to either must show as well.
    EXPECT_EQ(assets_test::tree_state(scratch.path()), before);
  }
}

TEST_F(LayerTest, MissingFilesFailWithTheirReadErrorBeforeTheInventory) {
  for (const std::string name : {"layout/Joker.Main.New.gar", "message/eu/eui.gmsg"}) {
    SCOPED_TRACE(name);
    kelvo_test::TempDir scratch;
    fixture_ = kelvo_fixtures::write_mm3d_layer(scratch.path() / "g");
    fs::remove(member(name));
    const auto r = verify();
    ASSERT_FALSE(r);
    // With a start position of 0, rfind can match only at index 0, which makes this a prefix test.
    EXPECT_EQ(r.error().message.rfind("Cannot read ", 0), 0u) << r.error().message;
    // Looks for the part after the last slash, so message/eu/eui.gmsg gives eui.gmsg, and the test
    // does not depend on how the message writes the folders.
    EXPECT_NE(r.error().message.find(name.substr(name.rfind('/') + 1)), std::string::npos) << r.error().message;
  }
  // After the loop fixture_ still names a layer whose TempDir has gone out of scope, so a new
  // layer is written under dir_ before the font is removed.
  fixture_ = kelvo_fixtures::write_mm3d_layer(dir_.path() / "font");
  fs::remove(fixture_.font);
  const auto r = verify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Cannot read ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("font_coverage.zip"), std::string::npos) << r.error().message;
}

TEST_F(LayerTest, AMemberWhoseNameDiffersOnlyInCaseIsRefused) {
  // Deleted and written again rather than renamed: a volume that ignores case may keep the old
  // spelling on a rename that changes only the case.
  const std::string bytes = kelvo_test::read_file(member("layout/Joker.gar"));
  fs::remove(member("layout/Joker.gar"));
  kelvo_test::write_file(member("layout/joker.gar"), bytes);
  assets_test::age_tree(dir_.path());
  const auto before = assets_test::tree_state(dir_.path());
  const auto r = verify();
  ASSERT_FALSE(r);
  // Asks the volume whether the old spelling still finds the file, so the expected error follows
  // from its behaviour and not from the platform's name.
  if (fs::exists(member("layout/Joker.gar"))) {
    // A volume that ignores case opens the member by its expected name; the walk sees the
    // stored one.
    EXPECT_TRUE(fails_plainly(r, ErrorKind::InvalidInput, "Unexpected MM preparation member"));
  } else {
    EXPECT_EQ(r.error().message.rfind("Cannot read ", 0), 0u) << r.error().message;
  }
  EXPECT_EQ(assets_test::tree_state(dir_.path()), before);
}

TEST_F(LayerTest, LinksAreRefusedEvenToIdenticalBytes) {
  // A member replaced by a link to a copy of itself passes every digest and is caught by the walk.
  const fs::path copy = dir_.path() / "copy.gar";
  fs::copy_file(member("layout/Joker.Main.Play.gar"), copy);
  fs::remove(member("layout/Joker.Main.Play.gar"));
  const std::string why = kelvo_test::make_symlink(copy, member("layout/Joker.Main.Play.gar"));
  // Skipping here ends the whole test, including the linked folders further down.
  if (!why.empty()) GTEST_SKIP() << "links cannot be made here: " << why;
  assets_test::age_tree(dir_.path());
  auto before = assets_test::tree_state(dir_.path());
  EXPECT_TRUE(fails_plainly(verify(), ErrorKind::InvalidInput, "Linked MM preparation member"));
  EXPECT_EQ(assets_test::tree_state(dir_.path()), before);

  // A layer folder that is itself a link to an intact layer.
  kelvo_test::TempDir other;
  const auto intact = kelvo_fixtures::write_mm3d_layer(other.path() / "real");
  const fs::path generation = other.path() / "linked";
  fs::create_directory(generation);
  ASSERT_EQ(kelvo_test::make_symlink(intact.layer, generation / "romfs"), "");
  // The receipt and the font pack are looked up beside the path that is passed in, so real copies
  // go next to the link and the link stays the only fault.
  fs::copy_file(intact.receipt, generation / "romfs.receipt.json");
  fs::copy_file(intact.font, generation / "font_coverage.zip");
  before = assets_test::tree_state(other.path());
  EXPECT_TRUE(fails_plainly(mm3d_ui::verify_layer(generation / "romfs", intact.fingerprints, CancelToken()),
                            ErrorKind::InvalidInput, "Linked MM preparation directory"));
  EXPECT_EQ(assets_test::tree_state(other.path()), before);

  // A folder inside the layer that is a link.
  kelvo_test::TempDir third;
  const auto inner = kelvo_fixtures::write_mm3d_layer(third.path() / "g");
  // The folder is moved out and linked back under its old name, so its files can still be reached
  // with the same bytes. A link inside the layer is reported as a member, whereas the linked root
  // above is reported as a directory.
  fs::rename(inner.layer / "message", third.path() / "message");
  ASSERT_EQ(kelvo_test::make_symlink(third.path() / "message", inner.layer / "message"), "");
  EXPECT_TRUE(fails_plainly(mm3d_ui::verify_layer(inner.layer, inner.fingerprints, CancelToken()),
                            ErrorKind::InvalidInput, "Linked MM preparation member"));
}

TEST_F(LayerTest, NamesAreTakenAsStored) {
  if (kelvo_base::os::host_family() != kelvo_base::os::HostFamily::Posix)
    GTEST_SKIP() << "only POSIX names may hold backslashes or bytes that are not UTF-8";
  // A backslash is part of a POSIX name: this file is not "layout/Joker.gar", and the runtime
  // would mount it as an extra file.
  kelvo_test::write_file(fixture_.layer / "layout\\Joker.gar", kelvo_test::read_file(member("layout/Joker.gar")));
  EXPECT_TRUE(fails_plainly(verify(), ErrorKind::InvalidInput, "Unexpected MM preparation member"));
  fs::remove(fixture_.layer / "layout\\Joker.gar");
  // Shows that the layer is intact again, so the next refusal is due to the new file alone.
  ASSERT_TRUE(verify());

  // The byte 0xff does not occur in valid UTF-8. The explicit length 4 counts the three letters
  // and that byte.
  kelvo_test::write_file(fixture_.layer / fs::path(std::string("bad\xff", 4)), "x");
  EXPECT_TRUE(fails_plainly(verify(), ErrorKind::InvalidInput, "Non-UTF8 MM member"));
}

TEST_F(LayerTest, ManifestFaultsAreRefused) {
  struct Case {
    const char* name;
    // The full JSON text passed in place of the fixture's fingerprints. The layer on disk stays
    // intact, so a refusal can come only from this text.
    std::string manifest;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no files", R"({"version": 1})", "Invalid embedded MM fingerprints"},
      {"files as an object", R"({"files": {}})", "Invalid embedded MM fingerprints"},
      {"an entry without output", R"({"files": [{"input": "x"}]})", "Missing MM preparation field output"},
      {"an entry that is not an object", R"({"files": [1]})", "Missing MM preparation field output"},
      {"a layer member without its digest", R"({"files": [{"output": "romfs/layout/Joker.gar"}]})",
       "Missing MM preparation field output_sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_plainly(mm3d_ui::verify_layer(fixture_.layer, c.manifest, CancelToken()),
                              ErrorKind::InvalidInput, c.message));
  }
  // JSON that does not parse is held only to the error kind; its message is left open.
  const auto broken = mm3d_ui::verify_layer(fixture_.layer, "{\"files\": [", CancelToken());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::InvalidInput);
}

TEST_F(LayerTest, TheCompiledManifestFixesTheMemberSet) {
  // This build's manifest lists the six layout members in the order the check compares them,
  // whatever digests it carries; without the build setting it carries none and verifies no layer.
  const auto manifest = kelvo_base::legacy_json::load_object(mm3d_ui::embedded_fingerprints());
  ASSERT_TRUE(manifest) << manifest.error();
  const auto* files = manifest->find("files")->as_array();
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->size(), 13u);
  std::vector<std::string> members;
  for (const JsonValue& entry : *files) {
    const std::string output = *entry.as_object()->find("output")->as_string();
    // Keeps outputs under romfs/ unless they contain ".mm3d-", then cuts the six characters of the
    // prefix: romfs/layout/Joker.gar becomes layout/Joker.gar.
    if (output.starts_with("romfs/") && output.find(".mm3d-") == std::string::npos) members.push_back(output.substr(6));
  }
  // The fixture lists its six layout members first, and the comparison depends on their order as
  // well as their names.
  const std::vector<std::string> want(fixture_.members.begin(), fixture_.members.begin() + 6);
  EXPECT_EQ(members, want);
  EXPECT_FALSE(mm3d_ui::verify_layer(fixture_.layer, CancelToken()));
}

TEST_F(LayerTest, ACancelledTokenStopsAtTheFirstDigest) {
  // The layer is intact and the token is cancelled before the call, so the error shows that the
  // check consults the token.
  CancelToken cancel;
  cancel.cancel();
  EXPECT_TRUE(fails_plainly(mm3d_ui::verify_layer(fixture_.layer, fixture_.fingerprints, cancel), ErrorKind::Cancelled,
                            "The operation was cancelled"));
}

TEST(LayerPaths, ReceiptAndFontLieBesideTheLayer) {
  // None of these folders is created: both paths are worked out from the layer's path alone.
  const fs::path g = fs::path("data") / "prepared" / "mm3d-ui" / "generation-x";
  EXPECT_EQ(mm3d_ui::receipt_path(g / "romfs"), g / "romfs.receipt.json");
  EXPECT_EQ(mm3d_ui::font_pack_path(g / "romfs"), g / "font_coverage.zip");
}

}  // namespace

// The layer preparation of this build: nothing at all for another game's code; for the other
// edition's code it needs the game's action archive first, and nothing is made.
TEST(LayerPreparation, OnlyTheOtherEditionsCodeIsRefusedAndNothingIsTouched) {
  const std::string other_edition(64, 'a');
  const std::vector<std::string> identities = {std::string(64, '0'), other_edition};
  struct Case {
    const char* name;
    std::string code;
    std::vector<std::string> identities;
    bool refused;
  };
  // The capitals row shows that digests are compared exactly, since 64 times A does not match 64
  // times a. The last row shows that an empty code digest is no match even for an equal identity.
  const std::vector<Case> cases = {
      {"this game's code", std::string(64, 'b'), identities, false},
      {"the other edition's code", other_edition, identities, true},
      {"the digest in capitals", std::string(64, 'A'), identities, false},
      {"a build without the other edition's identities", other_edition, {}, false},
      {"an empty code digest against an empty identity", "", {std::string()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    // Neither the data folder nor the package is created, so a prepare that gets past the identity
    // test finds no action archive, which is the refusal expected below.
    const fs::path data = dir / "data";
    bool reported = false;
    const auto r = mm3d_ui::prepare(dir / "package", data, dir / "romfs.bin", c.code, std::string(64, 'c'),
                                    [&](std::string_view, std::string_view) { reported = true; }, CancelToken(),
                                    c.identities);
    if (c.refused) {
      EXPECT_TRUE(fails_plainly(r, ErrorKind::InvalidInput, "Missing MM UI resource: layout/Joker.Main.Play.gar"));
    } else {
      ASSERT_TRUE(r) << r.error().message;
      // Success with no value means there was nothing to prepare; success alone would not tell
      // this from a layer that was made.
      EXPECT_FALSE(r->has_value());
    }
    EXPECT_FALSE(reported);
    EXPECT_FALSE(fs::exists(data));
  }
  // The build's own identities are those of its setting, which the test build leaves empty.
  const auto built = mm3d_ui::prepare("package", "data", "romfs.bin", other_edition, other_edition, {}, CancelToken());
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->has_value());
}
