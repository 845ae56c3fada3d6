#pragma once
// The lenient reader of the room models (version-6 CMB) that the light analysis needs: the
// textures, the materials, which shape each mesh draws with which material, the shapes'
// triangles in room space with the mean texture coordinate of each triangle, and the model's
// centre. Whatever cannot be used makes the model (nothing) or one shape (unreadable) unusable;
// only an impossible bone hierarchy is a failure. A model borrows the bytes it was read from.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_assets::scene_lights::model {

using ByteView = std::span<const std::uint8_t>;

// The component type of a vertex stream (data types 0x1400 to 0x1406).
enum class Scalar : std::uint8_t { I8, U8, I16, U16, I32, U32, F32 };

// The scalar of a data type, or nothing outside 0x1400..0x1406.
std::optional<Scalar> scalar_of(std::uint16_t data_type);
// 1, 1, 2, 2, 4, 4 or 4 bytes.
unsigned scalar_size(Scalar scalar);
// The component at the start of `bytes` (at least scalar_size bytes), integers exactly.
double read_scalar(Scalar scalar, const std::uint8_t* bytes);

struct Texture {
  std::string name;  // bytes before the first NUL; bytes from 0x80 up become U+FFFD
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t format = 0;
  std::uint16_t data_type = 0;
  ByteView data;  // possibly empty
};

struct Material {
  double scale_u = 1.0, scale_v = 1.0;  // a stored zero reads as 1.0
  double translate_u = 0.0, translate_v = 0.0;
  std::array<std::int16_t, 3> textures{-1, -1, -1};  // negative: none
  bool additive = false;                             // blending on, destination factor one
};

struct Mesh {
  std::uint16_t shape = 0;
  std::uint8_t material = 0;
};

using Vec3 = std::array<double, 3>;
using Matrix = std::array<std::array<double, 4>, 3>;  // 3 rows of 4

struct Vertex {
  std::uint32_t index = 0;
  Vec3 position{};
};
using Triangle = std::array<Vertex, 3>;

struct Shape {
  std::vector<Triangle> triangles;
  std::vector<std::array<double, 2>> means;  // mean texture coordinate (u, v) per triangle
};

// Failure text of a parent index at or above the bone count.
inline constexpr const char* kBoneParentOutOfRange = "CMB bone parent index out of range";

class Model {
 public:
  // The model at `offset` of `bytes`: nothing when no usable version-6 model starts there, or
  // the failure "CMB bone parent index out of range" (InvalidInput).
  static kelvo_base::Result<std::optional<Model>> read(ByteView bytes, std::uint64_t offset);

  const std::vector<Texture>& textures() const { return textures_; }
  const std::vector<Material>& materials() const { return materials_; }
  const std::vector<Mesh>& meshes() const { return meshes_; }
  const std::vector<Matrix>& bones() const { return bones_; }
  ByteView bytes() const { return bytes_; }

  // The shape, read once and shared; null when it is unreadable.
  std::shared_ptr<const Shape> shape(std::uint16_t index);
  // Per axis, the middle of the extremes of every vertex of every readable shape that a mesh
  // draws; (0, 0, 0) when there is none. Computed once.
  Vec3 centre();

  // How many times a shape was actually read (not served from the cache); for tests.
  std::size_t shape_reads() const { return shape_reads_; }

 private:
  std::shared_ptr<const Shape> read_shape(std::uint16_t index) const;

  ByteView bytes_;
  std::vector<Texture> textures_;
  std::vector<Material> materials_;
  std::vector<Mesh> meshes_;
  std::vector<Matrix> bones_;
  std::uint64_t shp_ = 0;
  std::uint64_t vatr_ = 0;
  std::uint64_t index_data_ = 0;
  std::uint32_t shape_count_ = 0;
  std::uint32_t index_count_ = 0;
  // Unreadable shapes are remembered too (as null): reading is a pure function of the bytes,
  // and a mesh list that names one broken shape thousands of times must not read it each time.
  std::unordered_map<std::uint16_t, std::shared_ptr<const Shape>> shapes_;
  std::optional<Vec3> centre_;
  std::size_t shape_reads_ = 0;
};

// The world matrix of every bone of the "skl " chunk at `skl` (relative to the model), in bone
// order; nothing when a record leaves the model, an angle is infinite or the parents form a
// cycle; the failure "CMB bone parent index out of range" for a parent at or above the count.
kelvo_base::Result<std::optional<std::vector<Matrix>>> bone_transforms(ByteView model, std::uint64_t skl);

}  // namespace kelvo_assets::scene_lights::model
