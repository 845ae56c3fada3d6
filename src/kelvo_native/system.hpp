#pragma once
// Two questions asked before work that would otherwise fail half-way: how much space is left
// for a destination, and whether the Vulkan loader can be loaded. Neither ever fails.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelvo_native::system {

// Bytes the current user may write on the volume of the path, asked of its nearest existing
// ancestor (the path itself when it exists, file or folder); none when no ancestor exists or
// the system cannot tell.
std::optional<std::uint64_t> available_space(const std::filesystem::path& path);

// Whether the Vulkan loader ("vulkan-1.dll" on Windows, "libvulkan.so.1" elsewhere) loads;
// it is released at once.
bool vulkan_loader_present();

}  // namespace kelvo_native::system
