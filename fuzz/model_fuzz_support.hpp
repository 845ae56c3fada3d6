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

}  // namespace model_fuzz
