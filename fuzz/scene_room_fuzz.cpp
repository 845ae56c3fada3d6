// libFuzzer target: any bytes as a room file, through the whole light analysis (models,
// texture colours and halos, categories, placement, merging, catalog records). It may fail only
// with the analysis's own messages, and every record must carry finite numbers and a category.
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>

#include "kelvo_assets/scene_lights/room_emitters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace em = kelvo_assets::scene_lights::emitters;
  const auto lights = em::room_emitters(std::span<const std::uint8_t>(data, size));
  if (!lights) {
    const std::string& m = lights.error().message;
    if (!m.starts_with("Cannot analyse a room model: ") && m != "A merged scene light has no finite reach" &&
        m != "Out of range float values are not JSON compliant")
      std::abort();
    return 0;
  }
  for (const auto& light : *lights) {
    const auto* object = light.as_object();
    if (object == nullptr || object->size() != 7) std::abort();
    const auto* category = object->find("category");
    if (category == nullptr || !category->is_string() || !em::is_category(*category->as_string())) std::abort();
    for (const char* key : {"position", "colour"})
      for (const auto& v : *object->find(key)->as_array())
        if (!std::isfinite(*v.as_f64())) std::abort();
  }
  return 0;
}
