/*
 * Turns a launch plan into the runtime's command line and into the records kept about it. The
 * plan's folders and assets first become a flat argument list with absolute paths; that list is
 * then rewritten into a launch profile whose path values carry a scope word. The receipt comes
 * last, because it hashes the launch profile as it lies on disk, together with the assets. Flags,
 * receipt keys and data folders come from shared tables, which must stay in step with each other.
 * Smaller helpers read the title id from the prepared content and build the Android title
 * document.
 */
#include "kelvo_core/install/launch_profile.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/utf8.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::publish {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::JsonArray;
using kelvo_base::JsonValue;

namespace {

// The flags whose next argument is a path. Each flag that launch_arguments emits with a path has
// to be listed here: a missing one would put its absolute path into the profile unconverted and
// without an entry in "path_scopes".
constexpr std::array<std::string_view, 24> kPathFlags = {
    "--title-plugin",
    "--a32-process-manifest",
    "--resource-root",
    "--config",
    "--topscreen-config",
    "--save-data",
    "--output",
    "--topscreen-texture-overrides",
    "--topscreen-link-animations",
    "--topscreen-ui-atlas-hd",
    "--ui-texture-pack",
    "--water-texture-catalog",
    "--scene-light-catalog",
    "--title-program-pack",
    "--romfs-overlay",
    "--title-romfs-layer",
    "--title-message-edits",
    "--pica-aot-shader-pack",
    "--renderer-cache-directory",
    "--log-directory",
    "--crash-directory",
    "--savestate-directory",
    "--texture-load-directory",
    "--texture-dump-directory",
};

// Compares whole words, so a flag joined to its value by an equals sign would not match; flag and
// value have to be separate arguments.
bool is_path_flag(std::string_view argument) {
  return std::find(kPathFlags.begin(), kPathFlags.end(), argument) != kPathFlags.end();
}

// Ties an optional asset path, named by a pointer to member, to its flag. An asset without a path
// adds neither flag nor value to the command line.
struct LaunchAssetRow {
  std::optional<fs::path> RuntimeAssets::* member;
  std::string_view flag;
};

// The asset arguments in the order the runtime's command line takes them.
constexpr std::array<LaunchAssetRow, 12> kArgumentAssets = {{
    {&RuntimeAssets::topscreen_textures, "--topscreen-texture-overrides"},
    {&RuntimeAssets::topscreen_link_animations, "--topscreen-link-animations"},
    {&RuntimeAssets::topscreen_ui_atlas_hd, "--topscreen-ui-atlas-hd"},
    {&RuntimeAssets::ui_texture_pack, "--ui-texture-pack"},
    {&RuntimeAssets::water_textures, "--water-texture-catalog"},
    {&RuntimeAssets::scene_lights, "--scene-light-catalog"},
    {&RuntimeAssets::title_program_pack, "--title-program-pack"},
    {&RuntimeAssets::romfs_overlay, "--romfs-overlay"},
    {&RuntimeAssets::title_message_edits, "--title-message-edits"},
    {&RuntimeAssets::title_romfs_layer, "--title-romfs-layer"},
    {&RuntimeAssets::pica_shader_pack, "--pica-aot-shader-pack"},
    {&RuntimeAssets::renderer_cache, "--renderer-cache-directory"},
}};

// Selects what is hashed for an asset: the file itself, the "source.json" inside a pack folder,
// the receipt beside a layer folder, or nothing at all.
enum class ReceiptForm { File, PackFolder, LayerFolder, PathOnly };

// The receipt's counterpart of LaunchAssetRow. The two tables name the same assets in different
// orders, so a new asset needs a row in both.
struct ReceiptAssetRow {
  std::optional<fs::path> RuntimeAssets::* member;
  std::string_view key;
  ReceiptForm form;
};

// The receipt members of the assets, in the order they are recorded.
constexpr std::array<ReceiptAssetRow, 12> kReceiptAssets = {{
    {&RuntimeAssets::topscreen_textures, "topscreen_textures", ReceiptForm::File},
    {&RuntimeAssets::topscreen_link_animations, "topscreen_link_animations", ReceiptForm::File},
    {&RuntimeAssets::topscreen_ui_atlas_hd, "topscreen_ui_atlas_hd", ReceiptForm::File},
    {&RuntimeAssets::ui_texture_pack, "ui_texture_pack", ReceiptForm::PackFolder},
    {&RuntimeAssets::water_textures, "water_textures", ReceiptForm::File},
    {&RuntimeAssets::scene_lights, "scene_lights", ReceiptForm::File},
    {&RuntimeAssets::romfs_overlay, "romfs_overlay", ReceiptForm::File},
    {&RuntimeAssets::title_message_edits, "title_message_edits", ReceiptForm::File},
    {&RuntimeAssets::pica_shader_pack, "pica_shader_pack", ReceiptForm::File},
    {&RuntimeAssets::title_program_pack, "title_program_pack", ReceiptForm::File},
    {&RuntimeAssets::title_romfs_layer, "title_romfs_layer", ReceiptForm::LayerFolder},
    {&RuntimeAssets::renderer_cache, "renderer_cache", ReceiptForm::PathOnly},
}};

// One managed data folder: its receipt key, its flag and its folder.
struct DataRoute {
  // The member name under "data_routing" in the receipt; the command line uses the flag instead.
  std::string_view key;
  std::string_view flag;
  fs::path folder;
};

// Both the command line and the receipt take their folders from here, so they cannot disagree. The
// list is empty unless the plan has managed data paths, and the two texture folders appear only
// when a title id is known, since the id is their last path component.
std::vector<DataRoute> data_routes(const LaunchPlan& plan) {
  std::vector<DataRoute> routes;
  if (!plan.managed_data_paths) return routes;
  routes.push_back({"log_directory", "--log-directory", plan.data_root / "logs"});
  routes.push_back({"crash_directory", "--crash-directory", plan.data_root / "logs" / "crashes"});
  routes.push_back({"savestate_directory", "--savestate-directory", plan.data_root / "savestates"});
  if (plan.title_id) {
    const fs::path id = os::path_from_utf8(title_id_text(*plan.title_id));
    routes.push_back({"texture_load_directory", "--texture-load-directory", plan.data_root / "textures" / "load" / id});
    routes.push_back({"texture_dump_directory", "--texture-dump-directory", plan.data_root / "textures" / "dump" / id});
  }
  return routes;
}

// Resolves the path before turning it into text, and passes on the failure of either step.
Result<std::string> absolute_text(const fs::path& p) {
  return kelvo_prepare::paths::path_string(KELVO_TRY(kelvo_prepare::paths::resolve(p)));
}

std::string scope_word(bool external) { return external ? "external" : "relative"; }

// Hashes the file's content and gives the digest as hex text. A file that cannot be read, or a
// cancelled hash, ends the caller's document with an error.
Result<std::string> file_digest(const fs::path& p, const kelvo_base::CancelToken& cancel) {
  const auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(p, cancel));
  return kelvo_base::hashing::hex(identity.digest);
}

// The layer's receipt lies beside it: the folder's extension replaced by ".receipt.json".
fs::path layer_receipt_path(fs::path layer) {
  // Only the last extension is replaced: "hud.layer" becomes "hud.receipt.json", and a plain "hud"
  // becomes "hud.receipt.json" too. The path is taken by value, so the caller's copy keeps its
  // name.
  layer.replace_extension(".receipt.json");
  return layer;
}

// UTF-8 with U+FFFD for every sequence that is not (a POSIX name may hold any bytes).
std::string lossy_name_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop header has no step of its own: next_code_point moves pos forward past what it has
  // read.
  for (std::size_t pos = 0; pos < text.size();) kelvo_base::utf8::append(out, kelvo_base::legacy_json::next_code_point(text, pos));
  return out;
}

}  // namespace

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> path_flags() { return kPathFlags; }

// Builds the arguments in a fixed order, each flag directly followed by its value.
// launch_profile_document relies on that adjacency to find the paths. The first path that cannot
// be resolved ends the call with its error, and no partial list is returned.
Result<std::vector<std::string>> launch_arguments(const LaunchPlan& plan) {
  std::vector<std::string> args;
  auto add_path = [&](std::string_view flag, const fs::path& p) -> kelvo_base::Status {
    std::string text = KELVO_TRY(absolute_text(p));
    args.emplace_back(flag);
    args.push_back(std::move(text));
    return {};
  };
  auto add = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) args.emplace_back(w);
  };

  // On Android the command line names no plugin; android_title_document records the library's file
  // name instead.
  if (!plan.android) KELVO_TRY(add_path("--title-plugin", plan.plugin_destination));
  KELVO_TRY(add_path("--a32-process-manifest", plan.prepared_title / "process-manifest.json"));
  KELVO_TRY(add_path("--resource-root", plan.runtime_folder / "resources"));
  add({"--renderer", "nri", "--ui-profile", "topscreen"});
  const fs::path config = plan.data_root / "config";
  KELVO_TRY(add_path("--config", config / (plan.android ? "Ostrelin.android.json" : "Ostrelin.json")));
  KELVO_TRY(add_path("--topscreen-config", config / "topscreen_ui.json"));
  add({"--gameplay-timing", "native30_interpolated", "--presentation-rate", "60"});
  KELVO_TRY(add_path("--save-data", plan.data_root / "savedata"));
  KELVO_TRY(add_path("--output", plan.data_root / "runtime-state.json"));
  // The Android host admits input before it sizes its window; the desktop one last of all.
  if (plan.android) add({"--input-admission", "auto", "--width", "640", "--height", "360"});
  else add({"--width", "1280", "--height", "720"});
  // The member pointer is applied to plan.assets, so each row reads its own optional path.
  for (const auto& row : kArgumentAssets) {
    if (const auto& p = plan.assets.*row.member) KELVO_TRY(add_path(row.flag, *p));
  }
  for (const auto& route : data_routes(plan)) KELVO_TRY(add_path(route.flag, route.folder));
  // The id is sent only along with managed data paths, even if the plan knows it otherwise.
  if (plan.managed_data_paths && plan.title_id) {
    args.emplace_back("--title-id");
    args.push_back(title_id_text(*plan.title_id));
  }
  if (!plan.android) add({"--input-admission", "auto"});
  return args;
}

// Expects the list built by launch_arguments for the same plan. Path values are rewritten for the
// profile and everything else is copied unchanged. Scopes are keyed by flag, so a flag given twice
// would keep only the scope of its last value.
Result<JsonObject> launch_profile_document(const LaunchPlan& plan, std::span<const std::string> arguments) {
  const kelvo_prepare::paths::InstallationContext context(plan.installation_folder);
  const fs::path profile_folder = plan.launch_profile.parent_path();
  // An Android plan hands the path conversion no runtime folder.
  const std::optional<fs::path> runtime_dir =
      plan.android ? std::nullopt : std::optional<fs::path>(plan.runtime_folder);
  JsonArray converted;
  converted.reserve(arguments.size());
  JsonObject scopes;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The flag test reads the arguments as built, never a value already converted.
    if (i == 0 || !is_path_flag(arguments[i - 1])) {
      // The first argument has no predecessor and can never be a path value. For "--output",
      // "/d/state.json", "--width", the flag at 0 is copied, the path at 1 is converted because
      // "--output" precedes it, and "--width" at 2 is copied again.
      converted.emplace_back(arguments[i]);
      continue;
    }
    const fs::path value = os::path_from_utf8(arguments[i]);
    converted.emplace_back(KELVO_TRY(context.profile_argument(value, plan.launch_profile, runtime_dir)));
    // The scope is judged from the folder holding the profile, whereas the conversion above is
    // given the profile file itself.
    const bool external = KELVO_TRY(context.scope(value, profile_folder));
    scopes.insert_or_assign(arguments[i - 1], scope_word(external));
  }
  JsonObject profile;
  profile.insert_or_assign("format", "dir3o_native_game_launch_profile_v1");
  profile.insert_or_assign("arguments", std::move(converted));
  profile.insert_or_assign("path_scopes", std::move(scopes));
  return profile;
}

// The launch profile must already be written when this runs, because its digest is taken from
// disk. The runtime and plugin digests are supplied by the caller and not computed again.
Result<JsonObject> runtime_receipt(const LaunchPlan& plan, const ReceiptDigests& digests,
                                   const kelvo_base::CancelToken& cancel) {
  const kelvo_prepare::paths::InstallationContext context(plan.installation_folder);
  const fs::path& base = plan.prepared_title;
  // References and scopes in the receipt start from the prepared title folder, not from the
  // profile's folder, so the same target may read differently in the two documents.
  auto reference = [&](const fs::path& p) { return context.reference(p, base); };
  auto scope = [&](const fs::path& p) -> Result<std::string> { return scope_word(KELVO_TRY(context.scope(p, base))); };

  JsonObject receipt;
  receipt.insert_or_assign("status", "ready");
  receipt.insert_or_assign("backend", "generated_cpp_whole_aot_plugin_v2");
  receipt.insert_or_assign("target", digests.target);
  receipt.insert_or_assign("runtime_sha256", digests.runtime_sha256);
  receipt.insert_or_assign("plugin", KELVO_TRY(reference(plan.plugin_destination)));
  receipt.insert_or_assign("plugin_scope", KELVO_TRY(scope(plan.plugin_destination)));
  receipt.insert_or_assign("plugin_sha256", digests.plugin_sha256);
  receipt.insert_or_assign("launch_profile", KELVO_TRY(reference(plan.launch_profile)));
  receipt.insert_or_assign("launch_profile_scope", KELVO_TRY(scope(plan.launch_profile)));
  receipt.insert_or_assign("launch_profile_sha256", KELVO_TRY(file_digest(plan.launch_profile, cancel)));
  receipt.insert_or_assign("ui_profile", "topscreen");
  receipt.insert_or_assign("renderer", "nri");

  for (const auto& row : kReceiptAssets) {
    const auto& asset = plan.assets.*row.member;
    if (!asset) continue;
    // Resolved once, so that the recorded path and the digest below refer to the same location.
    const fs::path p = KELVO_TRY(kelvo_prepare::paths::resolve(*asset));
    JsonObject record;
    record.insert_or_assign("path", KELVO_TRY(reference(p)));
    switch (row.form) {
      case ReceiptForm::File:
        record.insert_or_assign("sha256", KELVO_TRY(file_digest(p, cancel)));
        break;
      case ReceiptForm::PackFolder:
        // A folder has no digest of its own; the file describing the pack stands for it, under
        // "receipt_sha256" rather than "sha256".
        record.insert_or_assign("receipt_sha256", KELVO_TRY(file_digest(p / "source.json", cancel)));
        break;
      case ReceiptForm::LayerFolder:
        record.insert_or_assign("receipt_sha256", KELVO_TRY(file_digest(layer_receipt_path(p), cancel)));
        break;
      case ReceiptForm::PathOnly:
        break;
    }
    receipt.insert_or_assign(std::string(row.key), std::move(record));
  }

  // Without managed data paths the receipt has no "data_routing" member at all, rather than an
  // empty one.
  if (plan.managed_data_paths) {
    JsonObject routing;
    for (const auto& route : data_routes(plan))
      routing.insert_or_assign(std::string(route.key), KELVO_TRY(reference(route.folder)));
    if (plan.title_id) routing.insert_or_assign("title_id", title_id_text(*plan.title_id));
    receipt.insert_or_assign("data_routing", std::move(routing));
  }
  return receipt;
}

// Records only the file name of the plugin, without its folder. The name goes through
// lossy_name_text so that the JSON text stays valid UTF-8.
JsonObject android_title_document(const fs::path& plugin_destination, std::string_view plugin_sha256) {
  JsonObject doc;
  doc.insert_or_assign("format", "ostrelin_android_title_v1");
  doc.insert_or_assign("plugin_library", lossy_name_text(os::path_to_utf8(plugin_destination.filename())));
  doc.insert_or_assign("plugin_sha256", std::string(plugin_sha256));
  return doc;
}

// Reads the eight bytes at offset 0x200. A file that cannot be opened, fails to read or ends too
// early gives no id instead of an error.
std::optional<std::uint64_t> exheader_title_id(const fs::path& exheader) {
  auto file = os::File::open_read_regular(exheader);
  if (!file) return std::nullopt;
  std::uint8_t bytes[8];
  auto got = os::read_exactly_at(*file, 0x200, bytes, sizeof bytes);
  if (!got || *got != sizeof bytes) return std::nullopt;
  std::uint64_t id = 0;
  // The bytes are little-endian, so the loop starts at the last one. For 01 02 followed by six
  // zeros, id stays 0 until byte 1 makes it 0x02, and byte 0 then makes it 0x0201.
  for (int i = 7; i >= 0; --i) id = (id << 8) | bytes[i];
  return id;
}

// Follows "inputs", "exheader" and "path" through the content index to the exheader file and reads
// the id there. A missing member, a value of the wrong kind or an unusable path gives no id.
std::optional<std::uint64_t> prepared_title_id(const kelvo_prepare::content::PreparedContent& content) {
  const JsonValue* at = nullptr;
  const JsonObject* object = &content.index;
  for (std::string_view key : {"inputs", "exheader", "path"}) {
    if (!object) return std::nullopt;
    at = object->find(key);
    if (!at) return std::nullopt;
    // After the last key this is null when the value is a string, as expected; the null check at
    // the top of the loop only guards the steps still to come.
    object = at->as_object();
  }
  const std::string* text = at->as_string();
  if (!text) return std::nullopt;
  // The stored reference is resolved against the content's own directory, not the working
  // directory.
  auto path = kelvo_prepare::paths::resolve_reference(os::path_from_utf8(*text), content.directory);
  if (!path) return std::nullopt;
  return exheader_title_id(*path);
}

// Always sixteen uppercase hex digits with leading zeros, so 0x201 gives "0000000000000201". The
// buffer's seventeenth character holds the terminating zero.
std::string title_id_text(std::uint64_t program_id) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(program_id));
  return buffer;
}

// Missing capabilities, a value that is not an object and a missing flag all count as no. The flag
// is compared with JSON true, so its mere presence is not enough.
bool takes_managed_data_paths(const JsonObject& product) {
  const JsonValue* capabilities = product.find("capabilities");
  const JsonObject* object = capabilities ? capabilities->as_object() : nullptr;
  const JsonValue* flag = object ? object->find("managed_data_paths") : nullptr;
  return flag && *flag == JsonValue(true);
}

}  // namespace kelvo_core::publish
