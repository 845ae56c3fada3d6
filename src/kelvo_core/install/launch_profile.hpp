#pragma once
// The documents a published title leaves for the native runtime and for later checks: the
// launch profile (the runtime's command line, with paths written relative to the runtime or
// profile folder where they can be), the runtime receipt stored in the title state, the
// Android title file, and the title id read from the prepared title's ExHeader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_prepare::content {
struct PreparedContent;
}

namespace kelvo_core::publish {

using kelvo_base::JsonObject;
using kelvo_base::Result;

// The prepared assets handed to a publication, each optional.
struct RuntimeAssets {
  std::optional<std::filesystem::path> topscreen_textures;
  std::optional<std::filesystem::path> topscreen_link_animations;
  std::optional<std::filesystem::path> topscreen_ui_atlas_hd;
  std::optional<std::filesystem::path> ui_texture_pack;  // a folder
  std::optional<std::filesystem::path> water_textures;
  std::optional<std::filesystem::path> scene_lights;
  std::optional<std::filesystem::path> romfs_overlay;
  std::optional<std::filesystem::path> title_romfs_layer;  // a folder
  std::optional<std::filesystem::path> title_message_edits;
  std::optional<std::filesystem::path> pica_shader_pack;
  std::optional<std::filesystem::path> title_program_pack;
  std::optional<std::filesystem::path> renderer_cache;  // a folder
};

// The launch flags whose next argument is a path, in their fixed order.
std::span<const std::string_view> path_flags();

// What the launch documents are built from. Every path is absolute and normalised
// (kelvo_prepare::paths::resolve), as the publication resolves them before use.
struct LaunchPlan {
  bool android = false;
  std::filesystem::path plugin_destination;   // where the title plugin lies once published
  std::filesystem::path prepared_title;       // the prepared title folder
  std::filesystem::path installation_folder;  // every stored reference is classified against it
  std::filesystem::path runtime_folder;       // the package root, else the installation folder
  std::filesystem::path data_root;
  std::filesystem::path launch_profile;  // the profile file
  RuntimeAssets assets;
  bool managed_data_paths = false;  // the runtime takes its log, crash and save-state folders
  std::optional<std::uint64_t> title_id;
};

// The runtime's arguments in their fixed order, every path as its absolute text. Fails for a
// path that is not valid Unicode.
Result<std::vector<std::string>> launch_arguments(const LaunchPlan& plan);

// The launch profile document {"format", "arguments", "path_scopes"} of the arguments: each
// path value after a path flag in its profile form ("${runtime_dir}/..." on a desktop target,
// "${profile_dir}/...", or absolute) and its flag's scope ("relative" inside both the
// installation and the profile folder, else "external").
Result<JsonObject> launch_profile_document(const LaunchPlan& plan, std::span<const std::string> arguments);

// The digests the receipt records that the plan cannot compute itself.
struct ReceiptDigests {
  std::string target;          // the release platform's target triple
  std::string runtime_sha256;  // of the installed runtime, as the product query reported it
  std::string plugin_sha256;   // of the published title plugin
};

// The runtime receipt of a publication whose launch profile file is already written: the
// profile and every present asset are hashed now. "renderer_cache" records its path only.
Result<JsonObject> runtime_receipt(const LaunchPlan& plan, const ReceiptDigests& digests,
                                   const kelvo_base::CancelToken& cancel);

// The Android title file {"format", "plugin_library", "plugin_sha256"}.
JsonObject android_title_document(const std::filesystem::path& plugin_destination, std::string_view plugin_sha256);

// The program id at byte 0x200 of an ExHeader file (little-endian); none when it cannot be read.
std::optional<std::uint64_t> exheader_title_id(const std::filesystem::path& exheader);
// The program id of a prepared title, through its content index's ExHeader input; never fails.
std::optional<std::uint64_t> prepared_title_id(const kelvo_prepare::content::PreparedContent& content);
// 16 uppercase hex digits, zero-padded.
std::string title_id_text(std::uint64_t program_id);
// Whether the product information's "capabilities"."managed_data_paths" is exactly true.
bool takes_managed_data_paths(const JsonObject& product);

}  // namespace kelvo_core::publish
