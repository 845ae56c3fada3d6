// libFuzzer target: any bytes as a ZAR archive, listed by the built-in reader. Nothing may
// crash, hang or list an image outside the data.
#include "kelvo_assets/water.hpp"
#include "model_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto listed = kelvo_assets::water::zar_textures(input)) model_fuzz::check_inside(*listed, input);
  return 0;
}
