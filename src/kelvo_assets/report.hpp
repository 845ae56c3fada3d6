#pragma once
// The progress callback of the asset library: a stage word and a message.
#include <functional>
#include <string_view>

namespace kelvo_assets {

using Report = std::function<void(std::string_view stage, std::string_view message)>;

}  // namespace kelvo_assets
