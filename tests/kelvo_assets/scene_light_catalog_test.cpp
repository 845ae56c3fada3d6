// The scene light catalog: room-file names, the fingerprint, the document of one room to the
// byte, the fixture game's catalog (sorting, duplicates, ambiguity, skipped names), the
// precomputed table, and the receipt-guarded cache with its reuse.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/romfs_builder.hpp"
#include "fixtures/room_catalog_fixture.hpp"
#include "fixtures/scene_models.hpp"
#include "kelvo_assets/asset_hash.hpp"
#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_assets/scene_lights/catalog.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fx = kelvo_fixtures;
namespace fs = std::filesystem;
namespace sl = kelvo_assets::scene_lights;
using assets_test::fails_plainly;
using assets_test::json;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using Bytes = std::vector<std::uint8_t>;

std::string hash_hex(const Bytes& bytes) { return kelvo_assets::asset_hash_hex(kelvo_assets::asset_hash(bytes)); }

TEST(SceneLightNames, RoomFileNames) {
  struct Case {
    const char* name;
    const char* scene;  // nullptr: not a room file
    std::int64_t room;
    bool master_quest;
  };
  const Case cases[] = {
      {"scene/spot00_3_info.zsi", "spot00", 3, false},
      {"scene/hakadan_ch_0_dd_info.zsi", "hakadan_ch", 0, true},
      {"scene/a_1_2_info.zsi", "a_1", 2, false},
      {"scene/ydan_9223372036854775807_info.zsi", "ydan", INT64_MAX, false},
      {"scene/Ydan_0_info.zsi", "Ydan", 0, false},
      {"scene/ydan_info.zsi", nullptr, 0, false},
      {"scene/ydan_9223372036854775808_info.zsi", nullptr, 0, false},
      {"scene/ydan_12345678901234567890_info.zsi", nullptr, 0, false},
      {"scene/_0_info.zsi", nullptr, 0, false},
      {"scene/", nullptr, 0, false},
      {"scene/ydan_0_INFO.ZSI", nullptr, 0, false},
      {"scene/ydan_0_info.zsi.bak", nullptr, 0, false},
      {"scene/ydan_0_xd_info.zsi", nullptr, 0, false},
      {"actor/ydan_0_info.zsi", nullptr, 0, false},
      {"scene/deeper/ydan_0_info.zsi", "deeper/ydan", 0, false},
  };
  for (const Case& c : cases) {
    const auto parsed = sl::parse_room_file(c.name);
    if (c.scene == nullptr) {
      EXPECT_FALSE(parsed) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->scene, c.scene) << c.name;
    EXPECT_EQ(parsed->room, c.room) << c.name;
    EXPECT_EQ(parsed->master_quest, c.master_quest) << c.name;
  }

  EXPECT_EQ(sl::scene_number("ydan"), 0);
  EXPECT_EQ(sl::scene_number("kakariko"), 42);
  EXPECT_EQ(sl::scene_number("spot00"), 81);
  EXPECT_EQ(sl::scene_number("spot15"), 95);  // no spot14
  EXPECT_EQ(sl::scene_number("ganon_tou"), 100);
  EXPECT_EQ(sl::scene_number("spot99"), 107);
  EXPECT_FALSE(sl::scene_number("Ydan"));
  EXPECT_FALSE(sl::scene_number("spot14"));
  EXPECT_FALSE(sl::scene_number(""));
}

TEST(SceneLightNames, FingerprintCoversBytes16To143) {
  Bytes bytes(200);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string full = sl::room_fingerprint(bytes);
  EXPECT_EQ(full, hash_hex(Bytes(bytes.begin() + 16, bytes.begin() + 144)));
  Bytes changed = bytes;
  changed[15] ^= 1;
  changed[144] ^= 1;
  EXPECT_EQ(sl::room_fingerprint(changed), full);
  changed[143] ^= 1;
  EXPECT_NE(sl::room_fingerprint(changed), full);
  EXPECT_EQ(sl::room_fingerprint(Bytes(bytes.begin(), bytes.begin() + 40)), hash_hex(Bytes(bytes.begin() + 16, bytes.begin() + 40)));
  EXPECT_EQ(sl::room_fingerprint(Bytes(16, 1)), "14650fb0739d0383");
  EXPECT_EQ(sl::room_fingerprint(Bytes()), "14650fb0739d0383");
}

// A RomFS of named files as an extracted folder or as an IVFC image.
class SceneLightTest : public ::testing::Test {
 protected:
  fs::path folder_of(const std::vector<fx::NamedBytes>& files) {
    const fs::path root = dir_ / ("romfs-" + std::to_string(++serial_));
    fs::create_directories(root / "scene");
    for (const auto& [name, bytes] : files) {
      const fs::path p = root / kelvo_base::os::path_from_utf8(name);
      fs::create_directories(p.parent_path());
      assets_test::write_bytes(p, bytes);
    }
    return root;
  }

  fs::path image_of(const std::vector<fx::NamedBytes>& files) {
    fx::Level3Tree tree;
    for (const auto& [name, bytes] : files) tree.files.push_back({name, bytes});
    const fs::path path = dir_ / ("romfs-" + std::to_string(++serial_) + ".bin");
    assets_test::write_bytes(path, fx::build_level3(tree).bytes);
    return path;
  }

  kelvo_base::Result<std::optional<fs::path>> prepare(const JsonValue& recipe, const fs::path& romfs,
                                                      const std::optional<fs::path>& table = std::nullopt) {
    return sl::prepare_scene_lights(dir_ / "data", recipe, romfs, table,
                                    [this](std::string_view stage, std::string_view message) {
                                      reports_.push_back(std::string(stage) + ": " + std::string(message));
                                    },
                                    CancelToken());
  }

  kelvo_test::TempDir dir_;
  int serial_ = 0;
  std::vector<std::string> reports_;
};

JsonValue recipe_with_romfs(const std::string& digest) {
  return JsonValue(JsonObject{{"inputs", JsonValue(JsonObject{{"romfs", JsonValue(JsonObject{{"sha256", JsonValue(digest)}})}})}});
}

const std::string kRomfsDigest(64, 'a');

TEST_F(SceneLightTest, OneRoomGivesExactlyTheExpectedDocument) {
  const fx::SceneTexture lantern =
      fx::solid_texture("shop_any_lant_0", 8, fx::kRgba8Format, fx::kUnsignedByteType, {255, 200, 120, 255});
  const fx::SceneTexture window = fx::solid_texture("mado_glass", 16, 0x6757, 0x1401, {128, 128, 128, 255});
  const Bytes room = fx::scene_room_file({fx::build_scene_cmb(fx::lit_model({
      {lantern, false, {{{{0, 0, 0}, {40, 80, 20}}}, {{{2000, 0, 0}, {2030, 60, 30}}}}},
      {window, false, {{{{500, 100, 0}, {700, 300, 10}}}}},
  }))});
  const fs::path romfs = folder_of({{"scene/ydan_0_info.zsi", room}});

  const auto built = sl::build_catalog(romfs, nullptr, CancelToken());
  ASSERT_TRUE(built) << built.error().message;
  const std::string lamp_surface = hash_hex(lantern.data);
  const std::string window_surface = hash_hex(window.data);
  // Windows come before lamps; a lamp of extent 80 or 60 reaches 250, a window of extent 200
  // reaches 0.6 * 200 + 250 = 370; the lamp colour is the fixed one of its texture, the window's
  // the normalised grey with the window factors.
  const std::string expected =
      R"({"schema":"ostrelin.scene-lights","version":1,"rooms":[{"scene":0,"room":0,"masterQuest":false,)"
      R"("fingerprint":")" + sl::room_fingerprint(room) + R"(","emitters":[)"
      R"({"position":[600.0,200.0,5.0],"radius":370,"gain":0.45,"colour":[1.0,0.78,0.5],"category":"window-lamp",)"
      R"("texture":"mado_glass","surfaces":[")" + window_surface + R"("]},)"
      R"({"position":[20.0,40.0,10.0],"radius":250,"gain":0.5,"colour":[1.0,0.8,0.5],"category":"lamp",)"
      R"("texture":"shop_any_lant_0","surfaces":[")" + lamp_surface + R"("]},)"
      R"({"position":[2015.0,30.0,15.0],"radius":250,"gain":0.5,"colour":[1.0,0.8,0.5],"category":"lamp",)"
      R"("texture":"shop_any_lant_0","surfaces":[")" + lamp_surface + R"("]}]}]})";
  EXPECT_EQ(built->bytes, expected);
  EXPECT_EQ(JsonValue(built->summary), json(R"({"rooms": 1, "emitters": {"lamp": 2, "window-lamp": 1}})"));
}

// The rooms of the fixture game, in the order the catalog must list them.
struct ExpectedRoom {
  std::int64_t scene, room;
};
const std::vector<ExpectedRoom> kFixtureRooms = {{0, 0}, {0, 1}, {0, 10}, {81, 2}};

void expect_fixture_catalog(const sl::BuiltCatalog& built) {
  const JsonValue doc = json(built.bytes);
  const auto& rooms = *doc.as_object()->find("rooms")->as_array();
  ASSERT_EQ(rooms.size(), kFixtureRooms.size());
  std::map<std::string, std::uint64_t> categories;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    const JsonObject& room = *rooms[i].as_object();
    EXPECT_EQ(*room.find("scene"), JsonValue(kFixtureRooms[i].scene)) << i;
    EXPECT_EQ(*room.find("room"), JsonValue(kFixtureRooms[i].room)) << i;
    // Of two identical files the normal one is kept; of two that differ, the first in order.
    EXPECT_EQ(*room.find("masterQuest"), JsonValue(false)) << i;
    for (const JsonValue& e : *room.find("emitters")->as_array()) ++categories[*e.as_object()->find("category")->as_string()];
  }
  // The fixture lights every category.
  EXPECT_EQ(categories.size(), 6u);
  JsonObject counts;
  for (const auto& [name, count] : categories) counts.append_new(name, JsonValue(count));
  JsonObject summary{{"rooms", JsonValue(4)}, {"emitters", JsonValue(counts)}, {"ambiguous_rooms", JsonValue(1)}};
  EXPECT_EQ(JsonValue(built.summary), JsonValue(summary));
}

TEST_F(SceneLightTest, FixtureCatalogSortsDeduplicatesAndCountsAmbiguousRooms) {
  const auto files = fx::scene_light_rooms(3);
  const auto from_folder = sl::build_catalog(folder_of(files), nullptr, CancelToken());
  ASSERT_TRUE(from_folder) << from_folder.error().message;
  expect_fixture_catalog(*from_folder);
  const auto from_image = sl::build_catalog(image_of(files), nullptr, CancelToken());
  ASSERT_TRUE(from_image) << from_image.error().message;
  EXPECT_EQ(from_image->bytes, from_folder->bytes);
}

// The RomFS of the demo and the synthetic game images (water models beside the rooms with
// lights) gives a catalog with rooms.
TEST_F(SceneLightTest, GameImageRomfsYieldsLights) {
  fx::RomfsTree tree = fx::sample_tree(0x10000, 3);
  fx::add_model_files(tree, 2024);
  fx::add_scene_light_rooms(tree, 2024);
  const fs::path image = dir_ / "game-romfs.bin";
  assets_test::write_bytes(image, fx::build_romfs(tree));
  const auto built = sl::build_catalog(image, nullptr, CancelToken());
  ASSERT_TRUE(built) << built.error().message;
  expect_fixture_catalog(*built);
}

TEST_F(SceneLightTest, NamesTheCatalogPassesOverAndAnEmptySceneFolder) {
  const Bytes lamps = fx::scene_room_file({fx::build_scene_cmb(fx::lit_model(
      {{fx::solid_texture("shop_any_lant_0", 8, fx::kRgba8Format, fx::kUnsignedByteType, {255, 255, 255, 255}), false,
        {{{{0, 0, 0}, {10, 10, 10}}}}}}))});
  // Each in a RomFS of its own: on a host that ignores letter case two of them are one file.
  for (const char* name : {"scene/Ydan_0_info.zsi", "scene/ydan_0_INFO.ZSI", "scene/ydan_12345678901234567890_info.zsi",
                           "scene/ydan_info.zsi", "scene/ydan_0_info.zsi.lzs", "ydan_0_info.zsi", "actor/ydan_0_info.zsi"}) {
    for (const fs::path& romfs : {folder_of({{name, lamps}}), image_of({{name, lamps}})}) {
      const auto built = sl::build_catalog(romfs, nullptr, CancelToken());
      ASSERT_TRUE(built) << name << ": " << built.error().message;
      EXPECT_EQ(built->bytes, R"({"schema":"ostrelin.scene-lights","version":1,"rooms":[]})") << name;
      EXPECT_EQ(JsonValue(built->summary), json(R"({"rooms": 0, "emitters": {}})")) << name;
    }
  }
  // A RomFS without a "scene" folder at all.
  const fs::path bare = dir_ / "bare";
  fs::create_directories(bare);
  const auto built = sl::build_catalog(bare, nullptr, CancelToken());
  ASSERT_TRUE(built);
  EXPECT_EQ(JsonValue(built->summary), json(R"({"rooms": 0, "emitters": {}})"));
}

TEST_F(SceneLightTest, FailuresOfTheWalkAndTheAnalysis) {
  const auto files = fx::scene_light_rooms(1);
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(fails_plainly(sl::build_catalog(folder_of(files), nullptr, cancelled), ErrorKind::Cancelled,
                            "The operation was cancelled"));
  EXPECT_EQ(sl::build_catalog(image_of(files), nullptr, cancelled).error().kind, ErrorKind::Cancelled);

  // A model whose bone names a parent beyond the skeleton ends the whole build.
  fx::SceneModel broken = fx::lit_model({{fx::solid_texture("mado", 8, 0x6757, 0x1401, {200, 200, 200, 255}), false,
                                          {{{{0, 0, 0}, {10, 10, 10}}}}}});
  broken.bones[0].parent = 1;
  auto with_broken = files;
  with_broken.emplace_back("scene/ydan_5_info.zsi", fx::scene_room_file({fx::build_scene_cmb(broken)}));
  EXPECT_TRUE(fails_plainly(sl::build_catalog(folder_of(with_broken), nullptr, CancelToken()), ErrorKind::InvalidInput,
                            "Cannot analyse a room model: CMB bone parent index out of range"));
}

JsonValue table_document(const JsonObject& rooms) {
  return JsonValue(JsonObject{{"schema", JsonValue("ostrelin.scene-lights-rooms")},
                              {"version", JsonValue(1)},
                              {"catalog_version", JsonValue(1)},
                              {"generator_revision", JsonValue(4)},
                              {"romfs_sha256", JsonValue(kRomfsDigest)},
                              {"rooms", JsonValue(rooms)}});
}

TEST_F(SceneLightTest, PrecomputedRoomsAreTakenFromTheTableWithoutAnalysis) {
  // Every room file holds a model whose analysis would fail: the table must stand in for all.
  fx::SceneModel broken = fx::lit_model({{fx::solid_texture("mado", 8, 0x6757, 0x1401, {200, 200, 200, 255}), false,
                                          {{{{0, 0, 0}, {10, 10, 10}}}}}});
  broken.bones[0].parent = 1;
  const Bytes a = fx::scene_room_file({fx::build_scene_cmb(broken)});
  Bytes b = a;
  b.push_back(0);
  const std::vector<fx::NamedBytes> files = {{"scene/spot00_1_info.zsi", a}, {"scene/ydan_2_info.zsi", b},
                                             {"scene/ydan_2_dd_info.zsi", a}};
  const JsonValue stored = json(R"([{"category": "lamp", "position": [1, 2.5, 3], "radius": 250, "gain": 0.5,
                                     "colour": [1, 0.8, 0.5], "texture": "x", "surfaces": ["0123456789abcdef"]}])");
  JsonObject rooms;
  rooms.append_new(kelvo_base::hashing::sha256_hex(a), stored);
  rooms.append_new(kelvo_base::hashing::sha256_hex(b), json("[]"));
  const fs::path table = dir_ / "scene-lights-table.json";
  ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(table, table_document(rooms)));

  const fs::path romfs = folder_of(files);
  const auto path = prepare(recipe_with_romfs(kRomfsDigest), romfs, table);
  ASSERT_TRUE(path) << path.error().message;
  ASSERT_TRUE(*path);
  // Stored emitters are copied as they are (members in the table file's order, integers stay
  // integers); the room with an empty list is left out; the three hits are all counted.
  EXPECT_EQ(kelvo_test::read_file(**path),
            R"({"schema":"ostrelin.scene-lights","version":1,"rooms":[)"
            R"({"scene":0,"room":2,"masterQuest":true,"fingerprint":")" + sl::room_fingerprint(a) +
                R"(","emitters":[{"category":"lamp","colour":[1,0.8,0.5],"gain":0.5,"position":[1,2.5,3],"radius":250,)"
                R"("surfaces":["0123456789abcdef"],"texture":"x"}]},)"
                R"({"scene":81,"room":1,"masterQuest":false,"fingerprint":")" + sl::room_fingerprint(a) +
                R"(","emitters":[{"category":"lamp","colour":[1,0.8,0.5],"gain":0.5,"position":[1,2.5,3],"radius":250,)"
                R"("surfaces":["0123456789abcdef"],"texture":"x"}]}]})");
  const auto receipt = kelvo_base::fsutil::load_json_object((*path)->parent_path() / "receipt.json");
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(kelvo_base::pyvalue::py_eq(*receipt->find("summary"),
                                         json(R"({"rooms": 2, "emitters": {"lamp": 2}, "precomputed_rooms": 3})")));
  std::string table_bytes = kelvo_test::read_file(table);
  JsonObject identity{{"catalog_version", JsonValue(1)},
                      {"generator_revision", JsonValue(4)},
                      {"romfs_sha256", JsonValue(kRomfsDigest)},
                      {"table_sha256", JsonValue(kelvo_base::hashing::sha256_hex(std::string_view(table_bytes)))}};
  EXPECT_EQ(*receipt->find("source"), JsonValue(identity));
  EXPECT_EQ((*path)->parent_path().filename(), *kelvo_assets::pyvalue::identity_key(identity));

  // A table that cannot be read fails with the table reader's error.
  kelvo_test::write_file(table, "[]");
  EXPECT_EQ(prepare(recipe_with_romfs(kRomfsDigest), romfs, table).error().kind, ErrorKind::InvalidInput);
}

TEST_F(SceneLightTest, CacheIsReusedWithoutOpeningTheRomfsAndRebuiltWhenItsDigestIsWrong) {
  const auto files = fx::scene_light_rooms(5);
  const fs::path romfs = folder_of(files);
  const JsonValue recipe = recipe_with_romfs(kRomfsDigest);

  const auto first = prepare(recipe, romfs);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  JsonObject identity{{"catalog_version", JsonValue(1)}, {"generator_revision", JsonValue(4)},
                      {"romfs_sha256", JsonValue(kRomfsDigest)}};
  EXPECT_EQ(**first, dir_ / "data" / "cache" / "scene-lights" / *kelvo_assets::pyvalue::identity_key(identity) /
                         "scene_lights.json");
  EXPECT_EQ(reports_, (std::vector<std::string>{"scene_lights: Cataloguing the rooms' light sources..."}));
  const std::string bytes = kelvo_test::read_file(**first);
  const auto built = sl::build_catalog(romfs, nullptr, CancelToken());
  ASSERT_TRUE(built);
  EXPECT_EQ(bytes, built->bytes);
  const auto receipt = kelvo_base::fsutil::load_json_object((*first)->parent_path() / "receipt.json");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt->find("catalog_sha256"), JsonValue(kelvo_base::hashing::sha256_hex(std::string_view(bytes))));
  EXPECT_TRUE(kelvo_base::pyvalue::py_eq(*receipt->find("summary"), JsonValue(built->summary)));

  // The second run reads only the cache: with the RomFS gone, no model can be opened.
  kelvo_test::remove_all(romfs);
  reports_.clear();
  const auto second = prepare(recipe, romfs);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(reports_.empty());

  // An edited catalog no longer matches its receipt and is built again from the RomFS.
  const fs::path again = folder_of(files);
  kelvo_test::write_file(**first, bytes + " ");
  const auto rebuilt = prepare(recipe, again);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(*rebuilt, *first);
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(kelvo_test::read_file(**rebuilt), bytes);

  // A different RomFS digest is another cache folder; the old one stays.
  const auto other = prepare(recipe_with_romfs(std::string(64, 'b')), again);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->parent_path(), (*first)->parent_path());
  EXPECT_TRUE(fs::exists(**first));

  // A receipt that is not an object vouches for nothing: the tool wrote it, so it is stale and
  // both files are written again rather than blocking every later install.
  const fs::path receipt_path = (*first)->parent_path() / "receipt.json";
  const std::string good_receipt = kelvo_test::read_file(receipt_path);
  kelvo_test::write_file(receipt_path, "[1, 2]");
  reports_.clear();
  const auto damaged = prepare(recipe, again);
  ASSERT_TRUE(damaged) << damaged.error().message;
  EXPECT_EQ(*damaged, *first);
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(kelvo_test::read_file(receipt_path), good_receipt);
}

TEST_F(SceneLightTest, SourceChoice) {
  const fs::path romfs = folder_of(fx::scene_light_rooms(2));
  // Without a RomFS digest and without a room catalog: nothing, no report, nothing written.
  for (const char* recipe : {R"({})", R"({"inputs": {"romfs": {"sha256": ""}}})", R"([1])", R"({"inputs": {"romfs": 3}})"}) {
    const auto none = prepare(json(recipe), romfs, dir_ / "missing-table.json");
    ASSERT_TRUE(none) << recipe << ": " << none.error().message;
    EXPECT_FALSE(*none) << recipe;
  }
  EXPECT_TRUE(reports_.empty());
  EXPECT_FALSE(fs::exists(dir_ / "data"));

  // A room catalog in the recipe is used even when a table is given: its own checks answer.
  JsonValue with_catalog = recipe_with_romfs(kRomfsDigest);
  with_catalog.as_object()->append_new("room_catalog", JsonValue(nullptr));
  EXPECT_TRUE(fails_plainly(prepare(with_catalog, romfs, dir_ / "missing-table.json"), ErrorKind::ArtifactIntegrity,
                            "Invalid or uncovered room analysis; regenerate with this title's publisher tools"));

  // A table that does not exist is refused by the table reader.
  const auto missing = prepare(recipe_with_romfs(kRomfsDigest), romfs, dir_ / "missing-table.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::ArtifactIntegrity);
}

}  // namespace
