#pragma once
// Shared checks of the model-container fuzz targets: the water profile they read with, and
// that every listed texture lies inside the bytes it was listed from.
#include <cstdlib>
#include <span>
#include <vector>

#include "fixtures/model_files.hpp"
#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_base/json.hpp"

namespace model_fuzz {

inline const kelvo_assets::model_catalog::Profile& profile() {
  static const kelvo_assets::model_catalog::Profile p =
      *kelvo_assets::model_catalog::Profile::parse(kelvo_base::JsonValue(kelvo_fixtures::water_profile()));
  return p;
}

inline void check_inside(const std::vector<kelvo_assets::model_catalog::CmbTexture>& listed,
                         std::span<const std::uint8_t> data) {
  for (const auto& t : listed) {
    if (t.base.data() < data.data() || t.base.data() + t.base.size() > data.data() + data.size()) std::abort();
  }
}

// unpack_lzs, with a declared size above 1 MiB folded below it first: reserving up to 64 MiB
// on every run would slow the search to a crawl without reaching any other code.
inline kelvo_base::Result<std::vector<std::uint8_t>> unpack_folded(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  if (copy.size() >= 12) {
    const std::uint32_t declared = copy[8] | copy[9] << 8 | copy[10] << 16 | static_cast<std::uint32_t>(copy[11]) << 24;
    if (declared > (1u << 20) && declared <= kelvo_assets::model_catalog::kMaxLzsOutput) {
      const std::uint32_t folded = declared % (1u << 20) + 1;
      for (int i = 0; i < 4; ++i) copy[8 + i] = static_cast<std::uint8_t>(folded >> (8 * i));
    }
  }
  return kelvo_assets::model_catalog::unpack_lzs(copy);
}

}  // namespace model_fuzz
