#include "kelvo_core/install/sources.hpp"

#include "kelvo_base/os/environment.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::install {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

InstallSource InstallSource::from_path(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(kelvo_prepare::paths::expanduser(p), ec)) return directory(p);
  return rom(p);
}

Result<fs::path> data_root(const std::optional<fs::path>& given, const fs::path& package_root) {
  if (given) return kelvo_prepare::paths::resolve(kelvo_prepare::paths::expanduser(*given));
  // The layout's roots are already absolute and normalised.
  auto found = KELVO_TRY(layout::for_package(package_root, kelvo_base::os::EnvLookup::process(), layout::current_host()));
  return found.data();
}

KelvoError android_build_needed() {
  return KelvoError::make(ErrorKind::IncompatibleTarget, "Android installations need an Android build");
}

Result<InstallationPaths> installation_paths(const fs::path& package_root, const std::optional<fs::path>& data,
                                             const AndroidTarget* android) {
  InstallationPaths out;
  out.package_root = KELVO_TRY(kelvo_prepare::paths::resolve(kelvo_prepare::paths::expanduser(package_root)));
  if (!android) {
    out.data_root = KELVO_TRY(data_root(data, out.package_root));
    return out;
  }
  // The catalog finds the package's Android libraries in the application's own library
  // folder from now on; the folder is set once for the process.
  KELVO_TRY(kelvo_catalog::precompiled::set_native_library_directory(android->native_library_dir));
  // The profile's own data folder is taken as it stands: only a path the user typed has a "~".
  out.data_root = KELVO_TRY(kelvo_prepare::paths::resolve(data ? kelvo_prepare::paths::expanduser(*data)
                                                               : android->data_root()));
  return out;
}

Result<fs::path> runtime_path(const fs::path& package_root) {
  return kelvo_prepare::paths::resolve(layout::installed_runtime_path(package_root, layout::host_release()));
}

Result<fs::path> target_runtime(const fs::path& package_root, const AndroidTarget* android) {
  if (android) return kelvo_catalog::precompiled::artifact_path(package_root, kAndroidRuntimeArtifact);
  return runtime_path(package_root);
}

}  // namespace kelvo_core::install
