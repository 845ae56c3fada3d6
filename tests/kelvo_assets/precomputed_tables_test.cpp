/*
 * These tests pin down how a title's precomputed tables are found and how its scene-light table
 * file is checked. The title_tables tests feed JSON holders to the lookup and use ScriptedResolver
 * to see which records it resolves, in what order, and how far it gets before it refuses. The
 * fixture tests write a table to a temporary directory and read it back, moving from the whole
 * document to its rooms, its emitters and finally the file itself. Each level has its own error
 * message, so a failing case also shows which stage refused the input.
 */
#include "kelvo_assets/precomputed_tables.hpp"

#include <gtest/gtest.h>

#include "assets_test_support.hpp"
#include "kelvo_assets/scene_lights/emitters.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace {

using assets_test::fails_plainly;
using assets_test::json;
using kelvo_base::ErrorKind;
using kelvo_base::JsonValue;
namespace tables = kelvo_assets::precomputed_tables;
namespace fs = std::filesystem;

// Matching is by the whole text. The refused list holds near misses: a capital letter, a trailing
// space, an underscore for the hyphen, the prefix "window" of "window-lamp", and the plural of
// "light-shaft".
TEST(EmitterCategories, AreTheSixExactTexts) {
  for (const char* yes : {"lamp", "doorway", "fire-lava", "magic-glow", "window-lamp", "light-shaft"})
    EXPECT_TRUE(kelvo_assets::scene_lights::emitters::is_category(yes)) << yes;
  for (const char* no : {"", "Lamp", "lamp ", "fire_lava", "window", "light-shafts"})
    EXPECT_FALSE(kelvo_assets::scene_lights::emitters::is_category(no)) << no;
}

// A resolver that records what it was given and answers from a script.
struct ScriptedResolver {
  // Holds the records in call order, so a test can check the order of resolution as well as the
  // number of calls.
  std::vector<JsonValue> calls;
  std::optional<std::string> fail_on;  // the record text that fails
  tables::Resolver resolver() {
    // The lambda captures this, so the ScriptedResolver must outlive the resolver it hands out. A
    // record must be a JSON string, because as_string is dereferenced without a test.
    return [this](const JsonValue& record) -> kelvo_base::Result<fs::path> {
      // The record is stored before the failure check, so a refused call counts too. With fail_on
      // set to "s" the lookup makes two calls, not one.
      calls.push_back(record);
      const std::string text = *record.as_string();
      if (fail_on && text == *fail_on)
        return kelvo_base::fail(kelvo_base::KelvoError::make(ErrorKind::ArtifactIntegrity, "resolver refused " + text)
                                    .with_reason(kelvo_base::ErrorReason::MissingModule));
      // The record becomes a path below a fixed root, so "m" resolves to /package/m and the two
      // tables can be told apart by their results.
      return fs::path("/package") / text;
    };
  }
};

// An entry that is null, false, zero of either sign, or an empty string, array or object means
// that the title has no tables. That is a success with both paths unset, not an error. The same
// goes for a holder without the member, and for a holder that is an array instead of an object.
TEST(TitleTables, AbsentOrFalsyEntriesNeverCallTheResolver) {
  for (const char* recipe : {R"({})", R"([])", R"({"precomputed_tables": null})", R"({"precomputed_tables": false})",
                             R"({"precomputed_tables": 0})", R"({"precomputed_tables": 0.0})",
                             R"({"precomputed_tables": -0.0})", R"({"precomputed_tables": ""})",
                             R"({"precomputed_tables": []})", R"({"precomputed_tables": {}})"}) {
    ScriptedResolver r;
    auto got = tables::title_tables(json(recipe), r.resolver());
    ASSERT_TRUE(got.has_value()) << recipe;
    EXPECT_FALSE(got->interior_sun_masks.has_value()) << recipe;
    EXPECT_FALSE(got->scene_lights.has_value()) << recipe;
    EXPECT_TRUE(r.calls.empty()) << recipe;
  }
}

TEST(TitleTables, ResolvesBothTablesOrRefuses) {
  // The calls column shows how far the lookup got. With interior_sun_masks missing nothing is
  // resolved, but with scene_lights missing the masks have already been resolved, hence one call.
  // A wrong or absent format stops the lookup before any call, while an unknown member such as "x"
  // is tolerated.
  const struct {
    const char* entry;
    std::optional<std::string> fail_on;
    const char* message;  // nullptr: both paths
    std::size_t calls;
  } cases[] = {
      {R"({"format": "ostrelin_precomputed_tables_v1", "interior_sun_masks": "m", "scene_lights": "s", "x": 1})",
       std::nullopt, nullptr, 2},
      {R"("tables")", std::nullopt, "Incompatible precomputed tables", 0},
      {R"([1])", std::nullopt, "Incompatible precomputed tables", 0},
      {R"({"interior_sun_masks": "m", "scene_lights": "s"})", std::nullopt, "Incompatible precomputed tables", 0},
      {R"({"format": "ostrelin_precomputed_tables_v2", "interior_sun_masks": "m", "scene_lights": "s"})",
       std::nullopt, "Incompatible precomputed tables", 0},
      {R"({"format": "ostrelin_precomputed_tables_v1", "scene_lights": "s"})", std::nullopt,
       "Incompatible precomputed tables", 0},
      {R"({"format": "ostrelin_precomputed_tables_v1", "interior_sun_masks": "m"})", std::nullopt,
       "Incompatible precomputed tables", 1},
      {R"({"format": "ostrelin_precomputed_tables_v1", "interior_sun_masks": "m", "scene_lights": "s"})",
       std::string("m"), "resolver refused m", 1},
      {R"({"format": "ostrelin_precomputed_tables_v1", "interior_sun_masks": "m", "scene_lights": "s"})",
       std::string("s"), "resolver refused s", 2},
  };
  for (const auto& c : cases) {
    ScriptedResolver r;
    r.fail_on = c.fail_on;
    // The entry is spliced in as raw JSON, which lets a row supply a string or an array where an
    // object is expected.
    auto got = tables::title_tables(json(std::string(R"({"precomputed_tables": )") + c.entry + "}"), r.resolver());
    // Checked before the outcome, so the count is also verified for rows that end in a refusal.
    EXPECT_EQ(r.calls.size(), c.calls) << c.entry;
    if (c.message == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.entry << ": " << got.error().message;
      EXPECT_EQ(got->interior_sun_masks, fs::path("/package/m"));
      EXPECT_EQ(got->scene_lights, fs::path("/package/s"));
      // The masks are resolved before the lights. The one-call rows above depend on this order.
      EXPECT_EQ(r.calls, (std::vector<JsonValue>{"m", "s"}));
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.entry;
    EXPECT_EQ(got.error().message, c.message) << c.entry;
    // Both the lookup's own refusals and the scripted resolver error are of this kind, so the kind
    // alone cannot tell them apart. The reason checked next does.
    EXPECT_EQ(got.error().kind, ErrorKind::ArtifactIntegrity);
    // Resolver errors pass through unchanged; the reason shows they were not rebuilt.
    if (c.fail_on) EXPECT_EQ(got.error().reason, kelvo_base::ErrorReason::MissingModule);
    else EXPECT_TRUE(fails_plainly(got, ErrorKind::ArtifactIntegrity, c.message));
  }
}

// A title's tables may be named by its recipe, by its catalog entry or by both; both must then
// agree. Each side is a JSON text for the holder's "precomputed_tables", or nullptr for none.
TEST(TitleTables, RecipeAndCatalogEntryMustAgree) {
  // The first two texts differ in the scene_lights record alone, "s" against "t", so a comparison
  // limited to the format or the masks would miss the conflict. The third lacks scene_lights and
  // is malformed on either side.
  const std::string masks_and_lights =
      R"({"format": "ostrelin_precomputed_tables_v1", "interior_sun_masks": "m", "scene_lights": "s"})";
  const std::string other_lights =
      R"({"format": "ostrelin_precomputed_tables_v1", "interior_sun_masks": "m", "scene_lights": "t"})";
  const std::string malformed = R"({"format": "ostrelin_precomputed_tables_v1", "interior_sun_masks": "m"})";
  // A well formed side does not make up for a malformed one: the rows that pair them are refused
  // in both directions, so neither holder serves as a fallback for the other.
  const struct {
    const char* name;
    const std::string* recipe;
    const std::string* catalog;
    const char* scene_lights;  // the resolved table; nullptr: refused
  } cases[] = {
      {"recipe only", &masks_and_lights, nullptr, "/package/s"},
      {"catalog only", nullptr, &masks_and_lights, "/package/s"},
      {"both, equal", &masks_and_lights, &masks_and_lights, "/package/s"},
      {"both, different", &masks_and_lights, &other_lights, nullptr},
      {"malformed in the recipe", &malformed, nullptr, nullptr},
      {"malformed in the catalog", nullptr, &malformed, nullptr},
      {"malformed in the recipe, well formed in the catalog", &malformed, &masks_and_lights, nullptr},
      {"well formed in the recipe, malformed in the catalog", &masks_and_lights, &malformed, nullptr},
  };
  // Builds a recipe or a catalog entry. A null pointer leaves the member out altogether, and the
  // "id" member keeps the holder a non-empty object in that case.
  const auto holder = [](const std::string* tables) {
    return json(tables ? R"({"id": "rev", "precomputed_tables": )" + *tables + "}" : std::string(R"({"id": "rev"})"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResolver r;
    auto got = tables::title_tables(holder(c.recipe), holder(c.catalog), r.resolver());
    if (c.scene_lights == nullptr) {
      // A conflict between the two sides and a malformed side give the same message, so a caller
      // cannot tell them apart by the text.
      EXPECT_TRUE(fails_plainly(got, ErrorKind::ArtifactIntegrity, "Incompatible precomputed tables"));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->interior_sun_masks, fs::path("/package/m"));
    EXPECT_EQ(got->scene_lights, fs::path(c.scene_lights));
    // Two calls even when both sides name the tables: equal entries are merged before resolving,
    // where resolving each side would make four.
    EXPECT_EQ(r.calls.size(), 2u) << "each table is resolved once";
  }
}

// 64 lower-case hexadecimal digits, the form the reader accepts both for romfs_sha256 and for a
// room key. The helpers use it for both.
const char* const kRoom = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Carries the optional texture and surfaces members as well as the required ones, and mixes
// integers with fractions, so the valid table exercises the full emitter form.
const char* const kEmitter =
    R"({"category": "lamp", "position": [1, -2.5, 3], "radius": 120, "gain": 0.5, "colour": [1.0, 0.5, 0],
        "texture": "Tex_01-a.b", "surfaces": ["0123456789abcdef", "fedcba9876543210"]})";

// Puts the schema first and the given members after it. Callers can append more members to the
// text, and the file-order test relies on the schema being in front.
std::string table_text(const std::string& members_after_schema) {
  return R"({"schema": "ostrelin.scene-lights-rooms", )" + members_after_schema + "}";
}

// Makes two rooms: the first holds the given emitter and the second has an empty list. A room
// without emitters is therefore part of what counts as valid.
std::string valid_members(const std::string& emitter = kEmitter) {
  return std::string(R"("version": 1, "catalog_version": 1, "generator_revision": 4, "romfs_sha256": ")") + kRoom +
         R"(", "rooms": {")" + kRoom + R"(": [)" + emitter + R"(], "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": []})";
}

class SceneLightsTableTest : public ::testing::Test {
 protected:
  // Every call writes to the same path, so a test that loops over cases depends on write_file
  // replacing the previous text.
  kelvo_base::Result<kelvo_base::JsonObject> read_text(const std::string& text) {
    const fs::path path = dir_ / "scene-lights.json";
    kelvo_test::write_file(path, text);
    return tables::read_scene_lights_table(path);
  }
  kelvo_test::TempDir dir_;
};

TEST_F(SceneLightsTableTest, AValidTableComesBackWholeInFileOrder) {
  const std::string text = table_text(valid_members());
  auto got = read_text(text);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Compares the result with a separate parse of the same text, so a member that was dropped or
  // altered on the way would show.
  EXPECT_EQ(JsonValue(*got), json(text));
  // Sorting by name would put "catalog_version" first. Finding "schema" there shows that the order
  // of the file survives.
  EXPECT_EQ(got->begin()->first, "schema");
}

// The header members are compared by numeric value, not by JSON type: 1.0, true and 4.0 pass for
// 1, 1 and 4, while the string "1" does not.
TEST_F(SceneLightsTableTest, DocumentRefusals) {
  const std::string rooms = std::string(R"("rooms": {")") + kRoom + R"(": []})";
  const std::string digest = std::string(R"("romfs_sha256": ")") + kRoom + R"(")";
  // The row with "romfs" in place of "romfs_sha256" keeps six members, so counting them is not
  // enough and the names must match too. A table needs at least one room. Faults in the header or
  // in the type of "rooms" give the document message; a bad room key or a room that is not an
  // array gives the room message.
  const struct {
    std::string text;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {table_text(R"("version": 1.0, "catalog_version": true, "generator_revision": 4.0, )" + digest + ", " + rooms), nullptr},
      {table_text(valid_members() + R"(, "extra": 1)"), "Incompatible scene-light table"},
      {R"({"schema": "ostrelin.scene-lights-rooms ", )" + valid_members() + "}", "Incompatible scene-light table"},
      {table_text(R"("version": 1, "catalog_version": 1, "generator_revision": 4, "romfs": 1, )" + rooms),
       "Incompatible scene-light table"},
      {table_text(R"("version": 2, "catalog_version": 1, "generator_revision": 4, )" + digest + ", " + rooms),
       "Incompatible scene-light table"},
      {table_text(R"("version": "1", "catalog_version": 1, "generator_revision": 4, )" + digest + ", " + rooms),
       "Incompatible scene-light table"},
      {table_text(R"("version": 1, "catalog_version": 1, "generator_revision": 3, )" + digest + ", " + rooms),
       "Incompatible scene-light table"},
      {table_text(R"("version": 1, "catalog_version": 1, "generator_revision": 4, "romfs_sha256": ")" +
                  std::string(64, 'A') + R"(", )" + rooms),
       "Incompatible scene-light table"},
      {table_text(R"("version": 1, "catalog_version": 1, "generator_revision": 4, "romfs_sha256": "abc", )" + rooms),
       "Incompatible scene-light table"},
      {table_text(R"("version": 1, "catalog_version": 1, "generator_revision": 4, )" + digest + R"(, "rooms": {})"),
       "Incompatible scene-light table"},
      {table_text(R"("version": 1, "catalog_version": 1, "generator_revision": 4, )" + digest + R"(, "rooms": [1])"),
       "Incompatible scene-light table"},
      {table_text(R"("version": 1, "catalog_version": 1, "generator_revision": 4, )" + digest +
                  R"(, "rooms": {"ABCDEF": []})"),
       "Invalid scene-light table room"},
      {table_text(R"("version": 1, "catalog_version": 1, "generator_revision": 4, )" + digest + R"(, "rooms": {")" +
                  std::string(64, 'A') + R"(": []})"),
       "Invalid scene-light table room"},
      {table_text(R"("version": 1, "catalog_version": 1, "generator_revision": 4, )" + digest + R"(, "rooms": {")" +
                  kRoom + R"(": {}})"),
       "Invalid scene-light table room"},
  };
  for (const auto& c : cases) {
    auto got = read_text(c.text);
    if (c.message == nullptr) EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    else EXPECT_TRUE(fails_plainly(got, ErrorKind::ArtifactIntegrity, c.message)) << c.text;
  }
}

// Members are checked for presence, type and shape, not for sensible ranges. A radius of -1, a
// colour component of 5, and integers at the 64-bit limits all pass. A boolean is not taken as a
// number here, although true passes for catalog_version in the header.
TEST_F(SceneLightsTableTest, EmitterChecks) {
  const struct {
    const char* emitter;
    bool accepted;
  } cases[] = {
      {R"({"category": "doorway", "position": [0, 0, 0], "radius": -1, "gain": 9, "colour": [5, 5, 5]})", true},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "surfaces": []})", true},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "texture": "aZ09-._"})", true},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 18446744073709551615, "gain": -9223372036854775808, "colour": [0, 0, 0]})", true},
      {R"([])", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "weight": 1})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "colour": [0, 0, 0]})", false},
      {R"({"category": "lamp", "position": [0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0]})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0, 0]})", false},
      {R"({"category": "lamp", "position": "x", "radius": 1, "gain": 1, "colour": [0, 0, 0]})", false},
      {R"({"category": "torch", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0]})", false},
      {R"({"category": 1, "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0]})", false},
      {R"({"category": "lamp", "position": [0, "0", 0], "radius": 1, "gain": 1, "colour": [0, 0, 0]})", false},
      {R"({"category": "lamp", "position": [0, true, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0]})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": null, "gain": 1, "colour": [0, 0, 0]})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "texture": ""})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "texture": "a/b"})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "texture": 5})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0],
           "surfaces": ["0123456789abcdef", "0123456789abcdef", "0123456789abcdef"]})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "surfaces": ["0123456789abcde"]})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "surfaces": ["0123456789ABCDEF"]})", false},
      {R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "surfaces": "0123456789abcdef"})", false},
  };
  for (const auto& c : cases) {
    // The emitter sits in an otherwise valid table, so a refusal can be put down to the emitter.
    auto got = read_text(table_text(valid_members(c.emitter)));
    if (c.accepted) EXPECT_TRUE(got.has_value()) << c.emitter << ": " << got.error().message;
    else EXPECT_TRUE(fails_plainly(got, ErrorKind::ArtifactIntegrity, "Invalid scene-light table emitter")) << c.emitter;
  }
  // 64 characters pass, 65 do not.
  const std::string emitter = R"({"category": "lamp", "position": [0, 0, 0], "radius": 1, "gain": 1, "colour": [0, 0, 0], "texture": ")";
  EXPECT_TRUE(read_text(table_text(valid_members(emitter + std::string(64, 'x') + "\"}"))).has_value());
  EXPECT_TRUE(fails_plainly(read_text(table_text(valid_members(emitter + std::string(65, 'x') + "\"}"))),
                            ErrorKind::ArtifactIntegrity, "Invalid scene-light table emitter"));
}

TEST_F(SceneLightsTableTest, FileRefusalsComeBeforeAnyRead) {
  // Exactly 16 MiB is read; one byte more is refused on its size alone.
  std::string text = table_text(valid_members());
  // White space after the document is legal JSON, so the padding changes the size and nothing
  // else. The limit is 16777216 bytes.
  std::string padded = text + std::string(16 * 1024 * 1024 - text.size(), ' ');
  auto at_limit = read_text(padded);
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().message;
  padded += ' ';
  EXPECT_TRUE(fails_plainly(read_text(padded), ErrorKind::ArtifactIntegrity, "Invalid scene-light table file"));

  // A path that does not exist gives the same message as a file that is too large, and so does the
  // directory below.
  EXPECT_TRUE(fails_plainly(tables::read_scene_lights_table(dir_ / "absent.json"), ErrorKind::ArtifactIntegrity,
                            "Invalid scene-light table file"));
  fs::create_directory(dir_ / "folder.json");
  EXPECT_TRUE(fails_plainly(tables::read_scene_lights_table(dir_ / "folder.json"), ErrorKind::ArtifactIntegrity,
                            "Invalid scene-light table file"));

  // Not JSON, or not an object: the loader's own error.
  auto not_json = read_text("{");
  ASSERT_FALSE(not_json.has_value());
  // A parse failure has a different kind from the other refusals in this fixture, so callers can
  // tell unreadable JSON from a table that was parsed and rejected.
  EXPECT_EQ(not_json.error().kind, ErrorKind::InvalidInput);
  // Only the fixed middle of the message is checked, since the text around it varies with the path
  // and the parser.
  EXPECT_NE(not_json.error().message.find(" does not contain a JSON object: "), std::string::npos);
}

TEST_F(SceneLightsTableTest, ALinkToAValidTableIsRefused) {
  kelvo_test::write_file(dir_ / "target.json", table_text(valid_members()));
  // Reading the target directly must succeed first. Otherwise the refusal below could come from
  // the content and would say nothing about the link.
  ASSERT_TRUE(tables::read_scene_lights_table(dir_ / "target.json").has_value());
  const std::string why = kelvo_test::make_symlink(dir_ / "target.json", dir_ / "link.json");
  // An empty string means that the link was made. Some systems do not let an ordinary user create
  // one, so the test is skipped there instead of failing.
  if (!why.empty()) GTEST_SKIP() << "symbolic links cannot be made here: " << why;
  EXPECT_TRUE(fails_plainly(tables::read_scene_lights_table(dir_ / "link.json"), ErrorKind::ArtifactIntegrity,
                            "Invalid scene-light table file"));
}

}  // namespace
