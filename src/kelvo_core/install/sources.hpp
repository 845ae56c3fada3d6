#pragma once
// What an install or a recognition is asked to read and where an installation's folders
// lie: the install source, the Android target, the data root and the runtime of a package.
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_core::install {

using kelvo_base::Result;

// The paths of an Android application that hosts an installation.
struct AndroidTarget {
  std::filesystem::path native_library_dir;
  std::filesystem::path profile_root;

  std::filesystem::path title_file() const { return profile_root / "Ostrelin.android.title.json"; }
  std::filesystem::path launch_profile() const { return profile_root / "Ostrelin.android.launch.json"; }
  std::filesystem::path data_root() const { return profile_root / "data"; }
};

// The game data to read. A path is kept exactly as the caller wrote it; each consumer
// expands a leading "~" itself. An open ROM file owns its handle.
class InstallSource {
 public:
  struct Rom {
    std::filesystem::path path;
  };
  struct Directory {
    std::filesystem::path path;
  };
  struct OpenRom {
    kelvo_base::os::File file;
  };
  using Kind = std::variant<Rom, Directory, OpenRom>;

  InstallSource(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: implicit on purpose
  static InstallSource rom(std::filesystem::path p) { return InstallSource(Rom{std::move(p)}); }
  static InstallSource directory(std::filesystem::path p) { return InstallSource(Directory{std::move(p)}); }

  // An existing folder (after "~" expansion) is extracted data; anything else a ROM file.
  static InstallSource from_path(const std::filesystem::path& p);

  Kind& kind() { return kind_; }
  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

// The data folder of an installation: the given path with "~" expanded and resolved, or the
// data folder of the package's host layout.
Result<std::filesystem::path> data_root(const std::optional<std::filesystem::path>& given,
                                        const std::filesystem::path& package_root);

struct InstallationPaths {
  std::filesystem::path package_root;
  std::filesystem::path data_root;
};
// The package root expanded and resolved, and the data root. For a desktop installation the
// data root is data_root() of the given one; for an Android target the target's native library
// folder is first registered with the catalog (once per process: another folder later fails),
// and the data root is the given one, expanded and resolved, or the profile's "data" folder.
Result<InstallationPaths> installation_paths(const std::filesystem::path& package_root,
                                             const std::optional<std::filesystem::path>& data_root,
                                             const AndroidTarget* android);

// The catalog path of an Android installation's runtime library.
inline constexpr std::string_view kAndroidRuntimeArtifact = "lib/arm64-v8a/libOstrelin.so";

// The runtime executable of the package where this build's release layout places it.
Result<std::filesystem::path> runtime_path(const std::filesystem::path& package_root);
// runtime_path(), or for an Android target the runtime library, which lies in the native
// library folder once installation_paths() has registered it. Whether it exists is not asked.
Result<std::filesystem::path> target_runtime(const std::filesystem::path& package_root, const AndroidTarget* android);

// The refusal of the work that only an Android build can do for an Android installation (the
// enhancement jobs, which need the Android application's own runtime).
kelvo_base::KelvoError android_build_needed();

}  // namespace kelvo_core::install
