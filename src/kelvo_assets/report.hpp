#pragma once
// The progress callback of the asset preparations: (stage word, message). It may keep state
// between calls and is borrowed for the length of one call.
#include <functional>
#include <string_view>

namespace kelvo_assets {

using Report = std::function<void(std::string_view stage, std::string_view message)>;

}  // namespace kelvo_assets
