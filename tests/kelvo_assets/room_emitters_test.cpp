// The light emitters of one room file: which materials give light, doorways, colours, the
// texture-coordinate rectangles of fixed lamps, merging and keeping per category, dropped
// models, and the catalog form of an emitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/scene_models.hpp"
#include "kelvo_assets/asset_hash.hpp"
#include "kelvo_assets/pymath.hpp"
#include "kelvo_assets/scene_lights/room_emitters.hpp"
#include "kelvo_base/legacy_json.hpp"

namespace {

namespace fx = kelvo_fixtures;
namespace em = kelvo_assets::scene_lights::emitters;
using assets_test::fails_plainly;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonValue;
using Bytes = std::vector<std::uint8_t>;
using Box = std::array<fx::Point3, 2>;

// The emitters of a room holding the models, as compact JSON text.
std::string re_lights(const std::vector<fx::SceneModel>& models) {
  std::vector<fx::ModelBytes> built;
  for (const auto& m : models) built.push_back(fx::build_scene_cmb(m));
  const Bytes room = fx::scene_room_file(built);
  auto emitters = em::room_emitters(room);
  if (!emitters) return "error: " + emitters.error().message;
  return kelvo_base::legacy_json::dumps(JsonValue(*emitters), {.sort_keys = false, .ensure_ascii = true});
}

JsonArray re_list(const std::vector<fx::SceneModel>& models) {
  return *assets_test::json(re_lights(models)).as_array();
}

Box re_cube(double x, double y, double z, double half) {
  const auto f = [](double v) { return static_cast<float>(v); };
  return {fx::Point3{f(x - half), f(y - half), f(z - half)}, fx::Point3{f(x + half), f(y + half), f(z + half)}};
}

fx::SceneTexture re_solid(const char* name, fx::Rgba colour) {
  return fx::solid_texture(name, 8, fx::kRgba8Format, fx::kUnsignedByteType, colour);
}

const fx::SceneTexture& re_lantern() {
  static const fx::SceneTexture t = re_solid("shop_any_lant_0", {255, 200, 120, 255});
  return t;
}

fx::SceneModel re_lamps(const std::vector<Box>& boxes) { return fx::lit_model({{re_lantern(), false, boxes}}); }

TEST(RoomEmitters, FilesWithoutModelsGiveNoLights) {
  for (const Bytes& room : {Bytes{}, Bytes{'c', 'm', 'b'}, Bytes(300, 0x20), Bytes{'c', 'm', 'b', ' '}}) {
    const auto emitters = em::room_emitters(room);
    ASSERT_TRUE(emitters);
    EXPECT_TRUE(emitters->empty());
  }
  // A material without a usable texture gives nothing, not even a doorway.
  fx::SceneModel m = fx::lit_model({{re_solid("door_white", {255, 255, 255, 255}), true, {{{{0, 0, 0}, {100, 200, 30}}}}}});
  m.materials[0].textures = {-1, 5, -7};
  EXPECT_EQ(re_lights({m}), "[]");
}

TEST(RoomEmitters, BrightDoorways) {
  const fx::SceneTexture white = fx::solid_texture("door_white", 16, 0x6757, 0x1401, {255, 255, 255, 255});
  const fx::SceneTexture stone = re_solid("kabe_stone", {90, 90, 90, 255});
  // The wall far to the left puts the model's centre there: the doorway faces along x and its
  // light stands 0.35 * 100 beyond the box centre, at 0.6 of its height.
  const auto room = [&](float depth) {
    return fx::lit_model({{stone, false, {{{{-1000, 0, 0}, {-990, 10, depth}}}}},
                          {white, true, {{{{300, 50, 0}, {400, 250, depth}}}}}});
  };
  EXPECT_EQ(re_lights({room(30)}),
            R"([{"position":[385.0,170.0,15.0],"radius":1400,"gain":1.6,"colour":[1.0,0.95,0.85],"category":"doorway",)"
            R"("texture":"door_white","surfaces":[")" + kelvo_assets::asset_hash_hex(kelvo_assets::asset_hash(white.data)) +
                R"("]}])");
  // Only 20 deep: a leftover object, and the texture names no light.
  EXPECT_EQ(re_lights({room(20)}), "[]");
  // Not additive, or not white enough: no doorway pass.
  fx::SceneModel plain = room(30);
  plain.materials[1].additive = false;
  EXPECT_EQ(re_lights({plain}), "[]");
  fx::SceneModel tinted = room(30);
  tinted.textures[1] = fx::solid_texture("door_white", 16, fx::kRgba8Format, fx::kUnsignedByteType, {255, 255, 240, 255});
  EXPECT_EQ(re_lights({tinted}), "[]");
}

TEST(RoomEmitters, LampsMergeWithinTheirDistanceAndTheHeaviestAreKept) {
  // 59 apart: one lamp halfway, reaching half the distance beyond the larger reach.
  auto merged = re_list({re_lamps({re_cube(0, 0, 0, 1), re_cube(59, 0, 0, 1)})});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], assets_test::json(R"({"position":[29.5,0.0,0.0],"radius":280,"gain":0.5,"colour":[1.0,0.8,0.5],
      "category":"lamp","texture":"shop_any_lant_0","surfaces":[")" +
                                         kelvo_assets::asset_hash_hex(kelvo_assets::asset_hash(re_lantern().data)) +
                                         R"("]})"));
  EXPECT_EQ(re_list({re_lamps({re_cube(0, 0, 0, 1), re_cube(60, 0, 0, 1)})}).size(), 2u);

  // Lamps of two models merge too; the merged reach stops at 500. A third lamp joins the pair
  // at the weighted mean: (2 * 29.5 + 80) / 3.
  const auto triple = re_list({re_lamps({re_cube(0, 0, 0, 150)}), re_lamps({re_cube(59, 0, 0, 150)}),
                               re_lamps({re_cube(80, 0, 0, 150)})});
  ASSERT_EQ(triple.size(), 1u);
  EXPECT_EQ(triple[0].as_object()->find("radius")->as_i64(), 500);
  EXPECT_EQ(*triple[0].as_object()->find("position"), assets_test::json("[46.3, 0.0, 0.0]"));

  // Surfaces of merged lamps: the second texture's hash joins, up to two.
  const fx::SceneTexture other = re_solid("shop_any_lant_0", {255, 100, 100, 255});
  const fx::SceneTexture third = re_solid("shop_any_lant_0", {200, 100, 100, 255});
  const auto mixed = re_list({re_lamps({re_cube(0, 0, 0, 1)}), fx::lit_model({{other, false, {re_cube(10, 0, 0, 1)}}}),
                              fx::lit_model({{third, false, {re_cube(20, 0, 0, 1)}}})});
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].as_object()->find("surfaces")->as_array()->size(), 2u);

  // Eighteen lamps far apart, the last two close together: the merged pair weighs most and
  // comes first, then the first fifteen single lamps in collection order.
  std::vector<Box> boxes;
  for (int i = 0; i < 16; ++i) boxes.push_back(re_cube(i * 1000, 0, 0, 1));
  boxes.push_back(re_cube(50000, 0, 0, 1));
  boxes.push_back(re_cube(50050, 0, 0, 1));  // apart as objects, near as lights
  const auto kept = re_list({re_lamps(boxes)});
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(*kept[0].as_object()->find("position"), assets_test::json("[50025.0, 0.0, 0.0]"));
  for (int i = 1; i < 16; ++i)
    EXPECT_EQ(*kept[static_cast<std::size_t>(i)].as_object()->find("position"),
              assets_test::json("[" + std::to_string((i - 1) * 1000) + ".0, 0.0, 0.0]"));
}

TEST(RoomEmitters, ColoursByCategory) {
  const auto colour_of = [](const fx::SceneTexture& texture, bool additive = false) {
    const auto list = re_list({fx::lit_model({{texture, additive, {{{{0, 0, 0}, {100, 10, 100}}}}}})});
    return list.empty() ? std::string("none")
                        : kelvo_base::legacy_json::dumps(*list[0].as_object()->find("colour"), {});
  };
  EXPECT_EQ(colour_of(fx::solid_texture("mado_glass", 16, 0x6757, 0x1401, {128, 128, 128, 255})), "[1.0,0.78,0.5]");
  EXPECT_EQ(colour_of(re_solid("yougan_floor", {200, 100, 50, 255})), "[1.0,0.5,0.25]");
  EXPECT_EQ(colour_of(re_solid("yougan_blue", {50, 80, 230, 255})), "none");      // bluish: no fire
  EXPECT_EQ(colour_of(re_solid("yougan_dark", {60, 40, 20, 255})), "none");       // too dark
  EXPECT_EQ(colour_of(re_solid("yougan_clear", {200, 100, 50, 0})), "[1.0,0.7,0.4]");  // no opaque texel
  EXPECT_EQ(colour_of(re_solid("yougan_pale", {250, 240, 230, 255})), "[1.0,0.55,0.22]");
  EXPECT_EQ(colour_of(re_solid("rm_shat_torc_01", {10, 200, 10, 255})), "[1.0,0.8,0.45]");
  EXPECT_EQ(colour_of(re_solid("mark_lt_a", {0, 0, 0, 255})), "[1.0,0.7,0.4]");  // black: the default

  // An additive window makes the model's other windows give no light.
  const fx::SceneTexture window = fx::solid_texture("mado_a", 16, 0x6757, 0x1401, {128, 128, 128, 255});
  const fx::SceneTexture other = fx::solid_texture("mado_b", 16, 0x6757, 0x1401, {128, 128, 128, 255});
  const auto windows = re_list({fx::lit_model({{other, false, {{{{0, 0, 0}, {100, 100, 10}}}}},
                                               {window, true, {{{{2000, 0, 0}, {2100, 100, 10}}}}}})});
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(*windows[0].as_object()->find("texture"), JsonValue("mado_a"));
}

TEST(RoomEmitters, FixedLampsLightOnlyTheirPartOfTheTexture) {
  // Triangles whose mean texture coordinate, after the material's scale and translation taken
  // modulo 1, lies in u 0.75..0.875, v 0.55..0.815 give the lamp.
  const auto lamp_count = [](fx::Point2 uv, std::array<float, 2> scale, std::array<float, 2> translation) {
    fx::SceneModel m = fx::lit_model({{re_solid("rm_ten_obj_02", {255, 255, 255, 255}), false, {}}});
    fx::add_box(m.shapes[0], {0, 0, 0}, {10, 10, 10}, uv);
    m.materials[0].scale = scale;
    m.materials[0].translation = translation;
    const auto list = re_list({m});
    if (!list.empty()) {
      EXPECT_EQ(*list[0].as_object()->find("colour"), assets_test::json("[1.0, 0.84, 0.52]"));
    }
    return list.size();
  };
  EXPECT_EQ(lamp_count({0.8f, 0.6f}, {1, 1}, {0, 0}), 1u);
  EXPECT_EQ(lamp_count({0.1f, 0.6f}, {1, 1}, {0, 0}), 0u);
  EXPECT_EQ(lamp_count({0.8f, 0.9f}, {1, 1}, {0, 0}), 0u);
  EXPECT_EQ(lamp_count({0.8f, 0.6f}, {1, 1}, {-3, 2}), 1u);   // whole turns, either sign
  EXPECT_EQ(lamp_count({0.4f, 0.3f}, {2, 2}, {0, 0}), 1u);    // 0.8, 0.6 after scaling
  EXPECT_EQ(lamp_count({0.4f, 0.3f}, {0, 0}, {0, 0}), 0u);    // a zero scale reads as 1
  EXPECT_EQ(lamp_count({0.3f, 0.1f}, {1, 1}, {-0.5f, -0.5f}), 1u);  // -0.2, -0.4 wrap to 0.8, 0.6
}

TEST(RoomEmitters, AModelWithAnUnreadableShapeIsDroppedAndTheScanGoesOn) {
  fx::SceneModel broken = re_lamps({re_cube(0, 0, 0, 1)});
  fx::SceneShape bad;
  fx::add_box(bad, {0, 0, 0}, {1, 1, 1});
  bad.sets[0].bone = 9;
  broken.shapes.push_back(bad);
  broken.meshes.push_back({1, 0});
  const auto list = re_list({broken, re_lamps({re_cube(5000, 0, 0, 1)})});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(*list[0].as_object()->find("position"), assets_test::json("[5000.0, 0.0, 0.0]"));

  // A bone naming a parent beyond the skeleton fails the room.
  fx::SceneModel bad_bone = re_lamps({re_cube(0, 0, 0, 1)});
  bad_bone.bones[0].parent = 1;
  EXPECT_EQ(re_lights({re_lamps({re_cube(0, 0, 0, 1)}), bad_bone}),
            "error: Cannot analyse a room model: CMB bone parent index out of range");
}

TEST(RoomEmitters, CatalogForm) {
  em::Emitter e;
  e.texture = "t\xC3\xA9";
  e.surfaces = {"0123456789abcdef"};
  e.category = "lamp";
  e.position = {12.34, -0.05, 100.0};
  e.radius = 250;
  e.gain = 0.5;
  e.colour = {1.0, 0.7, 0.4};
  e.weight = 7;
  const auto value = em::to_value(e);
  ASSERT_TRUE(value);
  EXPECT_EQ(kelvo_base::legacy_json::dumps(*value, {.sort_keys = false, .ensure_ascii = true}),
            R"({"position":[12.3,-0.1,100.0],"radius":250,"gain":0.5,"colour":[1.0,0.7,0.4],"category":"lamp",)"
            R"("texture":"t\u00e9","surfaces":["0123456789abcdef"]})");
  for (int field = 0; field < 3; ++field) {
    em::Emitter bad = e;
    const double nan = std::nan("");
    if (field == 0) bad.position[1] = INFINITY;
    if (field == 1) bad.colour[2] = nan;
    if (field == 2) bad.gain = -INFINITY;
    EXPECT_TRUE(fails_plainly(em::to_value(bad), ErrorKind::InvalidInput, "Out of range float values are not JSON compliant"));
  }
  const em::Emitter renamed = em::named(e, "doorway", "door", "fedcba9876543210");
  EXPECT_EQ(renamed.category, "doorway");
  EXPECT_EQ(renamed.texture, "door");
  EXPECT_EQ(renamed.surfaces, (std::vector<std::string>{"fedcba9876543210"}));
  EXPECT_EQ(renamed.weight, 7);
}

}  // namespace

namespace {

// The merge as plainly stated: find the first close pair, merge it, start again from the top.
std::vector<em::Emitter> re_reference_merge(std::vector<em::Emitter> list, double merge_distance, double largest,
                                            std::size_t keep) {
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < list.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < list.size() && !merged; ++j) {
        const double d = kelvo_assets::pymath::distance(list[i].position, list[j].position);
        if (!(d < merge_distance)) continue;
        em::Emitter& a = list[i];
        const em::Emitter& b = list[j];
        const double total = a.weight + b.weight;
        for (int k = 0; k < 3; ++k) a.position[k] = (a.position[k] * a.weight + b.position[k] * b.weight) / total;
        a.radius = static_cast<std::int64_t>(
            std::nearbyint(std::min(d * 0.5 + std::max<double>(a.radius, b.radius), largest)));
        a.weight = total;
        for (const auto& s : b.surfaces)
          if (a.surfaces.size() < 2 && std::find(a.surfaces.begin(), a.surfaces.end(), s) == a.surfaces.end())
            a.surfaces.push_back(s);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
      }
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const em::Emitter& a, const em::Emitter& b) { return a.weight > b.weight; });
  if (list.size() > keep) list.resize(keep);
  return list;
}

TEST(RoomEmitters, MergingMatchesThePlainRestartOnCrowdedRooms) {
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int round = 0; round < 60; ++round) {
    // Lamps (merge distance 60) spread over a span that makes chains, clusters and loners.
    const std::size_t n = 2 + static_cast<std::size_t>(next() * 120);
    const double span = 30 + next() * 2000;
    std::vector<em::Emitter> lights;
    for (std::size_t i = 0; i < n; ++i) {
      em::Emitter e;
      e.category = "lamp";
      e.position = {next() * span, next() * span * 0.1, next() * span * 0.05};
      e.radius = 250 + static_cast<std::int64_t>(next() * 250);
      e.weight = 1 + std::floor(next() * 3);
      e.surfaces = {std::string(16, static_cast<char>('a' + i % 5))};
      lights.push_back(e);
    }
    const auto merged = em::merge_lights(lights, "lamp");
    ASSERT_TRUE(merged);
    const auto expected = re_reference_merge(lights, 60, 500, 16);
    ASSERT_EQ(merged->size(), expected.size()) << round;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*merged)[i].position, expected[i].position) << round << " " << i;
      EXPECT_EQ((*merged)[i].radius, expected[i].radius) << round << " " << i;
      EXPECT_EQ((*merged)[i].weight, expected[i].weight) << round << " " << i;
      EXPECT_EQ((*merged)[i].surfaces, expected[i].surfaces) << round << " " << i;
    }
  }
}

}  // namespace

namespace {

TEST(RoomEmitters, AShapeDrawnByCountlessMeshesIsDroppedNotPlaced) {
  // 40,000 meshes over one shape of 240 triangles would hand 9.6 million triangles to the
  // placement of one material: the model is dropped and the next one still counts.
  fx::SceneModel crowded = re_lamps({});
  for (int i = 0; i < 20; ++i) fx::add_box(crowded.shapes[0], {i * 10.0f, 0, 0}, {i * 10.0f + 1, 1, 1});
  crowded.meshes.assign(40000, fx::SceneMesh{0, 0});
  const auto list = re_list({crowded, re_lamps({re_cube(5000, 0, 0, 1)})});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(*list[0].as_object()->find("position"), assets_test::json("[5000.0, 0.0, 0.0]"));
  // The same shape drawn by a few meshes is placed as usual (one lamp over the repeated boxes).
  crowded.meshes.resize(3);
  EXPECT_EQ(re_list({crowded}).size(), 1u);
}

}  // namespace
