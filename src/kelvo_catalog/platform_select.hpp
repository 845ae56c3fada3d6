#pragma once
// Which release platform a catalog describes, and where an installed package keeps its
// runtime executable.
#include <filesystem>

#include "kelvo_base/error.hpp"
#include "kelvo_catalog/platform.hpp"

namespace kelvo_base {
class JsonObject;
}

namespace kelvo_catalog::platform {

// The row of catalogs that name no target: the Windows row, for which the first packages
// were made.
const ReleasePlatform& untargeted_row();

// The row named by the object's "target": absent gives the untargeted row, a text its row,
// anything else IncompatibleTarget "Unsupported release target: " + the value's legacy text.
kelvo_base::Result<ReleasePlatform> catalog_platform(const kelvo_base::JsonObject& object);

// The runtime executable of an installed package, with the fallbacks of older Windows
// layouts. A path to check, not a promise that it exists. Never fails.
std::filesystem::path installed_runtime_path(const std::filesystem::path& root, const ReleasePlatform& row);

}  // namespace kelvo_catalog::platform
