#pragma once
// The renderer cache folder rules shared by the device pipeline preparation and the
// adoption of an existing renderer cache.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_native::device {

using kelvo_base::Result;
using Path = std::filesystem::path;
// A variable's value, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The runtime's own, shared renderer cache folder: OSTRELIN_RENDERER_CACHE_DIR when it is set
// (it must be absolute); else, on Windows, APPDATA\dir3o_native_vulkan\shader_cache; elsewhere
// the user's data folder as the host layout finds it (XDG_DATA_HOME when absolute, else
// HOME/.local/share) joined with dir3o_native_vulkan/shader_cache. InvalidSettings when none
// of these gives an absolute folder.
Result<Path> renderer_cache_directory();
Result<Path> renderer_cache_directory(const EnvLookup& env, kelvo_base::os::HostFamily host);

// The process environment as an EnvLookup (names compared as the host compares them).
std::optional<std::string> process_environment(std::string_view name);

}  // namespace kelvo_native::device
