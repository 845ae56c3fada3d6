#pragma once
// The path authority of an installation: where its package, activation root, data root and
// state folder lie on a host, the release file names of each target, and the runtime
// executable inside an installation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_base::os {
class EnvLookup;
}

namespace kelvo_core::layout {

using kelvo_base::Result;
using kelvo_base::Status;

enum class HostPlatform : std::uint8_t { Windows = 0, Linux = 1, Android = 2, MacOs = 3 };

// The host this build runs on (and computes its own package's layout for): Windows for the
// Windows build, Linux for the Linux build.
HostPlatform current_host();

// The host of an installation kind code ("windows_portable", "linux_portable", "appimage",
// "flatpak", "android", "macos_app"); none for any other text.
std::optional<HostPlatform> host_of_installation_kind(std::string_view kind);

struct HostLayout {
  std::filesystem::path package_root;     // absolute, normalised
  std::filesystem::path activation_root;  // absolute, normalised; writable
  bool flatpak = false;                   // chosen for the Flatpak sandbox

  std::filesystem::path data() const { return activation_root / "data"; }
};

// The installed file names of one target triple; "/"-separated texts relative to the
// package root.
struct ReleasePlatform {
  std::string_view target;
  std::string_view runtime;
  std::string_view front_end;
  std::string_view game_module;
  std::string_view title_aot_library;
  std::string_view playable_title;

  friend bool operator==(const ReleasePlatform&, const ReleasePlatform&) = default;
};

// The rows for Windows, Linux, Android and macOS, in this order.
std::span<const ReleasePlatform> release_platforms();
// The row of this build's host.
const ReleasePlatform& host_release();

inline constexpr std::string_view kLegacyRuntime = "Ostrelin.exe";
inline constexpr std::string_view kToolFolder = "kelvo";
// The package's own Flatpak application id.
inline constexpr std::string_view kFlatpakAppId = "io.ostrelin.Ostrelin";
// Libraries copied beside the placed runtime on Windows, in this order.
std::span<const std::string_view> runtime_libraries();

Result<ReleasePlatform> for_target(std::string_view target);

// The layout of a package on a host, with the environment read through `env`.
Result<HostLayout> for_package(const std::filesystem::path& package_root, const kelvo_base::os::EnvLookup& env,
                               HostPlatform host);

// The installation state folder a layout computed for `host` would give: the data root on
// Windows, the activation root itself elsewhere.
std::filesystem::path installation_state(const std::filesystem::path& activation_root, HostPlatform host);

// The one folder that holds an installation's lock files, update gate and activation journal,
// whatever the host and the kind of installation: the desktop layout's, the activation root's
// "data". Every program that locks, gates, journals, quiesces or inspects an installation
// finds them here, so that operations that must exclude each other meet in one place.
std::filesystem::path state_folder(const std::filesystem::path& activation_root);

// The package root of an executable: its folder, or the folder above when that is "kelvo".
std::filesystem::path package_root_of(const std::filesystem::path& executable);
Result<std::filesystem::path> executable_package_root();

// The AppImage mount folder that holds the package, if any.
std::optional<std::filesystem::path> appimage_root(const std::filesystem::path& package_root,
                                                   std::string_view appdir);

// Whether the path is the read-only payload of an AppImage (".../usr/lib/ostrelin") or of a
// Flatpak ("/app/lib/ostrelin").
bool sealed_linux_payload(const std::filesystem::path& p);

// The runtime executable of an installation, with the fallbacks of older Windows layouts.
std::filesystem::path installed_runtime_path(const std::filesystem::path& root, const ReleasePlatform& row);
// installed_runtime_path with this build's host row.
Result<std::filesystem::path> launch_runtime_path(const std::filesystem::path& root);

// Fails with Busy while a process holds the installation's runtime executable: the game's
// refusal, or the tool's own busy refusal when the holder is a runtime another run of the tool
// started (it holds the runtime query lock of the installation whose activation root is given;
// the root itself when none is).
Status ensure_runtime_closed(const std::filesystem::path& root, const ReleasePlatform& row);
Status ensure_runtime_closed(const std::filesystem::path& root, const ReleasePlatform& row,
                             const std::filesystem::path& activation_root);

// Where the activation places the runtime executable: the file it moves (as the package
// brings it) and the name it places it under. None where the runtime runs from the package as
// it is (macOS, a sealed Linux payload, a row whose runtime already has the playable name).
struct RuntimePlacement {
  std::filesystem::path source;
  std::filesystem::path target;
};
std::optional<RuntimePlacement> runtime_placement(const std::filesystem::path& root, const ReleasePlatform& row);

// Places the runtime executable under the playable-title name in the root, with its
// libraries beside it; the path of the runtime afterwards. Old libraries are moved aside
// first and put back when a later step fails, so a failure leaves the old runtime working.
// Whatever stands at the playable name (a link, a FIFO, a folder) is replaced as itself.
Result<std::filesystem::path> place_installed_runtime(const std::filesystem::path& root, const ReleasePlatform& row);

}  // namespace kelvo_core::layout
