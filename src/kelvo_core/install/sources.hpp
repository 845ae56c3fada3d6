#pragma once
// What an install or a recognition is asked to read and where an installation's folders
// lie: the install source, the Android target, the data root and the runtime of a package.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_rom/stage.hpp"
#include "kelvo_rom/types.hpp"

namespace kelvo_catalog::inputs {
struct TitleInputs;
}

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
    // The game data an earlier install kept from the user's ROM, which a repair installs
    // from: inputs kept after an adaptation are installed as they stand.
    bool kept = false;
  };
  struct OpenRom {
    kelvo_base::os::File file;
  };
  using Kind = std::variant<Rom, Directory, OpenRom>;

  InstallSource(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: implicit on purpose
  static InstallSource rom(std::filesystem::path p) { return InstallSource(Rom{std::move(p)}); }
  static InstallSource directory(std::filesystem::path p) { return InstallSource(Directory{std::move(p)}); }
  static InstallSource kept_data(std::filesystem::path p) { return InstallSource(Directory{std::move(p), true}); }

  // An existing folder (after "~" expansion) is extracted data; anything else a ROM file.
  static InstallSource from_path(const std::filesystem::path& p);

  Kind& kind() { return kind_; }
  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

// Where a title is installed: the package's own release layout (desktop), or an Android
// application's folders.
struct InstallTarget {
  std::optional<AndroidTarget> android;

  static InstallTarget desktop() { return {}; }
  const AndroidTarget* android_target() const { return android ? &*android : nullptr; }
};

// One install order.
struct InstallRequest {
  InstallSource source;
  std::filesystem::path package_root;
  std::optional<std::filesystem::path> data_root;  // none: the installation's default
  InstallTarget target;
  std::optional<std::string> game_language;  // the language code the user asked for
};

// Extracts (a ROM file, an open ROM) or stages (an extracted-data folder) the source's three
// inputs into the new destination folder. The source is consumed: an open ROM's handle is
// closed whatever the outcome. The extractors' errors pass through unchanged. `romfs_form`
// is what a folder's "romfs.bin" must be.
Result<kelvo_rom::ExtractedTitleInputs> extract(InstallSource source, const std::filesystem::path& destination,
                                                const kelvo_base::CancelToken& cancel,
                                                kelvo_rom::stage::RomfsForm romfs_form = kelvo_rom::stage::RomfsForm::Ivfc);

// The extracted inputs as title inputs (digests as lowercase hex).
kelvo_catalog::inputs::TitleInputs title_inputs(const kelvo_rom::ExtractedTitleInputs& inputs);
// The reverse, after an input adaptation; a digest that is not 64 hex digits (either case)
// fails with Internal "invalid SHA-256 digest: " and the text.
Result<kelvo_rom::ExtractedTitleInputs> extracted_inputs(kelvo_catalog::inputs::TitleInputs inputs,
                                                         std::uint32_t partition_index,
                                                         kelvo_rom::ContainerKind container);

// The data folder of an installation: the given path with "~" expanded and resolved, or the
// data folder of the package's host layout.
Result<std::filesystem::path> data_root(const std::optional<std::filesystem::path>& given,
                                        const std::filesystem::path& package_root);

// What a job or subcommand does with its package: only reads it, or also writes where the
// package holds its own installation (locks, data folder, published files).
enum class PackageUse { Read, Write };
// The package root a job or subcommand was given, checked before anything is written for it
// (its log, its locks, its data folder), so that a mistyped root is refused instead of made:
// with "~" expanded (an empty path is the current folder) it must be an existing folder,
// else InvalidInput "The package folder does not exist: <path>" or "The package folder is not
// a folder: <path>". For Write, an activation root inside the package (a portable layout) must
// take a new file, as the install's writability check words it for the "installation
// folder". Nothing is left behind.
kelvo_base::Status check_package_root(const std::filesystem::path& package_root, PackageUse use);

struct InstallationPaths {
  std::filesystem::path package_root;
  std::filesystem::path data_root;
  // The data root's own name: its folder resolved, its last name kept, so that what stands at
  // the name itself (a link to a drive that is away, a file) can be told before it is followed.
  std::filesystem::path data_root_name;
};
// The package root expanded and resolved, and the data root. For a desktop installation the
// data root is data_root() of the given one; for an Android target the target's native library
// folder is first registered with the catalog (once per process: another folder later fails),
// and the data root is the given one, expanded and resolved, or the profile's "data" folder.
Result<InstallationPaths> installation_paths(const std::filesystem::path& package_root,
                                             const std::optional<std::filesystem::path>& data_root,
                                             const AndroidTarget* android);
Result<InstallationPaths> installation_paths(const std::filesystem::path& package_root,
                                             const std::optional<std::filesystem::path>& data_root,
                                             const InstallTarget& target);

// The catalog path of an Android installation's runtime library.
inline constexpr std::string_view kAndroidRuntimeArtifact = "lib/arm64-v8a/libOstrelin.so";

// The runtime executable of the package where this build's release layout places it.
Result<std::filesystem::path> runtime_path(const std::filesystem::path& package_root);
// runtime_path(), or for an Android target the runtime library, which lies in the native
// library folder once installation_paths() has registered it. Whether it exists is not asked.
Result<std::filesystem::path> target_runtime(const std::filesystem::path& package_root, const AndroidTarget* android);
Result<std::filesystem::path> target_runtime(const std::filesystem::path& package_root, const InstallTarget& target);

// Where the title plugin is published by default: the activation root of the package's host
// layout joined with the release row's title library name. Nothing is looked up on disk.
Result<std::filesystem::path> default_runtime_plugin_path(const std::filesystem::path& package_root);
// Where the launch profile is published by default: "<playable title>.launch.json" in the
// activation root when such a file lies there (a profile shipped beside the runtime), else the
// same name in the activation root's "data" folder.
Result<std::filesystem::path> default_runtime_launch_profile_path(const std::filesystem::path& package_root);
// The launch profile's file name for a playable-title path: its last "/"-separated part, less
// a final ".exe" (compared exactly), followed by ".launch.json".
std::string launch_profile_file_name(std::string_view playable_title);

// The refusal of the work that only an Android build can do for an Android installation (the
// enhancement jobs, which need the Android application's own runtime).
kelvo_base::KelvoError android_build_needed();

}  // namespace kelvo_core::install
