// libFuzzer target: any bytes as a compressed code section, and any bytes as plain code for a
// round trip through the fixtures' encoder. Decoding must never crash or write outside its
// buffers, its output is exactly the declared size, and what the encoder makes decodes back.
#include <cstdint>
#include <cstdlib>

#include "fixtures/blz_encoder.hpp"
#include "kelvo_rom/blz.hpp"

namespace {

std::uint64_t declared_size(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* f = data + size - 4;
  return size + (static_cast<std::uint32_t>(f[0]) | static_cast<std::uint32_t>(f[1]) << 8 |
                 static_cast<std::uint32_t>(f[2]) << 16 | static_cast<std::uint32_t>(f[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelvo_base::CancelToken cancel;
  std::span<const std::uint8_t> input(data, size);
  auto out = kelvo_rom::blz::decompress_exefs_code(input, cancel);
  if (out && (size < 8 || out->size() != declared_size(data, size) || out->size() > kelvo_rom::blz::kMaxOutputSize)) {
    std::abort();
  }
  if (auto packed = kelvo_fixtures::blz_compress(input)) {
    auto back = kelvo_rom::blz::decompress_exefs_code(*packed, cancel);
    if (!back || !std::equal(back->begin(), back->end(), input.begin(), input.end())) std::abort();
  }
  return 0;
}
