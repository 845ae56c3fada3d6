/*
 * Checks that preparing a room catalog installs the recipe's catalog text in a cache folder only
 * when the recipe entry, the catalog document and the room files agree. Most tests build a small
 * RomFS tree in memory, write it as one image or as loose files, derive a recipe from the same
 * rooms and then change one thing before the call. The result is either a cached path or a plain
 * error of a known kind and text. Calls within one test share a data folder and a list of progress
 * reports, and the reports tell a rebuild from a cache reuse. The last tests call the name and
 * value predicates directly, without a tree.
 */
#include "kelvo_assets/room_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "assets_test_support.hpp"
#include "fixtures/room_catalog_fixture.hpp"
#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace {

using assets_test::fails_plainly;
using assets_test::json;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_fixtures::FixtureRoom;
using kelvo_fixtures::Level3Tree;
namespace fx = kelvo_fixtures;
namespace fs = std::filesystem;
namespace room_catalog = kelvo_assets::room_catalog;

// Coverage, schema and digest rejections share this one text, so a failing case tells which input
// was refused only through the name streamed with it.
constexpr const char* kBad = "Invalid or uncovered room analysis; regenerate with this title's publisher tools";

// The three covered rooms, the excluded one, and names beside them that are not room files.
struct RoomWorld {
  // Listed as rooms in the catalog document; their content supplies the digests that the files
  // must match.
  std::vector<FixtureRoom> covered;
  // Listed under the entry's excluded_rooms. These files must still be present, and they count
  // towards content_verified.
  std::vector<FixtureRoom> excluded;
  // Holds the files of both lists plus the look-alike names. It is filled once, so editing covered
  // or excluded later changes the recipe but not the files.
  Level3Tree tree;
};

// Splits the sample rooms so that the last one becomes the excluded room, and puts both groups
// into the tree because coverage is judged over the two lists together.
RoomWorld room_world() {
  RoomWorld w;
  auto rooms = fx::sample_rooms(1);
  // The last room has to be copied before pop_back destroys it.
  w.excluded = {rooms.back()};
  rooms.pop_back();
  w.covered = rooms;
  fx::add_rooms(w.tree, w.covered);
  fx::add_rooms(w.tree, w.excluded);
  // Each name misses the room pattern in some way: no number, nothing before the separator, a
  // letter after the digits, no separator, a deeper folder, or a place outside scene. They are not
  // listed in the recipe, so a successful run shows that such files are passed over and not
  // reported as uncovered.
  for (const char* other : {"scene/spot00_info.zsi", "scene/spot04_room_.zsi", "scene/_room_1.zsi",
                            "scene/spot04_room_1b.zsi", "scene/spot04.zsi", "scene/deeper/x_room_5.zsi",
                            "top_room_1.zsi", "actor/a_room_1.zsi"})
    w.tree.files.push_back({other, fx::seeded_bytes(30, 7)});
  return w;
}

// Image is a single RomFS file, Folder the same tree unpacked to loose files. Coverage must come
// out the same for both.
enum class Form { Image, Folder };

// GoogleTest creates a new fixture object for each test, so the folder, counter and reports start
// fresh per test but carry over between loop passes inside one.
class RoomCatalogTest : public ::testing::Test {
 protected:
  // The RomFS of the tree in the given form, and the recipe with that RomFS's digest.
  fs::path romfs_of(const Level3Tree& tree, Form form, std::string* digest) {
    // The image is built for both forms because the digest is taken from its bytes. A Folder run
    // therefore gets a recipe naming the digest of an image that was not written to disk.
    const auto image = fx::build_level3(tree);
    *digest = kelvo_base::hashing::sha256_hex(image.bytes);
    // A new number per call keeps a later tree from landing on top of an earlier one, where
    // leftover files would count as uncovered rooms.
    ++serial_;
    if (form == Form::Image) {
      const fs::path path = dir_ / ("romfs-" + std::to_string(serial_) + ".bin");
      assets_test::write_bytes(path, image.bytes);
      return path;
    }
    const fs::path root = dir_ / ("romfs-" + std::to_string(serial_));
    for (const auto& f : tree.files) {
      // Tree paths are relative UTF-8 text with forward slashes, so they are converted before
      // being joined to the root.
      const fs::path p = root / kelvo_base::os::path_from_utf8(f.path);
      // The parent folders have to exist before the write. A tree with no file under scene/
      // therefore gets no scene folder, which one coverage case relies on.
      fs::create_directories(p.parent_path());
      assets_test::write_bytes(p, f.data);
    }
    return root;
  }

  // Uses the same data folder on each call, so a second call in a test can find what the first one
  // installed. The default token is a new one that has not been cancelled.
  kelvo_base::Result<fs::path> run(const JsonValue& recipe, const fs::path& romfs,
                                   const CancelToken& cancel = CancelToken()) {
    return room_catalog::prepare(dir_ / "data", recipe, romfs,
                                 [this](std::string_view stage, std::string_view message) {
                                   // Reports are appended as "stage: message" and are not cleared
                                   // here; a test that counts them for one call must clear the
                                   // list first.
                                   reports_.push_back(std::string(stage) + ": " + std::string(message));
                                 },
                                 cancel);
  }

  kelvo_test::TempDir dir_;
  int serial_ = 0;
  std::vector<std::string> reports_;
};

// For each form, follows one installation from the first run through a reuse to a refusal once the
// RomFS no longer matches.
TEST_F(RoomCatalogTest, InstallsTheCatalogTextOnceAndChecksCoverageOnEveryCall) {
  for (Form form : {Form::Image, Form::Folder}) {
    SCOPED_TRACE(form == Form::Image ? "image" : "folder");
    reports_.clear();
    // Without this the second form would start with the cache of the first, and its opening run
    // might not be a fresh installation.
    kelvo_test::remove_all(dir_ / "data");
    const RoomWorld w = room_world();
    std::string digest;
    const fs::path romfs = romfs_of(w.tree, form, &digest);
    const JsonValue recipe = fx::room_catalog_recipe(w.covered, w.excluded, digest);
    const JsonObject& entry = *recipe.as_object()->find("room_catalog")->as_object();
    // The catalog travels inside the recipe as a string, and the installed file must equal that
    // string byte for byte, not merely parse to the same value.
    const std::string catalog_text = *entry.find("catalog_json")->as_string();

    auto first = run(recipe, romfs);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // Rebuilds independently the identity that names the cache folder. The profile digest covers
    // the whole entry as compact, key-sorted ASCII JSON, so changing any member of the entry, even
    // one the checks ignore, leads to a different folder.
    JsonObject identity{
        {"catalog_version", JsonValue(1)},
        {"room_table_revision", JsonValue(1)},
        {"romfs_sha256", JsonValue(digest)},
        {"generator_sha256", JsonValue(std::string(64, 'a'))},
        {"profile_sha256", JsonValue(kelvo_base::hashing::sha256_hex(std::string_view(kelvo_base::legacy_json::dumps(
                               JsonValue(entry), {.sort_keys = true, .ensure_ascii = true,
                                                  .layout = kelvo_base::legacy_json::DumpLayout::Compact}))))}};
    const fs::path folder = dir_ / "data" / "cache" / "scene-lights" / *kelvo_assets::pyvalue::identity_key(identity);
    EXPECT_EQ(*first, folder / "scene_lights.json");
    EXPECT_EQ(kelvo_test::read_file(*first), catalog_text);
    // The receipt must repeat the identity as its source. Its summary counts 3 catalog rooms but 4
    // verified files, because the excluded room is verified as well.
    auto receipt = kelvo_base::fsutil::load_json_object(folder / "receipt.json");
    ASSERT_TRUE(receipt.has_value());
    EXPECT_TRUE(kelvo_base::pyvalue::py_eq(*receipt->find("source"), JsonValue(identity)));
    EXPECT_TRUE(kelvo_base::pyvalue::py_eq(*receipt->find("summary"),
                                           json(R"({"rooms": 3, "emitters": 3, "content_verified": 4})")))
        << kelvo_test::read_file(folder / "receipt.json");
    EXPECT_EQ(reports_, std::vector<std::string>{
                            "scene_lights: Matching the title's computed room analysis to verified local content..."});

    // The list is not cleared before this call, so a size that stays at 1 means the second run
    // added no report.
    auto second = run(recipe, romfs);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(reports_.size(), 1u) << "a reuse reports nothing";

    // The cached catalog does not stand in for the RomFS: a room file that changed fails.
    if (form == Form::Folder) {
      // The file keeps its name and only its bytes change, so the refusal comes from the content
      // check although a valid cached catalog exists.
      assets_test::write_bytes(romfs / "scene" / "ydan_room_12.zsi", fx::seeded_bytes(64, 99));
      EXPECT_TRUE(fails_plainly(run(recipe, romfs), ErrorKind::ArtifactIntegrity, kBad));
    } else {
      // The image no longer has the recipe's digest.
      std::string same_tree_digest;
      Level3Tree changed = w.tree;
      // One flipped bit is enough to give the image another digest, while the recipe still carries
      // the old one. The digest returned for the changed tree is deliberately not used.
      changed.files[0].data[0] ^= 1;
      const fs::path other = romfs_of(changed, Form::Image, &same_tree_digest);
      EXPECT_TRUE(fails_plainly(run(recipe, other), ErrorKind::ArtifactIntegrity, kBad));
    }
  }
}

// Damages the cached files in several ways and expects a quiet repair each time. The cases run in
// order on one cache, so each starts from what the previous rebuild left.
TEST_F(RoomCatalogTest, AReceiptThatDoesNotMatchIsRebuilt) {
  const RoomWorld w = room_world();
  std::string digest;
  const fs::path romfs = romfs_of(w.tree, Form::Folder, &digest);
  const JsonValue recipe = fx::room_catalog_recipe(w.covered, w.excluded, digest);
  const std::string catalog_text = *recipe.as_object()->find("room_catalog")->as_object()->find("catalog_json")->as_string();
  auto first = run(recipe, romfs);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const fs::path receipt = first->parent_path() / "receipt.json";

  // The edited catalog gains just one space and still parses to the same value, so only a
  // comparison of the exact text or its digest can notice it.
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"receipt not JSON", [&] { kelvo_test::write_file(receipt, "{not json"); }},
      {"receipt is an array", [&] { kelvo_test::write_file(receipt, "[]"); }},
      {"catalog edited", [&] { kelvo_test::write_file(*first, catalog_text + " "); }},
      {"receipt names another source",
       [&] {
         // Works on a copy of the receipt and writes it back as well-formed JSON, so that the
         // differing source is the sole reason to rebuild.
         auto r = *kelvo_base::fsutil::load_json_object(receipt);
         r.find("source")->as_object()->insert_or_assign("romfs_sha256", std::string(64, 'b'));
         ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(receipt, JsonValue(r)).has_value());
       }},
  };
  for (const auto& c : cases) {
    c.damage();
    reports_.clear();
    auto again = run(recipe, romfs);
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().message;
    // A reuse adds no report, so exactly one report after the clear shows that the catalog was
    // installed again.
    EXPECT_EQ(reports_.size(), 1u) << c.name << ": not rebuilt";
    EXPECT_EQ(kelvo_test::read_file(*again), catalog_text) << c.name;
  }
}

// A change to the recipe entry or to the catalog document, and whether it still passes.
struct EntryCase {
  const char* name;
  // Edits the catalog document before it is placed in the recipe; empty when the case leaves the
  // document alone.
  std::function<void(JsonObject& doc)> doc;
  // Receives the whole recipe and its room_catalog entry, and runs after the document edit.
  std::function<void(JsonObject& recipe, JsonObject& entry)> recipe;
  // Defaults to refusal, so a table row that leaves it out expects the error.
  bool accepted = false;
};

// Gives a reference into the document, so edits take effect in place. It does not check anything:
// rooms must be an array with an object at that index.
JsonObject& room_at(JsonObject& doc, std::size_t i) { return *(*doc.find("rooms")->as_array())[i].as_object(); }
// Reaches the first emitter of the room, so that room must have at least one.
JsonObject& emitter_at(JsonObject& doc, std::size_t room) {
  return *(*room_at(doc, room).find("emitters")->as_array())[0].as_object();
}

TEST_F(RoomCatalogTest, RecipeEntryAndCatalogChecks) {
  const RoomWorld w = room_world();
  std::string digest;
  const fs::path romfs = romfs_of(w.tree, Form::Folder, &digest);
  // These helpers return closures that own their value, which lets the table hold them until the
  // loop runs; the key is a bare pointer and must be a string literal.
  const auto set = [](const char* key, JsonValue value) {
    return [key, value](JsonObject&, JsonObject& entry) { entry.insert_or_assign(key, value); };
  };
  const auto set_doc = [](const char* key, JsonValue value) {
    return [key, value](JsonObject& doc) { doc.insert_or_assign(key, value); };
  };
  const auto set_room = [](std::size_t i, const char* key, JsonValue value) {
    return [i, key, value](JsonObject& doc) { room_at(doc, i).insert_or_assign(key, value); };
  };
  const auto set_emitter = [](const char* key, JsonValue value) {
    return [key, value](JsonObject& doc) { emitter_at(doc, 0).insert_or_assign(key, value); };
  };
  // Sets the title in the document and the entry alike. If only one changed, the case would fail
  // for the mismatch and say nothing about the length and character rules.
  const auto titled = [](std::string title) {
    return EntryCase{"", [title](JsonObject& doc) { doc.insert_or_assign("title", title); },
                     [title](JsonObject&, JsonObject& entry) { entry.insert_or_assign("title", title); }};
  };
  const JsonValue no_value;
  const auto with = [](EntryCase c, const char* name, bool accepted) {
    c.name = name;
    c.accepted = accepted;
    return c;
  };
  // Limits are tested in pairs where possible: scene 65535 passes and 65536 fails, room -1 passes
  // and -2 fails. Versions 1.0 and true are refused although they compare equal to 1 in some
  // languages, so the integer type matters as well as the value.
  const EntryCase cases[] = {
      {"as built", {}, {}, true},
      {"room_catalog null", {}, [](JsonObject& recipe, JsonObject&) { recipe.insert_or_assign("room_catalog", nullptr); }},
      {"room_catalog absent", {}, [](JsonObject& recipe, JsonObject&) { recipe.erase("room_catalog"); }},
      with(titled(std::string(32, 'T')), "title of 32", true),
      with(titled(std::string(33, 'T')), "title of 33", false),
      with(titled("a b"), "title with a space", false),
      with(titled(""), "empty title", false),
      {"suffix with a space", {}, set("filename_suffix", ".z si")},
      {"suffix of 65", {}, set("filename_suffix", std::string(61, 'x') + ".zsi")},
      {"directory with a hyphen", {}, set("directory", "sce-ne")},
      {"empty separator", {}, set("index_separator", "")},
      {"generator in uppercase", {}, set("generator_sha256", std::string(64, 'A'))},
      {"RomFS digest missing", {}, [](JsonObject& recipe, JsonObject&) { recipe.erase("inputs"); }},
      {"RomFS digest too short",
       {},
       [](JsonObject& recipe, JsonObject&) {
         // The member is present and is a string, but three characters cannot be a SHA-256 in hex,
         // which takes 64.
         recipe.insert_or_assign("inputs", json(R"({"romfs": {"sha256": "abc"}})"));
       }},
      {"catalog text not JSON", {}, set("catalog_json", "{")},
      {"catalog text not ASCII", {}, set("catalog_json", "{\"schema\": \"\xC3\xA9\"}")},
      {"catalog text not a text", {}, set("catalog_json", json("{}"))},
      {"catalog text over 16 MiB", {}, set("catalog_json", std::string(16 * 1024 * 1024 + 1, ' '))},
      {"entry version 1.0", {}, set("version", 1.0)},
      {"entry version true", {}, set("version", true)},
      {"entry version 2", {}, set("version", 2)},
      {"another schema", set_doc("schema", "ostrelin.scene-lights-rooms"), {}},
      {"catalog version 1.0", set_doc("version", 1.0), {}},
      {"catalog of another title", set_doc("title", "other-title"), {}},
      {"rejected not empty", set_doc("rejected", json(R"(["x"])")), {}},
      {"rejected missing", [](JsonObject& doc) { doc.erase("rejected"); }, {}},
      {"no rooms", set_doc("rooms", JsonArray{}), {}},
      {"a room that is not an object", [](JsonObject& doc) { doc.find("rooms")->as_array()->push_back(1); }, {}},
      {"scene 65535", set_room(2, "scene", 65535), {}, true},
      {"scene 65536", set_room(2, "scene", 65536), {}},
      {"scene -1", set_room(2, "scene", -1), {}},
      {"room -1", set_room(2, "room", -1), {}, true},
      {"room -2", set_room(2, "room", -2), {}},
      {"room 128", set_room(2, "room", 128), {}},
      {"room 1.0", set_room(2, "room", 1.0), {}},
      {"same scene and room twice", set_room(1, "room", 0), {}},
      {"fingerprint of 15", set_room(0, "fingerprint", "0123456789abcde"), {}},
      {"fingerprint in uppercase", set_room(0, "fingerprint", "0123456789ABCDEF"), {}},
      {"digest in uppercase",
       [](JsonObject& doc) {
         // The digest still denotes the same bytes after this; only the letter case differs, so
         // lowercase is part of the format. The cast to unsigned char is needed because toupper is
         // undefined for negative values.
         std::string d = *room_at(doc, 0).find("sourceSha256")->as_string();
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         room_at(doc, 0).insert_or_assign("sourceSha256", d);
       },
       {}},
      {"source with two dots", set_room(0, "source", "scene/a..b_room_1.zsi"), {}},
      {"source with a backslash", set_room(0, "source", "scene/a\\b_room_1.zsi"), {}},
      {"source that is not a room name", set_room(0, "source", "scene/spot00.zsi"), {}},
      {"one source for two rooms",
       [](JsonObject& doc) { room_at(doc, 1).insert_or_assign("source", *room_at(doc, 0).find("source")); }, {}},
      {"no emitters", set_room(0, "emitters", JsonArray{}), {}, true},
      {"256 emitters",
       [](JsonObject& doc) {
         auto& list = *room_at(doc, 0).find("emitters")->as_array();
         // The new array is complete before it replaces the old one, so list[0] is still valid
         // while it is copied. Repeated emitters are accepted; 256 is the largest count allowed.
         list = JsonArray(256, list[0]);
       },
       {}, true},
      {"257 emitters",
       [](JsonObject& doc) {
         auto& list = *room_at(doc, 0).find("emitters")->as_array();
         // One more than the limit, with emitters that are each valid, so only the count can cause
         // the refusal.
         list = JsonArray(257, list[0]);
       },
       {}},
      {"emitter without independentEmission", [](JsonObject& doc) { emitter_at(doc, 0).erase("independentEmission"); }, {}},
      {"independentEmission 1", set_emitter("independentEmission", 1), {}},
      {"radius 0", set_emitter("radius", 0), {}},
      {"radius 0.001", set_emitter("radius", 0.001), {}, true},
      {"colour 4.5", set_emitter("colour", json("[1, 4.5, 0]")), {}},
      {"colour 4 and -0.0", set_emitter("colour", json("[4, -0.0, 0]")), {}, true},
      {"colour below 0", set_emitter("colour", json("[1, -0.5, 0]")), {}},
      {"colour of two", set_emitter("colour", json("[1, 0]")), {}},
      {"gain 4", set_emitter("gain", 4), {}, true},
      {"gain 0", set_emitter("gain", 0), {}, true},
      {"gain 4.01", set_emitter("gain", 4.01), {}},
      {"position of two", set_emitter("position", json("[1, 2]")), {}},
      {"position with a text", set_emitter("position", json(R"([1, "2", 3])")), {}},
      {"position far away", set_emitter("position", json("[-1e300, 0, 1e300]")), {}, true},
      {"unknown category", set_emitter("category", "torch"), {}},
      {"no surfaces", set_emitter("surfaces", JsonArray{}), {}},
      {"three surfaces", set_emitter("surfaces", json(R"(["0123456789abcdef", "0123456789abcdef", "0123456789abcdef"])")), {}},
      {"two surfaces", set_emitter("surfaces", json(R"(["0123456789abcdef", "fedcba9876543210"])")), {}, true},
      {"other members ignored", set_emitter("weight", 5), set("extra", 1), true},
      {"exclusions null", {}, set("excluded_rooms", nullptr)},
      {"exclusion with an empty reason",
       {},
       [](JsonObject&, JsonObject& entry) {
         (*entry.find("excluded_rooms")->as_array())[0].as_object()->insert_or_assign("reason", "");
       }},
      {"exclusion reason of 256 characters",
       {},
       [](JsonObject&, JsonObject& entry) {
         std::string reason;
         // Each pass adds one character of two UTF-8 bytes, giving 256 characters in 512 bytes.
         // That this passes while 257 plain letters fail shows the limit counts characters, not
         // bytes.
         for (int i = 0; i < 256; ++i) reason += "\xC3\xA9";
         (*entry.find("excluded_rooms")->as_array())[0].as_object()->insert_or_assign("reason", reason);
       },
       true},
      {"exclusion reason of 257 characters",
       {},
       [](JsonObject&, JsonObject& entry) {
         (*entry.find("excluded_rooms")->as_array())[0].as_object()->insert_or_assign("reason", std::string(257, 'r'));
       }},
      {"a room also excluded",
       {},
       [](JsonObject&, JsonObject& entry) {
         auto& list = *entry.find("excluded_rooms")->as_array();
         list.push_back(list[0]);
         // The copied exclusion keeps its valid reason and only its source changes, to a room the
         // catalog already covers, so the overlap itself is what gets refused.
         list[1].as_object()->insert_or_assign("source", "scene/spot00_room_0.zsi");
       }},
      {"an exclusion twice",
       {},
       [](JsonObject&, JsonObject& entry) {
         auto& list = *entry.find("excluded_rooms")->as_array();
         list.push_back(list[0]);
       }},
  };
  (void)no_value;
  for (const auto& c : cases) {
    // A fresh recipe for each case keeps one edit from leaking into the next.
    JsonValue recipe = fx::room_catalog_recipe(w.covered, w.excluded, digest);
    if (c.doc) {
      // The title has to equal the one in the entry, or every document edit would be refused for
      // the title alone.
      JsonValue doc = fx::room_catalog_document(w.covered, "fixture-title");
      c.doc(*doc.as_object());
      fx::set_catalog_document(recipe, doc);
    }
    // The recipe edit comes last so that setting the document cannot overwrite it. The entry
    // reference points into the recipe, so a case that erases or replaces room_catalog must not
    // use the entry afterwards.
    if (c.recipe) c.recipe(*recipe.as_object(), *(*recipe.as_object())["room_catalog"].as_object());
    auto got = run(recipe, romfs);
    // GoogleTest evaluates the streamed text only on failure, so error() is not called on a
    // successful result.
    if (c.accepted) EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    else EXPECT_TRUE(fails_plainly(got, ErrorKind::ArtifactIntegrity, kBad)) << c.name;
  }
}

// Checks both directions: a file with a room name must be listed, and a listed room, covered or
// excluded, must exist with the listed content.
TEST_F(RoomCatalogTest, CoverageMustBeExactInBothForms) {
  const RoomWorld base = room_world();
  const auto remove_file = [](const std::string& path) {
    // The path is captured by value because the closure outlives the call that made it.
    return [path](RoomWorld& w) {
      std::erase_if(w.tree.files, [&](const fx::Level3File& f) { return f.path == path; });
    };
  };
  const struct {
    const char* name;
    std::function<void(RoomWorld&)> change;
    bool accepted;
  } cases[] = {
      {"as built, with names that are not room files beside the rooms", {}, true},
      {"a room file listed nowhere",
       [](RoomWorld& w) { w.tree.files.push_back({"scene/extra_room_3.zsi", fx::seeded_bytes(10, 3)}); }, false},
      {"the excluded room left out of the recipe", [](RoomWorld& w) { w.excluded.clear(); }, false},
      {"a listed room missing", remove_file("scene/ydan_room_12.zsi"), false},
      {"the excluded room missing", remove_file("scene/ydan_room_13.zsi"), false},
      {"a room file changed by one bit",
       [](RoomWorld& w) {
         for (auto& f : w.tree.files)
           if (f.path == "scene/spot00_room_0.zsi") f.data[5] ^= 0x10;
       },
       false},
      {"no scene folder at all",
       [](RoomWorld& w) {
         // Also removes the look-alike files under scene/, leaving just those elsewhere, so that
         // the folder itself disappears.
         std::erase_if(w.tree.files, [](const fx::Level3File& f) { return f.path.starts_with("scene/"); });
       },
       false},
      {"a compressed room listed by the digest of its stored bytes",
       [](RoomWorld& w) {
         // The catalog's digest is taken from `content`: make that the compressed form.
         w.covered[1].content = w.covered[1].stored();
         // The files in the tree are untouched, and the same room passes in the first case when
         // listed by its unpacked content. The digest must therefore be of the decompressed bytes.
         w.covered[1].compressed = false;
       },
       false},
  };
  for (Form form : {Form::Image, Form::Folder}) {
    for (const auto& c : cases) {
      RoomWorld w = base;
      if (c.change) c.change(w);
      std::string digest;
      // The digest is taken after the change, so the recipe agrees with the altered image as a
      // whole. What fails is then the coverage or a single room's digest, not the image check.
      const fs::path romfs = romfs_of(w.tree, form, &digest);
      // The tree keeps the stored bytes of the original rooms; only the catalog changes.
      const JsonValue recipe = fx::room_catalog_recipe(w.covered, w.excluded, digest);
      auto got = run(recipe, romfs);
      const std::string where = std::string(c.name) + (form == Form::Image ? " (image)" : " (folder)");
      if (c.accepted) EXPECT_TRUE(got.has_value()) << where << ": " << got.error().message;
      else EXPECT_TRUE(fails_plainly(got, ErrorKind::ArtifactIntegrity, kBad)) << where;
    }
  }
}

// Errors from reading, unpacking or cancelling must reach the caller with their own kind and text
// instead of being turned into the general catalog refusal.
TEST_F(RoomCatalogTest, ReaderAndHashErrorsPassThrough) {
  RoomWorld w = room_world();
  // A listed room whose LzS header declares nothing.
  FixtureRoom broken{"scene/broken_room_1.zsi", {}, false, 9, 1};
  broken.content = {'L', 'z', 'S', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The broken room is both listed and present, so coverage has no reason to refuse it and the run
  // gets as far as unpacking.
  w.covered.push_back(broken);
  fx::add_rooms(w.tree, {broken});
  for (Form form : {Form::Image, Form::Folder}) {
    std::string digest;
    const fs::path romfs = romfs_of(w.tree, form, &digest);
    EXPECT_TRUE(fails_plainly(run(fx::room_catalog_recipe(w.covered, w.excluded, digest), romfs),
                              ErrorKind::InvalidInput, "invalid LzS extent"));
  }

  const RoomWorld good = room_world();
  for (Form form : {Form::Image, Form::Folder}) {
    std::string digest;
    const fs::path romfs = romfs_of(good.tree, form, &digest);
    CancelToken cancel;
    // Cancelled before the call, so the run has to notice it without any progress having been
    // made.
    cancel.cancel();
    auto got = run(fx::room_catalog_recipe(good.covered, good.excluded, digest), romfs, cancel);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::Cancelled);
    // The earlier failing runs of this test used the same data folder, so this also shows that
    // they left no cache behind.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "cache"));
  }

  // An image with the recipe's digest that cannot be walked.
  auto image = fx::build_level3(good.tree);
  // Overwrites the start of the header before the digest is taken. The digest check then passes
  // and the failure comes from walking the image.
  image.put_u32(0, 41);
  const fs::path path = dir_ / "broken-header.bin";
  assets_test::write_bytes(path, image.bytes);
  EXPECT_TRUE(fails_plainly(
      run(fx::room_catalog_recipe(good.covered, good.excluded, kelvo_base::hashing::sha256_hex(image.bytes)), path),
      ErrorKind::InvalidInput, "RomFS has no Level-3 header"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "cache"));
}

// The arguments are the path, directory, suffix and separator. In scene/a_room_b_room_7.zsi the
// last separator splits a_room_b from 7, whereas scene/room_1.zsi lacks the leading underscore and
// so has no separator. Matching is case-sensitive.
TEST(RoomNames, IndexedNames) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {
      {"scene/spot04_room_12.zsi", true},  {"scene/spot04_room_0.zsi", true},
      {"scene/a_room_b_room_7.zsi", true},  // the last separator counts
      {"scene/spot04_room_.zsi", false},   {"scene/_room_1.zsi", false},
      {"scene/spot04_room_1b.zsi", false}, {"scene/spot04.zsi", false},
      {"scene/spot04_room_1.zsi.bak", false}, {"other/spot04_room_1.zsi", false},
      {"scenery/spot04_room_1.zsi", false}, {"scene_room_1.zsi", false},
      {"scene/spot04_room_12.ZSI", false}, {"scene/room_1.zsi", false},
      {"scene/.zsi", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(room_catalog::indexed_name(c.name, "scene", ".zsi", "_room_"), c.accepted) << c.name;
  // The suffix and the separator may overlap in text but not in place.
  EXPECT_FALSE(room_catalog::indexed_name("d/_1", "d", "_1", "_"));
  // Taking off "d/" and the suffix "_1" leaves "x_1", which splits into "x" and "1". The name
  // before it leaves nothing, so its one underscore cannot serve as suffix and separator at once.
  EXPECT_TRUE(room_catalog::indexed_name("d/x_1_1", "d", "_1", "_"));
}

TEST(RoomNames, ValueTests) {
  // Exactly 16 lowercase hex digits in a string; a 17th character, an uppercase letter or a number
  // is refused.
  EXPECT_TRUE(room_catalog::hex16(JsonValue("0123456789abcdef")));
  EXPECT_FALSE(room_catalog::hex16(JsonValue("0123456789abcdeF")));
  EXPECT_FALSE(room_catalog::hex16(JsonValue("0123456789abcdef0")));
  EXPECT_FALSE(room_catalog::hex16(JsonValue(5)));
  // With true each number must lie from 0 to 4, and -0.0 counts as 0. With false the range is
  // open, so negative and very large values pass, but a boolean is still not a number and the
  // length must still be three.
  EXPECT_TRUE(room_catalog::triple(json("[0, 4, -0.0]"), true));
  EXPECT_FALSE(room_catalog::triple(json("[0, 4.000001, 0]"), true));
  EXPECT_TRUE(room_catalog::triple(json("[-7, 1e300, 18446744073709551615]"), false));
  EXPECT_FALSE(room_catalog::triple(json("[0, true, 0]"), false));
  EXPECT_FALSE(room_catalog::triple(json("[0, 0]"), false));
  // The error is wrapped in an empty result because the helper examines results, which ties bad()
  // to the same kind and text that the other tests expect.
  EXPECT_TRUE(fails_plainly(kelvo_base::Result<void>(kelvo_base::fail(room_catalog::bad())),
                            ErrorKind::ArtifactIntegrity, kBad));
}

}  // namespace
