#pragma once
// Publication of the private runtime: what makes a prepared title startable by the native
// runtime. It checks the prepared title and its plugin, queries the installed runtime, writes
// the data folders and configuration files, checks every prepared asset, puts the title plugin
// in place (or writes the Android title file), has the runtime load it, and writes the launch
// profile and the runtime receipt. It runs inside the activation transaction, which puts the
// six activation targets back when it fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/launch_profile.hpp"
#include "kelvo_core/install/publish.hpp"

namespace kelvo_native::services {
class NativeServices;  // kelvo_native/services.hpp
}  // namespace kelvo_native::services

namespace kelvo_core::publish {

// An Android target: the runtime library to query and the Android title file to write.
struct AndroidPair {
  std::filesystem::path runtime_library;
  std::filesystem::path title_file;
};

// The borrowed input of one publication.
struct RuntimePublication {
  std::filesystem::path prepared_title;
  std::filesystem::path plugin;         // the precompiled title's plugin library in the package
  std::filesystem::path plugin_target;  // its folder is the installation folder
  std::filesystem::path launch_profile;
  std::filesystem::path data_root;
  RuntimeAssets assets;
  std::optional<std::filesystem::path> package_root;  // none: the installation folder
  std::optional<AndroidPair> android;
  HudLayout hud_layout = HudLayout::Keep;
};

// The runtime object {"status", "plugin", "plugin_sha256", "launch_profile", "topscreen_config"}.
kelvo_base::Result<kelvo_base::JsonObject> publish_private_runtime(const RuntimePublication& publication,
                                                                   const kelvo_native::services::NativeServices& services,
                                                                   const kelvo_base::CancelToken& cancel);

// Creates the folder and every missing ancestor; "Cannot create <folder>: <cause>".
kelvo_base::Status create_dir(const std::filesystem::path& folder);

// The file's SHA-256 as 64 lowercase hex digits, read with the token checked between chunks.
kelvo_base::Result<std::string> sha256_hex(const std::filesystem::path& file, const kelvo_base::CancelToken& cancel);

// A file that is not itself a symbolic link or junction. When the link information cannot be
// read, a path that leads to a file counts as one.
bool is_regular_file(const std::filesystem::path& path);

// An optional asset: none stays none, a file gives its path, anything else fails with
// `message` (PreparationFailed).
kelvo_base::Result<std::optional<std::filesystem::path>> existing_file(const std::optional<std::filesystem::path>& path,
                                                                       std::string_view message);

// The error of a prepared asset that is not there (PreparationFailed).
kelvo_base::KelvoError missing(std::string message);

// Copies the plugin to `destination` through a ".installing" sibling, checked against the
// expected digest before it replaces the destination; nothing is copied when the destination
// already has that digest.
kelvo_base::Status publish_plugin(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  std::string_view expected_sha256, const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_core::publish
