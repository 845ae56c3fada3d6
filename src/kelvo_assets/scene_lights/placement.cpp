// Placement of light emitters over lit geometry: objects from connected triangles, their mean
// facing direction and area, and the lights of each category over them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "kelvo_assets/pymath.hpp"
#include "kelvo_assets/scene_lights/emitters.hpp"

namespace kelvo_assets::scene_lights::emitters {

namespace {

// Disjoint sets over triangle numbers; the smaller number stays the representative.
class TriangleSets {
 public:
  explicit TriangleSets(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::size_t{0}); }

  std::size_t find(std::size_t i) {
    std::size_t root = i;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[i] != root) {
      const std::size_t next = parent_[i];
      parent_[i] = root;
      i = next;
    }
    return root;
  }

  void unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent_[b] = a;
  }

 private:
  std::vector<std::size_t> parent_;
};

bool boxes_touch(const Object& a, const Object& b, double d) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!(b.max[axis] >= a.min[axis] - d && a.max[axis] >= b.min[axis] - d)) return false;
  }
  return true;
}

// B joins A: A's box grows to hold B's (A's values kept on ties) and B's triangles follow A's.
void absorb(Object& a, Object& b) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (b.min[axis] < a.min[axis]) a.min[axis] = b.min[axis];
    if (b.max[axis] > a.max[axis]) a.max[axis] = b.max[axis];
  }
  a.triangles.insert(a.triangles.end(), std::make_move_iterator(b.triangles.begin()),
                     std::make_move_iterator(b.triangles.end()));
  b.triangles.clear();
  b.triangles.shrink_to_fit();
}

// Merges touching objects in exactly the order of a scan that looks for the first touching pair
// (i from the first object, j from i + 1), merges j into i and starts again from the beginning,
// until a whole scan finds none. Restarting from the beginning after every merge would take
// cubic time in the number of objects; this gives the same merges in quadratic time. Before a
// merge of (p, j), no pair whose first object lies before p touches; after it only object p has
// changed, so the next first touching pair is (i, p) for the first i before p that touches p
// (and so on up a chain of merges), or else one starting at p or later. Pairs starting between
// the end of such a chain and p are unchanged, so the scan resumes after p once the chain's last
// object has been checked again.
void merge_touching_objects(std::vector<Object>& list, double distance) {
  const std::size_t n = list.size();
  std::vector<bool> alive(n, true);
  const auto first_touching_after = [&](std::size_t p) {
    for (std::size_t j = p + 1; j < n; ++j) {
      if (alive[j] && boxes_touch(list[p], list[j], distance)) return j;
    }
    return n;
  };
  const auto first_touching_before = [&](std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
      if (alive[i] && boxes_touch(list[i], list[k], distance)) return i;
    }
    return n;
  };

  std::size_t p = 0;
  std::size_t resume = 0;
  while (p < n) {
    if (!alive[p]) {
      p = std::max(p + 1, resume);
      continue;
    }
    const std::size_t j = first_touching_after(p);
    if (j == n) {
      p = std::max(p + 1, resume);
      continue;
    }
    absorb(list[p], list[j]);
    alive[j] = false;
    std::size_t k = p;
    for (std::size_t i = first_touching_before(k); i != n; i = first_touching_before(k)) {
      absorb(list[i], list[k]);
      alive[k] = false;
      k = i;
    }
    if (k < p) resume = std::max(resume, p + 1);
    p = k;  // it has grown: its later pairs are checked again
  }

  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (alive[i]) {
      if (out != i) list[out] = std::move(list[i]);
      ++out;
    }
  }
  list.resize(out);
}

double square(double x) { return x * x; }

// Rounds a radius to the nearest integer, halves to even; none when it has no finite value or
// does not fit comfortably in 64 bits.
std::optional<std::int64_t> placement_radius(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double rounded = std::nearbyint(value);
  if (std::fabs(rounded) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

// Floor division of a coordinate by the fire cell size, as a float with no negative zero.
double fire_cell_index(double x) {
  constexpr double cell = 600.0;
  const double m = std::fmod(x, cell);
  double q = (x - m) / cell;
  if (m < 0.0) q = q - 1.0;
  double r;
  if (q != 0.0) {
    r = std::floor(q);
    if (q - r > 0.5) r = r + 1.0;
  } else {
    r = std::copysign(0.0, x / cell);
  }
  return r + 0.0;
}

struct FireCell {
  double area = 0.0;
  Point centroid_sums{};
  Point normal_sums{};
};

struct FireKeyHash {
  std::size_t operator()(const Point& key) const {
    std::uint64_t h = 1469598103934665603ULL;
    for (double d : key) h = (h ^ std::hash<double>{}(d)) * 1099511628211ULL;
    return static_cast<std::size_t>(h);
  }
};

std::optional<std::vector<Emitter>> fire_emitters(const EmitterSpec& spec, std::span<const Object> objects) {
  std::vector<FireCell> cells;
  std::unordered_map<Point, std::size_t, FireKeyHash> cell_of;
  for (const Object& object : objects) {
    for (const Triangle& t : object.triangles) {
      const auto [n, a] = area_normal(std::span<const Triangle>(&t, 1));
      Point g;
      Point key;
      for (std::size_t axis = 0; axis < 3; ++axis) {
        g[axis] = pymath::sum({t[0][axis], t[1][axis], t[2][axis]}) / 3.0;
        key[axis] = fire_cell_index(g[axis]);
        if (!std::isfinite(key[axis])) return std::nullopt;
      }
      const auto [at, inserted] = cell_of.try_emplace(key, cells.size());
      if (inserted) cells.emplace_back();
      FireCell& cell = cells[at->second];
      cell.area = cell.area + a;
      for (std::size_t axis = 0; axis < 3; ++axis) cell.centroid_sums[axis] = cell.centroid_sums[axis] + g[axis] * a;
      for (std::size_t axis = 0; axis < 3; ++axis) cell.normal_sums[axis] = cell.normal_sums[axis] + n[axis] * a;
    }
  }
  // Largest area first, equal areas in their order; an area without a value goes last.
  std::stable_sort(cells.begin(), cells.end(), [](const FireCell& x, const FireCell& y) {
    if (std::isnan(y.area)) return !std::isnan(x.area);
    return x.area > y.area;
  });

  std::vector<Emitter> out;
  for (const FireCell& cell : cells) {
    if (!(cell.area >= 2500.0)) continue;
    const double length_squared = pymath::sum(
        {square(cell.normal_sums[0]), square(cell.normal_sums[1]), square(cell.normal_sums[2])});
    const double length = length_squared == 0.0 ? 1.0 : std::sqrt(length_squared);
    Point p;
    for (std::size_t axis = 0; axis < 3; ++axis) p[axis] = cell.centroid_sums[axis] / cell.area;
    Emitter e;
    if (std::fabs(cell.normal_sums[1] / length) < 0.5) {
      // A wall: the light stands out along its normal.
      for (std::size_t axis = 0; axis < 3; ++axis) e.position[axis] = p[axis] + 60.0 * (cell.normal_sums[axis] / length);
    } else {
      e.position = {p[0], p[1] + 60.0, p[2]};
    }
    const auto radius = placement_radius(std::fmin(std::sqrt(cell.area) * 0.8 + 300.0, 900.0));
    if (!radius) return std::nullopt;
    e.radius = *radius;
    e.gain = 0.45;
    e.colour = spec.colour;
    e.weight = cell.area;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<Object> objects(std::span<const PlacementTriangle> triangles, double distance) {
  std::vector<Object> out;
  if (triangles.empty()) return out;

  TriangleSets sets(triangles.size());
  std::unordered_map<std::uint64_t, std::size_t> first_use;
  first_use.reserve(triangles.size() * 3);
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    for (const PlacementVertex& v : triangles[t]) {
      const std::uint64_t key = static_cast<std::uint64_t>(v.shape) << 32 | v.vertex;
      const auto [at, inserted] = first_use.try_emplace(key, t);
      if (!inserted) sets.unite(t, at->second);
    }
  }

  // The object of each set, by its representative (a triangle number); objects in the order
  // of their first triangles.
  constexpr std::size_t kNoObject = static_cast<std::size_t>(-1);
  std::vector<std::size_t> object_of(triangles.size(), kNoObject);
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    std::size_t& at = object_of[sets.find(t)];
    const bool inserted = at == kNoObject;
    if (inserted) {
      at = out.size();
      out.emplace_back();
    }
    Object& object = out[at];
    const PlacementTriangle& tri = triangles[t];
    if (inserted) {
      object.min = tri[0].position;
      object.max = tri[0].position;
    }
    object.triangles.push_back(Triangle{tri[0].position, tri[1].position, tri[2].position});
    for (const PlacementVertex& v : tri) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        if (v.position[axis] < object.min[axis]) object.min[axis] = v.position[axis];
        if (v.position[axis] > object.max[axis]) object.max[axis] = v.position[axis];
      }
    }
  }

  merge_touching_objects(out, distance);
  return out;
}

std::pair<Point, double> area_normal(std::span<const Triangle> triangles) {
  Point total{0.0, 0.0, 0.0};
  double area = 0.0;
  for (const Triangle& t : triangles) {
    const Point u{t[1][0] - t[0][0], t[1][1] - t[0][1], t[1][2] - t[0][2]};
    const Point w{t[2][0] - t[0][0], t[2][1] - t[0][1], t[2][2] - t[0][2]};
    const Point n{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    for (std::size_t axis = 0; axis < 3; ++axis) total[axis] = total[axis] + n[axis];
    area = area + std::sqrt(pymath::sum({square(n[0]), square(n[1]), square(n[2])})) * 0.5;
  }
  const double length_squared = pymath::sum({square(total[0]), square(total[1]), square(total[2])});
  const double length = length_squared == 0.0 ? 1.0 : std::sqrt(length_squared);
  return {Point{total[0] / length, total[1] / length, total[2] / length}, area};
}

std::optional<std::vector<Emitter>> emitters_for(std::string_view category, const EmitterSpec& spec,
                                                 std::span<const Object> objects) {
  if (category == "fire-lava") return fire_emitters(spec, objects);
  std::vector<Emitter> out;
  // Doorways come from their own pass; no other text names a category placed here.
  double gain;
  if (category == "lamp") {
    gain = 0.5;
  } else if (category == "magic-glow") {
    gain = 0.6;
  } else if (category == "window-lamp") {
    gain = 0.45;
  } else if (category == "light-shaft") {
    gain = 0.55;
  } else {
    return out;
  }

  for (const Object& object : objects) {
    const double dx = object.max[0] - object.min[0];
    const double dy = object.max[1] - object.min[1];
    const double dz = object.max[2] - object.min[2];
    const double extent = std::fmax(std::fmax(dz, dy), dx);
    Point centre;
    for (std::size_t axis = 0; axis < 3; ++axis) centre[axis] = (object.min[axis] + object.max[axis]) * 0.5;
    const auto [normal, area] = area_normal(object.triangles);

    double radius_value;
    Point position = centre;
    if (category == "magic-glow") {
      radius_value = std::fmin(extent + 250.0, 500.0);
    } else if (category == "window-lamp") {
      radius_value = std::fmin(extent * 0.6 + 250.0, 600.0);
      if (area > 0.0) {
        for (std::size_t axis = 0; axis < 3; ++axis) position[axis] = centre[axis] + normal[axis] * 40.0;
      }
    } else if (category == "light-shaft") {
      if (dy < 60.0) continue;
      radius_value = std::fmin(std::fmax(std::fmax(dz, dx) * 1.5, 400.0), 600.0);
      position = {centre[0], object.min[1] + 40.0, centre[2]};
    } else {
      radius_value = std::fmin(std::fmax(extent * 2.5, 250.0), 500.0);
    }
    const auto radius = placement_radius(radius_value);
    if (!radius) return std::nullopt;
    Emitter e;
    e.position = position;
    e.radius = *radius;
    e.gain = gain;
    e.colour = spec.colour;
    e.weight = 1.0;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kelvo_assets::scene_lights::emitters
