/*
 * Turns what a caller was given (a game source, a package root, an optional data folder, a target)
 * into resolved folders and into the three extracted title inputs. The desktop paths come from the
 * package's host layout, worked out from the process environment and the current host; the Android
 * ones come from the target's own folders. An Android caller goes through installation_paths()
 * before target_runtime(), because the first registers the library folder that the second relies
 * on. Extraction yields digests as raw bytes, while the catalog's inputs hold them as hex text, so
 * a pair of converters carries the inputs across and back.
 */
#include "kelvo_core/install/sources.hpp"

#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/inputs.hpp"
#include "kelvo_core/install/preflight.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_rom/extract.hpp"
#include "kelvo_rom/stage.hpp"

namespace kelvo_core::install {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

// The "~" is expanded only for the test; the path is stored as written, because extract() expands
// it again. With the error code overload, a path that is missing or cannot be examined counts as
// no folder and becomes a ROM, so its failure shows only when the source is read.
InstallSource InstallSource::from_path(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(kelvo_prepare::paths::expanduser(p), ec)) return directory(p);
  return rom(p);
}

// A given folder wins outright and the host layout is not consulted, so a package whose layout
// cannot be worked out still gets its data root when one is named.
Result<fs::path> data_root(const std::optional<fs::path>& given, const fs::path& package_root) {
  if (given) return kelvo_prepare::paths::resolve(kelvo_prepare::paths::expanduser(*given));
  // The layout's roots are already absolute and normalised.
  auto found = KELVO_TRY(layout::for_package(package_root, kelvo_base::os::EnvLookup::process(), layout::current_host()));
  return found.data();
}

KelvoError android_build_needed() {
  return KelvoError::make(ErrorKind::IncompatibleTarget, "Android installations need an Android build");
}

namespace {

// Nothing is cached: the environment is read again on each call.
Result<layout::HostLayout> host_layout_of(const fs::path& package_root) {
  return layout::for_package(package_root, kelvo_base::os::EnvLookup::process(), layout::current_host());
}

}  // namespace

Result<InstallationPaths> installation_paths(const fs::path& package_root, const std::optional<fs::path>& data,
                                             const AndroidTarget* android) {
  InstallationPaths out;
  // Resolved before anything else, because the default data root below is derived from it.
  out.package_root = KELVO_TRY(kelvo_prepare::paths::resolve(kelvo_prepare::paths::expanduser(package_root)));
  if (!android) {
    out.data_root = KELVO_TRY(data_root(data, out.package_root));
    // Starts from the same choice as data_root above, so both describe one place. The default
    // needs the layout a second time because data_root() hands back only the finished path.
    out.data_root_name =
        data ? KELVO_TRY(kelvo_prepare::paths::resolve_keeping_name(kelvo_prepare::paths::expanduser(*data)))
             : KELVO_TRY(kelvo_prepare::paths::resolve_keeping_name(KELVO_TRY(host_layout_of(out.package_root)).data()));
    return out;
  }
  // The catalog finds the package's Android libraries in the application's own library
  // folder from now on; the folder is set once for the process.
  KELVO_TRY(kelvo_catalog::precompiled::set_native_library_directory(android->native_library_dir));
  // The profile's own data folder is taken as it stands: only a path the user typed has a "~".
  const fs::path given = data ? kelvo_prepare::paths::expanduser(*data) : android->data_root();
  // Both paths start from the same folder and differ only in how the last name is treated.
  out.data_root = KELVO_TRY(kelvo_prepare::paths::resolve(given));
  out.data_root_name = KELVO_TRY(kelvo_prepare::paths::resolve_keeping_name(given));
  return out;
}

kelvo_base::Status check_package_root(const fs::path& package_root, PackageUse use) {
  namespace os = kelvo_base::os;
  const fs::path expanded = kelvo_prepare::paths::expanduser(package_root);
  const fs::path root = expanded.empty() ? fs::path(".") : expanded;
  // Taken from the substituted root, so a message about an empty path shows ".".
  const std::string text = os::path_to_utf8(root);
  auto status = os::status_follow(root);
  if (!status) {
    // A missing folder is the user's input error and carries a reason that callers can test for.
    // Other status failures, such as a denied permission, stay I/O errors with their cause
    // attached.
    if (status.error().klass == os::IoClass::NotFound)
      return kelvo_base::fail(KelvoError::invalid("The package folder does not exist: " + text)
                                  .with_reason(kelvo_base::ErrorReason::NotFound));
    return kelvo_base::fail(KelvoError::io("Cannot read the package folder " + text, std::move(status).error()));
  }
  if (status->type != os::FileType::Directory)
    return kelvo_base::fail(KelvoError::invalid("The package folder is not a folder: " + text));
  // Readers stop here, so a package on a read-only medium can still be inspected.
  if (use == PackageUse::Read) return {};
  // The comparison with the layout's absolute activation root below needs a resolved path; a
  // relative one such as "." would not match it.
  const fs::path package = KELVO_TRY(kelvo_prepare::paths::resolve(root));
  // A layout that cannot be resolved is the work's own failure to report, as it always was.
  const auto host = host_layout_of(package);
  if (!host) return {};
  // An activation root outside the package (an AppImage's, a Flatpak's) is made where it lies;
  // one inside it is the package folder the user gave, and must already take files.
  if (!kelvo_prepare::paths::is_relative_to(host->activation_root, package)) return {};
  return preflight::check_writable(host->activation_root, "installation folder");
}

Result<fs::path> runtime_path(const fs::path& package_root) {
  return kelvo_prepare::paths::resolve(layout::installed_runtime_path(package_root, layout::host_release()));
}

Result<fs::path> target_runtime(const fs::path& package_root, const AndroidTarget* android) {
  if (android) return kelvo_catalog::precompiled::artifact_path(package_root, kAndroidRuntimeArtifact);
  return runtime_path(package_root);
}

// Passes null for a desktop target, which selects the desktop branch. The pointer refers into the
// caller's target and is used only during this call.
Result<InstallationPaths> installation_paths(const fs::path& package_root, const std::optional<fs::path>& data,
                                             const InstallTarget& target) {
  return installation_paths(package_root, data, target.android_target());
}

Result<fs::path> target_runtime(const fs::path& package_root, const InstallTarget& target) {
  return target_runtime(package_root, target.android_target());
}

namespace {

kelvo_catalog::inputs::InputFile input_file_of(const kelvo_rom::ExtractedFile& file) {
  return kelvo_catalog::inputs::InputFile{file.path, file.bytes, kelvo_base::hashing::hex(file.sha256)};
}

// Gives 0 to 15, or -1 for a character that is no hex digit: "7" gives 7, "a" and "A" both give
// 10.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<kelvo_rom::ExtractedFile> extracted_file_of(kelvo_catalog::inputs::InputFile file) {
  kelvo_rom::ExtractedFile out;
  const std::string& text = file.sha256;
  // The length is settled first, which keeps both reads at 2 * i and 2 * i + 1 inside the text.
  // The loop then stops at the first bad digit.
  bool valid = text.size() == out.sha256.size() * 2;
  for (std::size_t i = 0; valid && i < out.sha256.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    // The first digit of a pair is the high half: "a7" becomes 10 * 16 + 7 = 167.
    if (high < 0 || low < 0) valid = false;
    else out.sha256[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (!valid) return kelvo_base::fail(KelvoError::internal("invalid SHA-256 digest: " + text));
  out.path = std::move(file.path);
  out.bytes = file.bytes;
  return out;
}

}  // namespace

Result<fs::path> default_runtime_plugin_path(const fs::path& package_root) {
  const auto found = KELVO_TRY(host_layout_of(package_root));
  return found.activation_root / kelvo_base::os::path_from_utf8(layout::host_release().title_aot_library);
}

// For example, "bin/Title.exe" gives "Title.launch.json", while "Title.EXE" keeps its ending and
// gives "Title.EXE.launch.json". A backslash is not treated as a separator.
std::string launch_profile_file_name(std::string_view playable_title) {
  const std::size_t slash = playable_title.rfind('/');
  std::string_view stem = slash == std::string_view::npos ? playable_title : playable_title.substr(slash + 1);
  if (stem.ends_with(".exe")) stem.remove_suffix(4);
  return std::string(stem) + ".launch.json";
}

Result<fs::path> default_runtime_launch_profile_path(const fs::path& package_root) {
  const auto found = KELVO_TRY(host_layout_of(package_root));
  const fs::path name = kelvo_base::os::path_from_utf8(launch_profile_file_name(layout::host_release().playable_title));
  const fs::path beside = found.activation_root / name;
  // A profile shipped beside the runtime (the portable layout) is used in place.
  if (auto status = kelvo_base::os::status_follow(beside); status && status->type == kelvo_base::os::FileType::Regular)
    return beside;
  // Also reached when the status cannot be read or the name belongs to something other than a
  // regular file. The returned path need not exist yet.
  return found.data() / name;
}

// Only the folder route uses romfs_form; both ROM routes ignore it.
Result<kelvo_rom::ExtractedTitleInputs> extract(InstallSource source, const fs::path& destination,
                                                const kelvo_base::CancelToken& cancel,
                                                kelvo_rom::stage::RomfsForm romfs_form) {
  auto& kind = source.kind();
  if (auto* rom = std::get_if<InstallSource::Rom>(&kind))
    return kelvo_rom::extract::extract_decrypted_rom(kelvo_prepare::paths::expanduser(rom->path), destination, true,
                                                     cancel);
  if (auto* folder = std::get_if<InstallSource::Directory>(&kind))
    return kelvo_rom::stage::stage_directory(kelvo_prepare::paths::expanduser(folder->path), destination, cancel, {},
                                             romfs_form);
  // The two alternatives before this have been ruled out, so the get cannot throw. A new
  // alternative in Kind needs its own branch above, or it would throw here.
  auto& file = std::get<InstallSource::OpenRom>(kind).file;
  auto size = file.size();
  // The outcome is held rather than returned at once, so that the close below runs on success and
  // failure alike. If the size cannot be read, no extraction is started.
  Result<kelvo_rom::ExtractedTitleInputs> out =
      size ? kelvo_rom::extract::extract_decrypted_rom_from(file, *size, destination, cancel)
           : kelvo_base::fail(KelvoError::io("Cannot inspect the selected ROM", std::move(size).error()));
  file.close();
  return out;
}

// The partition index and container kind are not carried over; a caller that wants to convert back
// has to keep them for extracted_inputs().
kelvo_catalog::inputs::TitleInputs title_inputs(const kelvo_rom::ExtractedTitleInputs& inputs) {
  kelvo_catalog::inputs::TitleInputs out;
  out.code = input_file_of(inputs.code);
  out.exheader = input_file_of(inputs.exheader);
  out.romfs = input_file_of(inputs.romfs);
  out.program_id = inputs.program_id;
  return out;
}

// Sizes and digests are taken as stated: no file is opened or hashed again. The first malformed
// digest ends the conversion with its error.
Result<kelvo_rom::ExtractedTitleInputs> extracted_inputs(kelvo_catalog::inputs::TitleInputs inputs,
                                                         std::uint32_t partition_index,
                                                         kelvo_rom::ContainerKind container) {
  kelvo_rom::ExtractedTitleInputs out;
  out.code = KELVO_TRY(extracted_file_of(std::move(inputs.code)));
  out.exheader = KELVO_TRY(extracted_file_of(std::move(inputs.exheader)));
  out.romfs = KELVO_TRY(extracted_file_of(std::move(inputs.romfs)));
  out.program_id = inputs.program_id;
  out.partition_index = partition_index;
  out.container = container;
  return out;
}

}  // namespace kelvo_core::install
