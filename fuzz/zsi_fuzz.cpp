// libFuzzer target: any bytes as a ZSI scene or room file, listed by the profile's strict
// reader and by the built-in lenient one. Nothing may crash, hang or list an image outside
// the data.
#include "kelvo_assets/water.hpp"
#include "model_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto listed = model_fuzz::profile().textures("scene/x.zsi", input)) model_fuzz::check_inside(*listed, input);
  if (auto listed = kelvo_assets::water::zsi_textures(input)) model_fuzz::check_inside(*listed, input);
  return 0;
}
