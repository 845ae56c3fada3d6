#pragma once
// Light emitters of a room and their catalog record: the category vocabulary, the sorting of
// texture names into light categories, and the placement of lights over lit geometry.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_assets::scene_lights::emitters {

// One of the six categories a light emitter can have: "window-lamp", "magic-glow", "fire-lava",
// "light-shaft", "lamp" and "doorway" (exact text).
bool is_category(std::string_view text);

// The light category of a material from its texture's name, its additive flag and whether its
// texture is a halo: "lamp", "window-lamp", "magic-glow", "light-shaft" or "fire-lava" (a view of
// a fixed text, not of the name), or none when the material gives no light by its name.
std::optional<std::string_view> category(std::string_view texture_name, bool additive, bool halo);

// True when some "fir" in the name is immediately followed by an ASCII digit.
bool has_fir_digit(std::string_view name);

// True when the (lower-cased) name is one of the fire overlay textures by its pattern, also when
// it ends with one line feed.
bool is_fire_overlay(std::string_view name);

// A point or a vector: x, y, z in model units.
using Point = std::array<double, 3>;

// One light of a room. Placement sets position, radius, gain, colour and weight; the analysis of
// the room names it (texture, surfaces, category).
struct Emitter {
  std::string texture;
  std::vector<std::string> surfaces;  // texture hashes; at most two
  std::string category;
  Point position{};
  std::int64_t radius = 0;
  double gain = 0.0;
  std::array<double, 3> colour{};
  double weight = 0.0;  // importance for merging and ordering; not written to the catalog
};

// The colour chosen for a material, and the part of its texture (in texture coordinates, each
// bound inclusive) whose triangles give light.
struct EmitterSpec {
  std::array<double, 3> colour{};
  double u_min = 0.0;
  double u_max = 1.0;
  double v_min = 0.0;
  double v_max = 1.0;
  bool whole_texture = true;  // no triangle is tested against the rectangle
};

// A triangle's vertex as the model gives it: which shape, which vertex of that shape, where.
struct PlacementVertex {
  std::uint16_t shape = 0;
  std::uint32_t vertex = 0;
  Point position{};
};
using PlacementTriangle = std::array<PlacementVertex, 3>;

// Three positions: first, second and third vertex.
using Triangle = std::array<Point, 3>;

// Connected triangles with their bounding box; triangles in input order.
struct Object {
  Point min{};
  Point max{};
  std::vector<Triangle> triangles;
};

// Groups triangles into objects: triangles sharing a vertex (same shape and vertex index) belong
// together, and objects whose boxes come within `distance` of each other on every axis merge.
std::vector<Object> objects(std::span<const PlacementTriangle> triangles, double distance);

// The unit mean normal of the triangles (unnormalised cross products summed) and their total
// area; a zero sum of normals stays zero.
std::pair<Point, double> area_normal(std::span<const Triangle> triangles);

// The emitters of one category over a list of objects, in object order ("fire-lava": one per
// burning cell of a 600-unit grid, largest first); none when a radius has no finite value.
std::optional<std::vector<Emitter>> emitters_for(std::string_view category, const EmitterSpec& spec,
                                                 std::span<const Object> objects);

}  // namespace kelvo_assets::scene_lights::emitters
