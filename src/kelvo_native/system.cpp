/*
 * Finds the room left for a destination by climbing from its path to the nearest place that
 * exists, and tests for the Vulkan loader by trying to load the library that the host family uses.
 */
#include "kelvo_native/system.hpp"

#include <system_error>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/system.hpp"

namespace kelvo_native::system {

std::optional<std::uint64_t> available_space(const std::filesystem::path& path) {
  std::filesystem::path candidate = path;
  for (;;) {
    std::error_code ec;
    // A probe that fails counts as not existing and the climb goes on: for /data/new/title with
    // only /data present, the third pass asks for the space.
    if (!candidate.empty() && std::filesystem::exists(candidate, ec) && !ec) {
      auto bytes = kelvo_base::os::available_bytes(candidate);
      if (!bytes) return std::nullopt;
      return *bytes;
    }
    std::filesystem::path parent = candidate.parent_path();
    // A root is its own parent: nothing is left above it.
    if (candidate.empty() || parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

bool vulkan_loader_present() {
  const bool windows = kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows;
  return kelvo_base::os::library_loadable(windows ? "vulkan-1.dll" : "libvulkan.so.1");
}

}  // namespace kelvo_native::system
