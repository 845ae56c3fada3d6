// Placing light emitters: objects from connected triangles and touching boxes, the mean normal
// and area of triangles, and the lights of each category.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kelvo_assets/scene_lights/emitters.hpp"

namespace {

namespace em = kelvo_assets::scene_lights::emitters;
using em::Object;
using em::PlacementTriangle;
using em::Point;
using em::Triangle;

constexpr double kPlacementInf = std::numeric_limits<double>::infinity();

// A triangle of one shape with three vertex numbers, the corners at `at` plus small offsets.
PlacementTriangle tri(std::uint16_t shape, std::uint32_t a, std::uint32_t b, std::uint32_t c, Point at,
                      double size = 1.0) {
  return PlacementTriangle{em::PlacementVertex{shape, a, at},
                           em::PlacementVertex{shape, b, {at[0] + size, at[1], at[2]}},
                           em::PlacementVertex{shape, c, {at[0], at[1] + size, at[2] + size}}};
}

Object box_object(Point min, Point max) {
  Object o;
  o.min = min;
  o.max = max;
  o.triangles.push_back(Triangle{min, {max[0], min[1], min[2]}, max});
  return o;
}

TEST(EmitterObjects, ConnectedBySharedVertices) {
  EXPECT_TRUE(em::objects({}, 40.0).empty());

  // Same vertex number in different shapes: not shared. Same shape and number: shared, even
  // though the positions differ.
  const std::vector<PlacementTriangle> t = {
      tri(0, 1, 2, 3, {0, 0, 0}),         // object 0
      tri(1, 1, 2, 3, {1000, 0, 0}),      // object 1: shape 1
      tri(0, 3, 7, 8, {0, 0, 2000}),      // joins object 0 through (0, 3)
      tri(2, 9, 10, 11, {0, 3000, 0}),    // object 2
      tri(2, 12, 13, 14, {0, 3000, 900}), // joined to object 2 by the next triangle
      tri(2, 11, 12, 20, {0, 3000, 450}),
  };
  const auto objs = em::objects(t, 40.0);
  ASSERT_EQ(objs.size(), 3u);
  // Objects in the order of their first triangle; triangles in input order.
  ASSERT_EQ(objs[0].triangles.size(), 2u);
  EXPECT_EQ(objs[0].triangles[1][0], (Point{0, 0, 2000}));
  EXPECT_EQ(objs[0].min, (Point{0, 0, 0}));
  EXPECT_EQ(objs[0].max, (Point{1, 1, 2001}));
  EXPECT_EQ(objs[1].min, (Point{1000, 0, 0}));
  ASSERT_EQ(objs[2].triangles.size(), 3u);
  EXPECT_EQ(objs[2].triangles[1][0], (Point{0, 3000, 900}));
  EXPECT_EQ(objs[2].triangles[2][0], (Point{0, 3000, 450}));
}

TEST(EmitterObjects, BoxesTouchWithinTheDistance) {
  struct Case {
    double gap;
    double distance;
    std::size_t objects;
  };
  // Boxes 1 unit wide, separated on x by the gap.
  const Case cases[] = {{40.0, 40.0, 1}, {40.5, 40.0, 2}, {10.0, 10.0, 1}, {10.001, 10.0, 2}, {0.0, 0.0, 1}};
  for (const auto& c : cases) {
    const std::vector<PlacementTriangle> t = {tri(0, 1, 2, 3, {0, 0, 0}), tri(0, 4, 5, 6, {1.0 + c.gap, 0, 0})};
    EXPECT_EQ(em::objects(t, c.distance).size(), c.objects) << "gap " << c.gap << " distance " << c.distance;
  }
  // Triangles of one shape sharing only a position are separate objects until the boxes merge.
  const std::vector<PlacementTriangle> shared_position = {tri(0, 1, 2, 3, {0, 0, 0}), tri(0, 4, 5, 6, {0, 0, 0})};
  EXPECT_EQ(em::objects(shared_position, 0.0).size(), 1u);
}

// The merge as plainly described: find the first touching pair, merge, start again from the
// first object. Used to check the faster scan of objects() on random scenes.
void reference_merge(std::vector<Object>& list, double d) {
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < list.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < list.size() && !merged; ++j) {
        Object& a = list[i];
        const Object& b = list[j];
        bool touch = true;
        for (int k = 0; k < 3; ++k) touch = touch && b.max[k] >= a.min[k] - d && a.max[k] >= b.min[k] - d;
        if (!touch) continue;
        for (int k = 0; k < 3; ++k) {
          a.min[k] = b.min[k] < a.min[k] ? b.min[k] : a.min[k];
          a.max[k] = b.max[k] > a.max[k] ? b.max[k] : a.max[k];
        }
        a.triangles.insert(a.triangles.end(), b.triangles.begin(), b.triangles.end());
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
      }
    }
  }
}

TEST(EmitterObjects, MergeOrderMatchesRestartingScan) {
  std::mt19937_64 random(20261214);
  for (int scene = 0; scene < 60; ++scene) {
    const double d = scene % 2 == 0 ? 10.0 : 40.0;
    const int count = 20 + scene * 4;
    const double spread = 200.0 + 40.0 * scene;
    std::uniform_real_distribution<double> where(0.0, spread);
    std::uniform_real_distribution<double> size(0.5, 30.0);
    std::vector<PlacementTriangle> triangles;
    for (int i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint32_t>(3 * i);
      triangles.push_back(tri(0, v, v + 1, v + 2, {where(random), where(random), where(random)}, size(random)));
    }
    // Objects with no shared vertices: each triangle alone, then merged by boxes.
    std::vector<Object> expected;
    for (const auto& t : triangles) {
      Object o;
      o.min = t[0].position;
      o.max = t[0].position;
      for (const auto& v : t) {
        for (int k = 0; k < 3; ++k) {
          if (v.position[k] < o.min[k]) o.min[k] = v.position[k];
          if (v.position[k] > o.max[k]) o.max[k] = v.position[k];
        }
      }
      o.triangles.push_back(Triangle{t[0].position, t[1].position, t[2].position});
      expected.push_back(o);
    }
    reference_merge(expected, d);
    const auto got = em::objects(triangles, d);
    ASSERT_EQ(got.size(), expected.size()) << "scene " << scene;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].min, expected[i].min) << "scene " << scene << " object " << i;
      EXPECT_EQ(got[i].max, expected[i].max) << "scene " << scene << " object " << i;
      EXPECT_EQ(got[i].triangles, expected[i].triangles) << "scene " << scene << " object " << i;
    }
  }
}

TEST(EmitterObjects, ThousandsOfTinyObjects) {
  // A row of 3000 separate triangles 30 units apart merges into one object at distance 40, in
  // input order; 50 units apart none merge. Either way the scan stays quadratic.
  for (const auto& [step, want] : {std::pair{30.0, std::size_t{1}}, std::pair{50.0, std::size_t{3000}}}) {
    std::vector<PlacementTriangle> triangles;
    for (std::uint32_t i = 0; i < 3000; ++i) {
      // Alternate ends, so that each merge grows the first object towards the next one.
      const double x = (i % 2 == 0 ? 1.0 : -1.0) * step * static_cast<double>((i + 1) / 2);
      triangles.push_back(tri(0, 3 * i, 3 * i + 1, 3 * i + 2, {x, 0, 0}));
    }
    const auto objs = em::objects(triangles, 40.0);
    ASSERT_EQ(objs.size(), want) << step;
    if (want == 1) {
      ASSERT_EQ(objs[0].triangles.size(), 3000u);
      for (std::size_t i = 0; i < 3000; ++i) EXPECT_EQ(objs[0].triangles[i][0], triangles[i][0].position);
      EXPECT_EQ(objs[0].min[0], -30.0 * 1500);
      EXPECT_EQ(objs[0].max[0], 30.0 * 1499 + 1.0);
    }
  }
}

TEST(EmitterAreaNormal, Sums) {
  const auto [n0, a0] = em::area_normal({});
  EXPECT_EQ(n0, (Point{0, 0, 0}));
  EXPECT_EQ(a0, 0.0);
  const Triangle degenerate{Point{1, 1, 1}, Point{2, 2, 2}, Point{3, 3, 3}};
  const auto [n1, a1] = em::area_normal(std::span<const Triangle>(&degenerate, 1));
  EXPECT_EQ(n1, (Point{0, 0, 0}));
  EXPECT_EQ(a1, 0.0);
  // Two faces of a unit cube corner: the normals add up before normalising.
  const std::vector<Triangle> corner = {{Point{0, 0, 0}, Point{2, 0, 0}, Point{0, 2, 0}},
                                        {Point{0, 0, 0}, Point{0, 2, 0}, Point{0, 0, 2}}};
  const auto [n2, a2] = em::area_normal(corner);
  EXPECT_EQ(a2, 4.0);
  EXPECT_EQ(n2, (Point{4 / std::sqrt(32.0), 0, 4 / std::sqrt(32.0)}));
}

em::EmitterSpec warm() {
  em::EmitterSpec spec;
  spec.colour = {1.0, 0.7, 0.4};
  return spec;
}

TEST(EmitterPlacement, RadiusAndPositionByCategory) {
  struct Case {
    const char* category;
    Point min, max;
    std::int64_t radius;
    Point position;
    double gain;
  };
  const Case cases[] = {
      {"lamp", {0, 0, 0}, {50, 10, 10}, 250, {25, 5, 5}, 0.5},
      {"lamp", {0, 0, 0}, {10, 150, 10}, 375, {5, 75, 5}, 0.5},
      {"lamp", {0, 0, 0}, {10, 10, 300}, 500, {5, 5, 150}, 0.5},
      {"lamp", {0, 0, 0}, {125, 0, 0}, 312, {62.5, 0, 0}, 0.5},  // 312.5: halves to even
      {"lamp", {0, 0, 0}, {127, 0, 0}, 318, {63.5, 0, 0}, 0.5},  // 317.5
      {"magic-glow", {0, 0, 0}, {100, 0, 0}, 350, {50, 0, 0}, 0.6},
      {"magic-glow", {0, 0, 0}, {400, 0, 0}, 500, {200, 0, 0}, 0.6},
      {"light-shaft", {0, 100, 0}, {10, 160, 20}, 400, {5, 140, 10}, 0.55},
      {"light-shaft", {0, 0, 0}, {500, 60, 0}, 600, {250, 40, 0}, 0.55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.category << " " << c.max[0] << "," << c.max[1] << "," << c.max[2]);
    const Object o = box_object(c.min, c.max);
    const auto got = em::emitters_for(c.category, warm(), std::span<const Object>(&o, 1));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    const em::Emitter& e = got->front();
    EXPECT_EQ(e.radius, c.radius);
    EXPECT_EQ(e.position, c.position);
    EXPECT_EQ(e.gain, c.gain);
    EXPECT_EQ(e.colour, warm().colour);
    EXPECT_EQ(e.weight, 1.0);
    EXPECT_TRUE(e.texture.empty() && e.category.empty() && e.surfaces.empty());
  }
}

TEST(EmitterPlacement, WindowsShaftsAndDoorways) {
  // A window facing +z: the light stands 40 units out along the mean normal.
  Object window;
  window.min = {0, 0, 0};
  window.max = {100, 100, 0};
  window.triangles = {{Point{0, 0, 0}, Point{100, 0, 0}, Point{0, 100, 0}}};
  auto got = em::emitters_for("window-lamp", warm(), std::span<const Object>(&window, 1));
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(got->front().position, (Point{50, 50, 40}));
  EXPECT_EQ(got->front().radius, 310);
  EXPECT_EQ(got->front().gain, 0.45);
  // Without area the light stays at the centre.
  window.triangles = {{Point{0, 0, 0}, Point{50, 50, 0}, Point{100, 100, 0}}};
  got = em::emitters_for("window-lamp", warm(), std::span<const Object>(&window, 1));
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(got->front().position, (Point{50, 50, 0}));

  // Shafts shorter than 60 units give nothing; objects keep their order.
  const std::vector<Object> shafts = {box_object({0, 0, 0}, {10, 59.9, 10}), box_object({0, 0, 0}, {10, 60, 10}),
                                      box_object({100, 0, 0}, {110, 200, 10})};
  got = em::emitters_for("light-shaft", warm(), shafts);
  ASSERT_TRUE(got && got->size() == 2);
  EXPECT_EQ(got->at(0).position[0], 5.0);
  EXPECT_EQ(got->at(1).position[0], 105.0);

  // Doorways are placed elsewhere; a text that is no category places nothing either.
  for (const char* other : {"doorway", "Lamp"}) {
    got = em::emitters_for(other, warm(), shafts);
    ASSERT_TRUE(got) << other;
    EXPECT_TRUE(got->empty()) << other;
  }
  // A radius without a finite value gives none at all.
  const Object inverted = box_object({0, 0, 0}, {-kPlacementInf, -kPlacementInf, -kPlacementInf});
  EXPECT_FALSE(em::emitters_for("magic-glow", warm(), std::span<const Object>(&inverted, 1)));
  EXPECT_FALSE(em::emitters_for("window-lamp", warm(), std::span<const Object>(&inverted, 1)));
  EXPECT_TRUE(em::emitters_for("lamp", warm(), std::span<const Object>(&inverted, 1)));
}

// A horizontal right triangle (area size^2 / 2) with its corner at `at`, or a vertical one.
Triangle floor_triangle(Point at, double size) {
  return Triangle{at, Point{at[0] + size, at[1], at[2]}, Point{at[0], at[1], at[2] + size}};
}
Triangle wall_triangle(Point at, double size) {
  return Triangle{at, Point{at[0], at[1] + size, at[2]}, Point{at[0], at[1], at[2] + size}};
}

TEST(EmitterPlacement, FireCells) {
  // A lava floor of area 5000: the light stands 60 units above the area-weighted centroid.
  Object lava;
  lava.triangles = {floor_triangle({0, 0, 0}, 100)};
  auto got = em::emitters_for("fire-lava", warm(), std::span<const Object>(&lava, 1));
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(got->front().position, (Point{100.0 / 3.0, 60.0, 100.0 / 3.0}));
  EXPECT_EQ(got->front().radius, 357);  // sqrt(5000) * 0.8 + 300 = 356.57
  EXPECT_EQ(got->front().weight, 5000.0);
  EXPECT_EQ(got->front().gain, 0.45);

  // A lava wall facing +x: 60 units out along its normal.
  lava.triangles = {wall_triangle({0, 0, 0}, 100)};
  got = em::emitters_for("fire-lava", warm(), std::span<const Object>(&lava, 1));
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(got->front().position, (Point{60.0, 100.0 / 3.0, 100.0 / 3.0}));

  // Area 2499 gives nothing.
  lava.triangles = {floor_triangle({0, 0, 0}, std::sqrt(2 * 2499.0))};
  got = em::emitters_for("fire-lava", warm(), std::span<const Object>(&lava, 1));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // Two triangles around x = 0 (far from the others on z) share a cell (one light of the summed area); centroids at 599.9
  // and 600 lie in neighbouring cells. Cells come out largest first; equal areas keep the order
  // of their first triangle.
  Object cells;
  cells.triangles = {
      Triangle{Point{-30, 0, 3000}, Point{30, 0, 3000}, Point{0, 0, 3100}},    // centroid x 0, area 3000
      Triangle{Point{30, 0, 3100}, Point{-30, 0, 3100}, Point{-0.0, 0, 3000}},  // centroid x 0
      Triangle{Point{569.9, 0, 0}, Point{629.9, 0, 0}, Point{599.9, 0, 100}},
      Triangle{Point{570, 0, 0}, Point{630, 0, 0}, Point{600, 0, 200}},   // area 6000
  };
  got = em::emitters_for("fire-lava", warm(), std::span<const Object>(&cells, 1));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at(0).weight, 6000.0);  // the two triangles around x = 0
  EXPECT_EQ(got->at(0).position[0], 0.0);
  EXPECT_EQ(got->at(1).weight, 6000.0);
  EXPECT_EQ(got->at(1).position[0], 600.0);
  EXPECT_EQ(got->at(2).weight, 3000.0);
  EXPECT_NEAR(got->at(2).position[0], 599.9, 1e-9);

  // A coordinate without a finite cell gives none.
  lava.triangles = {floor_triangle({kPlacementInf, 0, 0}, 100)};
  EXPECT_FALSE(em::emitters_for("fire-lava", warm(), std::span<const Object>(&lava, 1)));
}

}  // namespace
