// libFuzzer target: any bytes as a GAR archive (plain and after LzS), listed with the water
// profile's strict readers. Nothing may crash, hang or list an image outside the data.
#include "model_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto listed = model_fuzz::profile().textures("actor/x.gar", input)) model_fuzz::check_inside(*listed, input);
  if (auto unpacked = model_fuzz::unpack_folded(input)) {
    if (auto listed = model_fuzz::profile().textures("actor/x.gar.lzs", *unpacked)) {
      model_fuzz::check_inside(*listed, *unpacked);
    }
  }
  return 0;
}
