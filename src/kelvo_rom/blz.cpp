#include "kelvo_rom/blz.hpp"

#include <algorithm>
#include <new>

#include "kelvo_rom/bytes.hpp"

namespace kelvo_rom::blz {
namespace {

using kelvo_base::KelvoError;

constexpr std::uint64_t kFooterSize = 8;
// Polling the token on every flag byte would cost more than the decoding itself.
constexpr std::uint64_t kCancelEvery = 4096;

std::unexpected<KelvoError> invalid(const char* message) { return kelvo_base::fail(KelvoError::invalid(message)); }

}  // namespace

kelvo_base::Result<std::vector<std::uint8_t>> decompress_exefs_code(std::span<const std::uint8_t> input,
                                                                    const kelvo_base::CancelToken& cancel) {
  const std::uint64_t n = input.size();
  if (n < kFooterSize) return invalid("compressed ExeFS .code is too small");
  const std::uint8_t* footer = input.data() + (n - kFooterSize);
  auto output_size = checked_add(n, load_u32(footer + 4));
  if (!output_size || *output_size > kMaxOutputSize) {
    return invalid("compressed ExeFS .code declares an invalid output size");
  }
  const std::uint32_t packed = load_u32(footer);
  const std::uint64_t region_length = packed & 0x00FFFFFFu;
  const std::uint64_t footer_length = packed >> 24;
  if (region_length > n || region_length < footer_length || footer_length < kFooterSize || footer_length > n) {
    return invalid("compressed ExeFS .code has an invalid footer");
  }

  // The only allocation: the whole output, sized by the checked footer and never grown.
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(*output_size));
  } catch (const std::bad_alloc&) {
    return kelvo_base::fail(KelvoError::make(kelvo_base::ErrorKind::PreparationFailed,
                                             "Not enough memory to decompress ExeFS .code"));
  }
  std::copy(input.begin(), input.end(), out.begin());
  if (region_length == footer_length) return out;

  const std::uint64_t size = *output_size;
  const std::uint64_t lower = n - region_length;  // L: bytes below it are stored as they are
  std::uint64_t s = n - footer_length;            // source position, moving down
  std::uint64_t d = size;                         // output position, moving down
  std::uint64_t steps = 0;
  // Every step strictly lowers s, which starts above `lower`, so the loop ends.
  for (;;) {
    if (steps % kCancelEvery == 0 && cancel.is_cancelled()) return kelvo_base::fail(KelvoError::cancelled());
    if (s <= lower + 1) break;  // the next flag byte would lie at or below L
    --s;
    if (d == 0) {
      ++steps;
      continue;
    }
    const std::uint8_t flags = input[s];
    bool stop = false;
    for (int bit = 7; bit >= 0; --bit) {
      if ((flags & (1u << bit)) == 0) {
        // s > L >= 0 here, so s - 1 is a byte at or above L.
        --s;
        --d;
        out[d] = input[s];
      } else {
        if (s < 2) return invalid("compressed ExeFS .code back-reference is truncated");
        const std::uint8_t high = input[s - 1];
        const std::uint8_t low = input[s - 2];
        const std::uint64_t count = (high >> 4) + 3u;
        const std::uint64_t displacement = (static_cast<std::uint64_t>(high & 0x0F) << 8) | low;
        if (d < count) return invalid("compressed ExeFS .code output underflow");
        if (d + displacement + 2 >= size) return invalid("compressed ExeFS .code back-reference is out of range");
        // One byte at a time from the top, so that a source overlapping the bytes being
        // written repeats them.
        for (std::uint64_t k = 0; k < count; ++k) out[d - 1 - k] = out[d + displacement + 2 - k];
        d -= count;
        s -= 2;
      }
      if (s <= lower) {
        stop = true;
        break;
      }
      if (d == 0) break;
    }
    if (stop) break;
    ++steps;
  }
  return out;
}

}  // namespace kelvo_rom::blz
