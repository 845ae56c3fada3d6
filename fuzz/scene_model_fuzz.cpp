// libFuzzer target: any bytes as a room file. The room model reader runs at every "cmb " in
// them, as the light analysis does, and every shape a mesh draws is read, then the centre.
// Nothing may crash, hang or hand out bytes outside the model, and every position of a readable
// shape must be finite.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>

#include "kelvo_assets/scene_lights/model.hpp"

namespace {

void scene_fuzz_inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace model = kelvo_assets::scene_lights::model;
  const std::span<const std::uint8_t> room(data, size);
  for (std::size_t at = 0; at + 4 <= size; ++at) {
    if (std::memcmp(data + at, "cmb ", 4) != 0) continue;
    auto read = model::Model::read(room, at);
    if (!read || !*read) continue;
    model::Model& m = **read;
    scene_fuzz_inside(m.bytes(), room);
    for (const auto& t : m.textures()) scene_fuzz_inside(t.data, m.bytes());
    for (const auto& mesh : m.meshes()) {
      const auto shape = m.shape(mesh.shape);
      if (!shape) continue;
      if (shape->triangles.size() != shape->means.size()) std::abort();
      for (const auto& triangle : shape->triangles)
        for (const auto& vertex : triangle)
          for (double c : vertex.position)
            if (!std::isfinite(c)) std::abort();
    }
    const auto centre = m.centre();
    if (m.centre() != centre) std::abort();
  }
  return 0;
}
