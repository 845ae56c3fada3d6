// The wire codes of the inventory's kinds, kept apart from the resolver so that readers of
// stored documents (backup manifests) link without it.
#include <array>

#include "kelvo_core/installation/inventory.hpp"

namespace kelvo_core::inventory {

namespace {

// Each table is indexed by the numeric value of its enum, so the order here must match the values
// declared in the header: Flatpak is 3 and "flatpak" stands at index 3. Reordering would change
// what stored codes mean.
constexpr std::array<std::string_view, 6> kInventoryPlatformCodes = {
    "windows_portable", "linux_portable", "appimage", "flatpak", "android", "macos_app",
};
constexpr std::array<std::string_view, 8> kInventoryCategoryCodes = {
    "saves", "save_states", "settings", "textures", "enhancements", "generated", "logs", "state",
};
constexpr std::array<std::string_view, 2> kInventoryKindCodes = {"file", "directory"};
constexpr std::array<std::string_view, 3> kInventoryOriginCodes = {"default", "explicit", "legacy"};
constexpr std::array<std::string_view, 3> kInventoryBackupCodes = {"include", "optional", "exclude"};

}  // namespace

std::string_view code(InventoryPlatform platform) {
  // The index is not range-checked, so the platform must be a declared enumerator. The returned
  // view refers to a string literal and never expires.
  return kInventoryPlatformCodes[static_cast<std::size_t>(platform)];
}

std::optional<InventoryPlatform> inventory_platform_from_code(std::string_view text) {
  // The matching position is cast back to the enum, which relies on values running from 0 without
  // gaps: "android" matches at 4, giving Android, while "Android" matches nothing.
  for (std::size_t i = 0; i < kInventoryPlatformCodes.size(); ++i)
    if (kInventoryPlatformCodes[i] == text) return static_cast<InventoryPlatform>(i);
  return std::nullopt;
}

std::string_view code(Category category) { return kInventoryCategoryCodes[static_cast<std::size_t>(category)]; }
std::string_view code(EntryKind kind) { return kInventoryKindCodes[static_cast<std::size_t>(kind)]; }
std::string_view code(EntryOrigin origin) { return kInventoryOriginCodes[static_cast<std::size_t>(origin)]; }
std::string_view code(BackupRule rule) { return kInventoryBackupCodes[static_cast<std::size_t>(rule)]; }

}  // namespace kelvo_core::inventory
