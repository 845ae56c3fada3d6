#include "kelvo_assets/scene_lights/room_emitters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "kelvo_assets/asset_hash.hpp"
#include "kelvo_assets/pymath.hpp"
#include "kelvo_assets/scene_lights/model.hpp"
#include "kelvo_assets/scene_lights/texels.hpp"

namespace kelvo_assets::scene_lights::emitters {

using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
using model::Model;

namespace {

using ReColour = std::array<double, 3>;

struct ReProfile {
  std::string_view category;
  double merge_distance;
  std::size_t keep;
  double largest_radius;
};

// In output order.
constexpr std::array<ReProfile, 6> kReProfiles = {{
    {"window-lamp", 300, 12, 700},
    {"magic-glow", 300, 8, 500},
    {"fire-lava", 500, 12, 1000},
    {"light-shaft", 200, 8, 600},
    {"lamp", 60, 16, 500},
    {"doorway", 150, 8, 1800},
}};

struct ReFixedSpec {
  std::string_view texture;
  double u_min, u_max, v_min, v_max;
  ReColour colour;
};

constexpr std::array<ReFixedSpec, 3> kReFixedSpecs = {{
    {"rm_ten_obj_02", 0.75, 0.875, 0.55, 0.815, {1.0, 0.84, 0.52}},
    {"tar_rm_kana_01", 0.5, 0.75, 0.0, 0.285, {1.0, 0.8, 0.45}},
    {"kok_rm_obj_04", 0.0, 1.0, 0.508, 1.0, {1.0, 0.55, 0.22}},
}};

struct ReFixedColour {
  std::string_view texture;
  ReColour colour;
};

constexpr std::array<ReFixedColour, 4> kReFixedColours = {{
    {"shop_any_lant_0", {1.0, 0.8, 0.5}},
    {"rm_shat_torc_01", {1.0, 0.8, 0.45}},
    {"shop_bomchu_bin", {1.0, 0.75, 0.55}},
    {"turi_rantan_lig", {1.0, 0.82, 0.5}},
}};

constexpr double kReLargestRounded = 9.2e18;

// The most triangles the placement passes of one model may handle. Shapes are bounded by the
// file, but any number of meshes may draw one shape again, so a small file could otherwise ask
// for billions; a model beyond this (far beyond any room of the game) is dropped like one with
// an unreadable shape.
constexpr std::uint64_t kReTriangleBudget = std::uint64_t{1} << 23;

// Rounded to the nearest integer, halves to even; nothing when not finite or too large.
std::optional<std::int64_t> re_round(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double r = std::nearbyint(value);
  if (std::fabs(r) >= kReLargestRounded) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// The larger of two values, keeping the first unless the second is strictly greater.
double re_max(double a, double b) { return b > a ? b : a; }
double re_min(double a, double b) { return b < a ? b : a; }

// The floored remainder of x by 1: in [0, 1], a zero remainder positive.
double re_mod1(double x) {
  double m = std::fmod(x, 1.0);
  if (m != 0.0) {
    if (m < 0.0) m += 1.0;
  } else {
    m = 0.0;
  }
  return m;
}

std::string re_hash_hex(std::span<const std::uint8_t> bytes) { return asset_hash_hex(asset_hash(bytes)); }

bool re_all_finite(const Emitter& e) {
  for (double v : e.position)
    if (!std::isfinite(v)) return false;
  for (double v : e.colour)
    if (!std::isfinite(v)) return false;
  return std::isfinite(e.gain) && std::isfinite(e.weight);
}

// What ended a model's analysis early: it contributes nothing then.
struct ReDropped {};

struct ReGroup {
  std::uint8_t material = 0;
  std::vector<std::uint16_t> shapes;
  const model::Texture* texture = nullptr;
  std::optional<std::string_view> category;
};

// The emitters of one group, appended to `out`; false when the model must be dropped.
bool re_process_group(Model& m, const ReGroup& group, std::uint64_t& budget, std::vector<Emitter>& out) {
  const model::Material& material = m.materials()[group.material];
  // Neither a doorway nor a light of its category: the texture need not be looked at.
  if (!material.additive && !group.category) return true;
  const model::Texture& texture = *group.texture;
  const std::optional<ReColour> colour = texels::texture_colour(texture.format, texture.data_type, texture.data);
  // The texture's hash names the surface of each light; most groups place none.
  std::optional<std::string> hash_text;
  const auto hash = [&]() -> const std::string& {
    if (!hash_text) hash_text = re_hash_hex(texture.data);
    return *hash_text;
  };

  std::vector<std::shared_ptr<const model::Shape>> shapes;
  std::size_t shape_triangles = 0;  // of all the group's shapes, once loaded
  const auto load_shapes = [&]() -> bool {
    if (!shapes.empty() || group.shapes.empty()) return true;
    std::uint64_t triangles = 0;
    for (std::uint16_t index : group.shapes) {
      auto s = m.shape(index);
      if (!s) return false;
      triangles += s->triangles.size();
      shapes.push_back(std::move(s));
    }
    // Each placement pass takes the group's triangles out of the model's budget.
    if (triangles > budget / 2) return false;
    budget -= 2 * triangles;
    shape_triangles = static_cast<std::size_t>(triangles);
    return true;
  };

  // Bright doorways: an additive, white-ish texture over door-sized boxes.
  bool doorway_pass = false;
  std::vector<Object> leftovers;
  if (material.additive && colour) {
    const double mean = pymath::sum({(*colour)[0], (*colour)[1], (*colour)[2]}) / 3.0;
    const double high = re_max(re_max((*colour)[0], (*colour)[1]), (*colour)[2]);
    const double low = re_min(re_min((*colour)[0], (*colour)[1]), (*colour)[2]);
    if (mean >= 0.95 && high - low <= 0.02) {
      doorway_pass = true;
      if (!load_shapes()) return false;
      std::vector<PlacementTriangle> triangles;
      triangles.reserve(shape_triangles);
      for (std::size_t k = 0; k < shapes.size(); ++k) {
        for (const model::Triangle& t : shapes[k]->triangles) {
          PlacementTriangle p;
          for (int v = 0; v < 3; ++v) p[v] = PlacementVertex{group.shapes[k], t[v].index, t[v].position};
          triangles.push_back(p);
        }
      }
      const model::Vec3 centre = m.centre();
      for (Object& object : objects(triangles, 10)) {
        const double dx = object.max[0] - object.min[0];
        const double dy = object.max[1] - object.min[1];
        const double dz = object.max[2] - object.min[2];
        if (!(dy >= 90 && dy <= 400 && re_max(dz, dx) <= 500 && re_min(re_min(dy, dx), dz) >= 25)) {
          leftovers.push_back(std::move(object));
          continue;
        }
        const auto radius = re_round(re_min(re_max(re_max(re_max(dz, dx), dy) * 7, 900), 1800));
        if (!radius) return false;
        const double bx = (object.min[0] + object.max[0]) * 0.5;
        const double bz = (object.min[2] + object.max[2]) * 0.5;
        const double rz = std::fabs(bz - centre[2]) / re_max(1, dz);
        const double rx = std::fabs(bx - centre[0]) / re_max(1, dx);
        Emitter door;
        door.position = {bx, object.min[1] + 0.6 * dy, bz};
        if (rz > rx) {
          door.position[2] = bz + (bz - centre[2] >= 0 ? 0.35 : -0.35) * dz;
        } else {
          door.position[0] = bx + (bx - centre[0] >= 0 ? 0.35 : -0.35) * dx;
        }
        door.radius = *radius;
        door.gain = 1.6;
        door.colour = {1.0, 0.95, 0.85};
        door.weight = dy * dx * dz;
        out.push_back(named(std::move(door), "doorway", texture.name, hash()));
      }
    }
  }
  if (!group.category) return true;
  const std::string_view category = *group.category;

  // The light's colour.
  ReColour spec_colour{1.0, 0.7, 0.4};
  if (colour) {
    const auto [r, g, b] = *colour;
    const double high = re_max(re_max(r, g), b);
    if (category == "fire-lava" && (r < b || !(high > 0.25))) return true;
    if (high > 0) spec_colour = {r / high, g / high, b / high};
  }
  if (category == "fire-lava" && re_min(re_min(spec_colour[0], spec_colour[1]), spec_colour[2]) > 0.85)
    spec_colour = {1.0, 0.55, 0.22};
  if (category == "window-lamp") {
    spec_colour[1] *= 0.78;
    spec_colour[2] *= 0.5;
  }
  if (category == "lamp") {
    for (const auto& fixed : kReFixedColours)
      if (texture.name == fixed.texture) spec_colour = fixed.colour;
  }

  EmitterSpec spec;
  spec.colour = spec_colour;
  spec.whole_texture = true;
  if (category == "lamp") {
    for (const auto& fixed : kReFixedSpecs) {
      if (texture.name != fixed.texture) continue;
      spec = EmitterSpec{fixed.colour, fixed.u_min, fixed.u_max, fixed.v_min, fixed.v_max, false};
    }
  }

  std::optional<std::vector<Emitter>> placed;
  if (doorway_pass && spec.whole_texture) {
    placed = emitters_for(category, spec, leftovers);
  } else {
    if (!load_shapes()) return false;
    std::vector<PlacementTriangle> triangles;
    triangles.reserve(shape_triangles);
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      const model::Shape& s = *shapes[k];
      const std::size_t count = std::min(s.triangles.size(), s.means.size());
      for (std::size_t t = 0; t < count; ++t) {
        if (!spec.whole_texture) {
          const double u = re_mod1(s.means[t][0] * material.scale_u + material.translate_u);
          const double v = re_mod1(s.means[t][1] * material.scale_v + material.translate_v);
          if (!(u >= spec.u_min && u <= spec.u_max && v >= spec.v_min && v <= spec.v_max)) continue;
        }
        PlacementTriangle p;
        for (int v = 0; v < 3; ++v) p[v] = PlacementVertex{group.shapes[k], s.triangles[t][v].index, s.triangles[t][v].position};
        triangles.push_back(p);
      }
    }
    const double distance = category == "lamp" && material.additive ? 10 : 40;
    placed = emitters_for(category, spec, objects(triangles, distance));
  }
  if (!placed) return false;
  for (Emitter& e : *placed) out.push_back(named(std::move(e), category, texture.name, hash()));
  return true;
}

// The emitters of the model at one offset, added to the room's collection.
Status re_analyse_model(std::span<const std::uint8_t> room, std::uint64_t offset, std::vector<Emitter>& room_lights) {
  auto read = Model::read(room, offset);
  if (!read) return fail(KelvoError::invalid("Cannot analyse a room model: " + read.error().message));
  if (!*read) return {};
  Model& m = **read;

  std::vector<ReGroup> groups;
  std::map<std::uint8_t, std::size_t> group_of;
  for (const model::Mesh& mesh : m.meshes()) {
    if (mesh.material >= m.materials().size()) continue;
    const auto [at, created] = group_of.try_emplace(mesh.material, groups.size());
    if (created) groups.push_back(ReGroup{mesh.material, {}, nullptr, std::nullopt});
    groups[at->second].shapes.push_back(mesh.shape);
  }
  bool additive_window = false;
  for (ReGroup& g : groups) {
    const model::Material& material = m.materials()[g.material];
    for (std::int16_t index : material.textures) {
      if (index >= 0 && static_cast<std::size_t>(index) < m.textures().size()) {
        g.texture = &m.textures()[static_cast<std::size_t>(index)];
        break;
      }
    }
    if (g.texture == nullptr) continue;
    const bool halo = material.additive && texels::is_halo(g.texture->format, g.texture->data_type, g.texture->data,
                                                           g.texture->width, g.texture->height);
    g.category = category(g.texture->name, material.additive, halo);
    if (g.category == "window-lamp" && material.additive) additive_window = true;
  }
  if (additive_window) {
    for (ReGroup& g : groups)
      if (g.category == "window-lamp" && !m.materials()[g.material].additive) g.category.reset();
  }

  std::vector<Emitter> found;
  std::uint64_t budget = kReTriangleBudget;
  for (const ReGroup& g : groups) {
    if (g.texture == nullptr) continue;
    if (!re_process_group(m, g, budget, found)) return {};
  }
  for (const Emitter& e : found)
    if (!re_all_finite(e)) return {};
  room_lights.insert(room_lights.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return {};
}

// Merges the emitters of one category while two stand closer than the merge distance, then
// keeps the heaviest. The pair merged is always the first in the order (0, 1), (0, 2), ...,
// (1, 2), ...; after each merge the search starts again from the first emitter.
//
// Only the changed emitter can make a new pair: when pair (c, j) has merged, every pair of rows
// before c was already found apart and is unchanged except the one with c. So the next search
// tests (a, c) for a < c first (the first that merges is the first pair in the order), and only
// then scans from row c on. The pairs merged and their order are those of the plain restart.
Result<std::vector<Emitter>> re_merge(std::vector<Emitter> list, const ReProfile& profile) {
  const double far = profile.merge_distance * (1 + 1e-9);
  double d = 0.0;
  // Whether emitters i and j merge; `d` is their distance when they do.
  const auto close = [&](std::size_t i, std::size_t j) {
    // A pair apart by more than the merge distance on one axis cannot merge: the exact distance
    // is never below the largest coordinate difference (a NaN goes on to the exact test).
    const Point& p = list[i].position;
    const Point& q = list[j].position;
    if (std::fabs(p[0] - q[0]) > far || std::fabs(p[1] - q[1]) > far || std::fabs(p[2] - q[2]) > far) return false;
    d = pymath::distance(p, q);
    return d < profile.merge_distance;
  };
  std::optional<std::size_t> changed;
  for (;;) {
    std::optional<std::pair<std::size_t, std::size_t>> pair;
    if (changed) {
      for (std::size_t a = 0; a < *changed && !pair; ++a)
        if (close(a, *changed)) pair.emplace(a, *changed);
    }
    for (std::size_t i = changed.value_or(0); i < list.size() && !pair; ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        if (close(i, j)) {
          pair.emplace(i, j);
          break;
        }
      }
    }
    if (!pair) break;
    Emitter& a = list[pair->first];
    const Emitter& b = list[pair->second];
    const double total = a.weight + b.weight;
    for (int k = 0; k < 3; ++k) a.position[k] = (a.position[k] * a.weight + b.position[k] * b.weight) / total;
    const double reach =
        re_min(d * 0.5 + re_max(static_cast<double>(a.radius), static_cast<double>(b.radius)), profile.largest_radius);
    const auto radius = re_round(reach);
    if (!radius) return fail(KelvoError::internal("A merged scene light has no finite reach"));
    a.radius = *radius;
    a.weight = total;
    for (const std::string& surface : b.surfaces) {
      if (a.surfaces.size() < 2 && std::find(a.surfaces.begin(), a.surfaces.end(), surface) == a.surfaces.end())
        a.surfaces.push_back(surface);
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(pair->second));
    changed = pair->first;
  }
  std::stable_sort(list.begin(), list.end(), [](const Emitter& a, const Emitter& b) { return a.weight > b.weight; });
  if (list.size() > profile.keep) list.resize(profile.keep);
  return list;
}

}  // namespace

Emitter named(Emitter emitter, std::string_view category, std::string_view texture, std::string surface) {
  emitter.category = std::string(category);
  emitter.texture = std::string(texture);
  emitter.surfaces.assign(1, std::move(surface));
  return emitter;
}

Result<std::vector<Emitter>> merge_lights(std::vector<Emitter> lights, std::string_view category) {
  for (const ReProfile& profile : kReProfiles)
    if (profile.category == category) return re_merge(std::move(lights), profile);
  return lights;
}

Result<JsonArray> room_emitters(std::span<const std::uint8_t> room) {
  std::vector<Emitter> collected;
  // Every "cmb " in the file, models inside models too; the first byte is found by memchr.
  for (std::size_t at = 0; room.size() - at >= 4; ++at) {
    const void* first = std::memchr(room.data() + at, 'c', room.size() - at - 3);
    if (first == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(first) - room.data());
    if (std::memcmp(room.data() + at, "cmb ", 4) == 0) KELVO_TRY(re_analyse_model(room, at, collected));
  }
  // Each emitter goes to its category's list, in the order found.
  std::array<std::vector<Emitter>, kReProfiles.size()> of_category;
  for (Emitter& e : collected) {
    for (std::size_t p = 0; p < kReProfiles.size(); ++p) {
      if (e.category == kReProfiles[p].category) {
        of_category[p].push_back(std::move(e));
        break;
      }
    }
  }
  JsonArray out;
  for (std::size_t p = 0; p < kReProfiles.size(); ++p) {
    for (const Emitter& e : KELVO_TRY(re_merge(std::move(of_category[p]), kReProfiles[p])))
      out.push_back(KELVO_TRY(to_value(e)));
  }
  return out;
}

Result<JsonValue> to_value(const Emitter& e) {
  const auto not_compliant = [] {
    return fail(KelvoError::invalid("Out of range float values are not JSON compliant"));
  };
  JsonArray position, colour;
  for (double v : e.position) {
    const double r = pymath::round_digits(v, 1);
    if (!std::isfinite(r)) return not_compliant();
    position.emplace_back(r);
  }
  for (double v : e.colour) {
    const double r = pymath::round_digits(v, 3);
    if (!std::isfinite(r)) return not_compliant();
    colour.emplace_back(r);
  }
  if (!std::isfinite(e.gain)) return not_compliant();
  JsonObject object;
  object.append_new("position", JsonValue(std::move(position)));
  object.append_new("radius", JsonValue(static_cast<long long>(e.radius)));
  object.append_new("gain", JsonValue(e.gain));
  object.append_new("colour", JsonValue(std::move(colour)));
  object.append_new("category", JsonValue(e.category));
  object.append_new("texture", JsonValue(e.texture));
  JsonArray surfaces;
  for (const std::string& s : e.surfaces) surfaces.emplace_back(s);
  object.append_new("surfaces", JsonValue(std::move(surfaces)));
  return JsonValue(std::move(object));
}

}  // namespace kelvo_assets::scene_lights::emitters
