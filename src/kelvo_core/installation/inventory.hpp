#pragma once
// The inventory of an installation: every file and folder the system manages for it (saves,
// save states, settings, texture and enhancement folders, generated caches, logs and the
// installation's own state), each with where it is, whether it exists, how its location was
// chosen and how a backup treats it. Backups, restores, data actions, enhancement jobs and
// diagnostics find the paths they work on here, by logical name.
//
// An inventory only reads: it creates and changes nothing and holds no lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/session.hpp"

namespace kelvo_core::inventory {

using kelvo_base::Result;

// The kind of an installation, with the wire codes that documents and backups carry.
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

enum class Category : std::uint8_t {
  Saves = 0,
  SaveStates = 1,
  Settings = 2,
  Textures = 3,
  Enhancements = 4,
  Generated = 5,
  Logs = 6,
  State = 7,
};
enum class EntryKind : std::uint8_t { File = 0, Directory = 1 };
// Default: where the system puts it when nothing else is configured. Explicit: chosen by a
// launch-profile flag, an environment variable, a runtime setting or a data root of the
// caller's. Legacy: an older location of the runtime, or the emulator's own folder.
enum class EntryOrigin : std::uint8_t { Default = 0, Explicit = 1, Legacy = 2 };
enum class BackupRule : std::uint8_t { Include = 0, Optional = 1, Exclude = 2 };

// The wire texts: "saves" ... "state"; "file", "directory"; "default", "explicit", "legacy";
// "include", "optional", "exclude".
std::string_view code(Category category);
std::string_view code(EntryKind kind);
std::string_view code(EntryOrigin origin);
std::string_view code(BackupRule rule);

// The Android application's own data folder and package name; only ever given together.
struct AndroidApp {
  std::filesystem::path app_data_dir;
  std::string package_name;
};

struct InventoryRequest {
  std::filesystem::path package_root;  // as given; "~" is expanded when the inventory is taken
  std::optional<std::filesystem::path> data_root;
  install::InstallTarget target;
  std::optional<AndroidApp> android_app;
  bool sizes = true;  // measure the size and file count of every present entry

  // Reads a request document ("format": "ostrelin_kelvo_inventory_v1"). Refusals are
  // InvalidInput; without a usable "package_root" the package of the running executable is
  // taken, and failing to find it is returned as it is.
  static Result<InventoryRequest> parse(const kelvo_base::JsonObject& request);
};

struct Roots {
  std::filesystem::path package;
  std::filesystem::path activation;
  std::filesystem::path data;
  std::filesystem::path state;  // the folder of the lock files and the activation journal
  InventoryPlatform platform = InventoryPlatform::WindowsPortable;
};

struct Entry {
  std::filesystem::path path;  // absolute and normalised
  std::string logical_name;    // unique within one inventory
  // The logical name of the deepest directory entry that strictly contains this path.
  std::optional<std::string> parent;
  std::uint64_t size = 0;   // bytes of the file, or of every file below the folder; 0 unmeasured or not owned
  std::uint64_t files = 0;  // 1 for a file, the files below a folder; 0 unmeasured
  EntryKind kind = EntryKind::Directory;
  bool active = true;    // false for an older or default location listed beside the one in use
  bool present = false;  // exists as the kind says, links followed
  bool managed = false;  // at or under the activation root or the Android application's folder
  // Whether the location is the installation's to read, archive, replace or remove as a whole,
  // decided in one place from how the inventory reached it: its own names in its roots and what
  // a link at one of them leads to (handed over whole); a place the environment or the
  // installation's own settings name for the runtime; a place a launch profile routes to, or
  // the folder around or a place beside another one, only inside the roots or where the
  // installation's own name for it leads; a place inside an owned one by plain names only (a
  // title id that is not one leads elsewhere); nothing found through a launch profile naming
  // such a title id. A location that is not owned is not measured either. Not part of the
  // inventory document.
  bool owned = true;
  // Of a file the runtime is named by a route (its settings file, its state): the path as named,
  // the folders resolved and the last name kept, where a link at that name makes `path` differ;
  // empty otherwise. What reads the file itself reads it here, never through the link. Not part
  // of the inventory document.
  std::filesystem::path named;
  EntryOrigin origin = EntryOrigin::Default;
  BackupRule backup = BackupRule::Exclude;
  Category category = Category::State;
};

struct Inventory {
  Roots roots;
  std::vector<Entry> entries;
  session::Activity activity;
  // The title id the environment (first) or the launch profile names for the runtime's texture
  // folders, upper-cased; empty where neither names one, and the runtime takes the game's own.
  // Not part of the inventory document.
  std::string texture_title;

  // The "ostrelin_inventory_v1" document, every path written through `path_text`.
  kelvo_base::JsonObject value_with(const std::function<std::string(const std::filesystem::path&)>& path_text) const;
  // value_with the path's text, unpaired UTF-16 surrogates written as U+FFFD.
  kelvo_base::JsonObject to_value() const;
  // The first entry of that logical name, or none.
  const Entry* entry(std::string_view logical_name) const;
};

// A path's text, unpaired surrogates (and bytes that are not UTF-8) as U+FFFD.
std::string lossy_text(const std::filesystem::path& p);

// The two path comparisons of the inventory, on every host case-insensitive by the full Unicode
// lower-case mapping. same_path: the lower-cased texts are equal (separators are not folded: a
// trailing separator makes another path). is_within: the folder's components begin the path's,
// "/" and "\" both separating and repeated separators and "." not counting; a path is within
// itself, C:\Data2 is not within C:\Data.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The path a link at `location` names while nothing is there: the installation still routes its
// files there (a linked save folder that a stopped restore moved aside), though resolving the
// location cannot follow the link. A link naming a link is followed to the end. None when the
// location is not a link or leads somewhere.
std::optional<std::filesystem::path> dangling_link_target(const std::filesystem::path& location);
// The number of components as is_within counts them (drive or network prefix, root, names).
std::size_t component_count(const std::filesystem::path& p);

// The installation being inventoried, its roots not yet resolved.
struct Installation {
  layout::HostLayout layout;
  // The folder "${runtime_dir}" of the launch profile stands for: the package root on a
  // desktop, the native library folder on Android.
  std::filesystem::path runtime_root;
  std::optional<std::filesystem::path> data_root;  // "~" expanded, not resolved
  std::optional<AndroidApp> android_app;           // resolved
  // The environment the installation reads (the process's on a desktop; empty on Android).
  std::function<std::optional<std::string>(std::string_view)> environment;
  bool sizes = true;
  layout::HostPlatform host = layout::HostPlatform::Windows;
};

// The inventory of the installation a request names. Fails only when a path cannot be
// resolved or the package's layout cannot be found; unreadable or malformed content (launch
// profile, settings) counts as absent.
Result<Inventory> inventory_of(const InventoryRequest& request);
Result<Inventory> resolve_inventory(const Installation& installation);

// The desktop launch profile's file name, the one the install writes: the playable title's
// name without ".exe", then ".launch.json" ("Morrowgleam.launch.json").
std::string desktop_launch_profile();
// The name older packages gave the desktop launch profile; read only when no profile of the
// current name is there.
inline constexpr std::string_view kLegacyLaunchProfile = "Ostrelin.launch.json";

}  // namespace kelvo_core::inventory
