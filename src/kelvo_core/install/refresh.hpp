#pragma once
// Refresh: after the package's files changed, the title already prepared in the data root is
// activated again with the package's current precompiled title, runtime and plugin, without
// the game input and keeping saves and settings. Nothing changes when the package is a
// developer tree, nothing is installed, the title is not ready or already current; an older
// package than the one that installed the title is installed only when the request allows it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/state.hpp"

namespace kelvo_core::refresh {

// Where a refresh works, fixed at its start.
struct Context {
  std::filesystem::path package_root;
  std::filesystem::path data_root;
  std::filesystem::path activation_root;
  kelvo_catalog::platform::ReleasePlatform platform;
  std::optional<install::AndroidTarget> android;

  // The published runtime of a desktop installation checked against the receipt, the
  // runtime put in place first when it is not; the launch profile's path.
  kelvo_base::Result<std::filesystem::path> validate_desktop(const std::filesystem::path& prepared_title,
                                                             const kelvo_base::JsonObject& receipt,
                                                             std::string_view runtime_sha256) const;
  // The Android title file's format, the launch profile against the receipt's digest and the
  // runtime's configuration files; the launch profile's path. Its own refusals have kind
  // RecoveryRequired.
  static kelvo_base::Result<std::filesystem::path> validate_android(const std::filesystem::path& data_root,
                                                                    const install::AndroidTarget& android,
                                                                    const kelvo_base::JsonObject& receipt);
};

// One of {"status": "unchanged", "reason"}, {"status": "confirmation_required", "reason":
// "downgrade", "installed_version", "present_version"} or {"status": "updated", "recipe",
// "previous", "present", "hud_layout", "config_changes", "build"}.
kelvo_base::Result<kelvo_base::JsonValue> refresh_installation(const repair::RepairRequest& request,
                                                               const kelvo_native::services::NativeServices& services,
                                                               const repair::Progress& progress,
                                                               const kelvo_base::CancelToken& cancel);

// {"status": "unchanged", "reason": reason}
kelvo_base::JsonValue unchanged(std::string_view reason);
// {"runtime_sha256", "plugin_sha256", "version" (text or null)}
kelvo_base::JsonValue identity_value(const state::PackageIdentity& identity, std::string_view plugin_sha256);

}  // namespace kelvo_core::refresh
