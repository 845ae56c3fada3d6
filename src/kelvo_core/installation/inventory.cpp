#include "kelvo_core/installation/inventory.hpp"

#include <array>

namespace kelvo_core::inventory {

namespace {

constexpr std::array<std::string_view, 6> kInventoryPlatformCodes = {
    "windows_portable", "linux_portable", "appimage", "flatpak", "android", "macos_app",
};

}  // namespace

std::string_view code(InventoryPlatform platform) {
  return kInventoryPlatformCodes[static_cast<std::size_t>(platform)];
}

std::optional<InventoryPlatform> inventory_platform_from_code(std::string_view text) {
  for (std::size_t i = 0; i < kInventoryPlatformCodes.size(); ++i)
    if (kInventoryPlatformCodes[i] == text) return static_cast<InventoryPlatform>(i);
  return std::nullopt;
}

}  // namespace kelvo_core::inventory
