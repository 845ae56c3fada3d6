#pragma once
// The renderer cache folder rules shared by the device pipeline preparation and the
// adoption of an existing renderer cache.
#include <filesystem>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_native::device {

using kelvo_base::Result;
using Path = std::filesystem::path;

// The runtime's own, shared renderer cache folder: OSTRELIN_RENDERER_CACHE_DIR when it is set
// (it must be absolute); else, on Windows, APPDATA\dir3o_native_vulkan\shader_cache; elsewhere
// the user's data folder as the host layout finds it (XDG_DATA_HOME when absolute, else
// HOME/.local/share) joined with dir3o_native_vulkan/shader_cache. InvalidSettings when none
// of these gives an absolute folder.
Result<Path> renderer_cache_directory();
Result<Path> renderer_cache_directory(const kelvo_base::os::EnvLookup& env, kelvo_base::os::HostFamily host);

}  // namespace kelvo_native::device
