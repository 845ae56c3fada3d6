#pragma once
// The kind of an installation as its inventory reports it, with the wire codes that
// documents and backups carry.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo_core::inventory {

enum class InventoryPlatform : std::uint8_t {
  WindowsPortable = 0,
  LinuxPortable = 1,
  AppImage = 2,
  Flatpak = 3,
  Android = 4,
  MacosApp = 5,
};

// "windows_portable", "linux_portable", "appimage", "flatpak", "android" or "macos_app".
std::string_view code(InventoryPlatform platform);
// The platform of a code, compared exactly; none for any other text.
std::optional<InventoryPlatform> inventory_platform_from_code(std::string_view text);

}  // namespace kelvo_core::inventory
