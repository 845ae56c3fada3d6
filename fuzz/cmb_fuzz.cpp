// libFuzzer target: a CMB header layout from the first bytes (within the profile's bounds),
// then any bytes as a CMB model, read by the strict and the built-in readers. Nothing may
// crash or list an image outside the model.
#include "kelvo_assets/water.hpp"
#include "model_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  kelvo_assets::model_catalog::Profile profile = model_fuzz::profile();
  // Header length 12 to 140, both field offsets inside it.
  profile.cmb.header_bytes = 12 + (data[0] & 0x7F);
  profile.cmb.texture_chunk_offset = data[1] % (profile.cmb.header_bytes - 3);
  profile.cmb.texture_data_offset = data[2] % (profile.cmb.header_bytes - 3);
  profile.cmb.version = data[3] & 0x0F;
  const std::span<const std::uint8_t> model(data + 4, size - 4);
  std::vector<kelvo_assets::model_catalog::CmbTexture> listed;
  if (profile.cmb_textures(model, listed)) model_fuzz::check_inside(listed, model);
  listed.clear();
  if (kelvo_assets::water::cmb_textures(model, 0, listed)) model_fuzz::check_inside(listed, model);
  return 0;
}
