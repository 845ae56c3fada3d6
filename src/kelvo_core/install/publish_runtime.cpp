#include "kelvo_core/install/publish_runtime.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/utf8.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_native/product.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::publish {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace paths = kelvo_prepare::paths;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;
using kelvo_base::Status;
using kelvo_base::fail;

namespace {

// A path in a message: its UTF-8 text (a POSIX name that is not UTF-8 comes out lossy).
std::string pubrt_display(const fs::path& p) { return os::path_to_utf8(p); }

// UTF-8 with U+FFFD for every sequence that is not.
std::string pubrt_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();)
    kelvo_base::utf8::append(out, kelvo_base::legacy_json::next_code_point(text, pos));
  return out;
}

// The path with "~" expanded, absolute and normalised.
Result<fs::path> pubrt_resolve_user(const fs::path& p) { return paths::resolve(paths::expanduser(p)); }

// How an asset is checked before it is routed to the runtime.
enum class AssetCheck { File, UiPack, Layer, None };

struct PublishedAsset {
  std::optional<fs::path> RuntimeAssets::* member;
  AssetCheck check;
  std::string_view missing_message;  // empty where the check gives its own error
};

// The assets checked before the interface layer pair, in the order they are checked.
constexpr std::array<PublishedAsset, 8> kAssetsBeforeLayer = {{
    {&RuntimeAssets::topscreen_textures, AssetCheck::File, "TopScreen texture pack is missing before activation"},
    {&RuntimeAssets::topscreen_link_animations, AssetCheck::File,
     "RoreruReruvi 3.0 Link animations are missing before activation"},
    {&RuntimeAssets::topscreen_ui_atlas_hd, AssetCheck::File, "HD UI atlas is missing before activation"},
    {&RuntimeAssets::ui_texture_pack, AssetCheck::UiPack, "HD UI texture pack is missing before activation"},
    {&RuntimeAssets::water_textures, AssetCheck::File, "Water texture catalog is missing before activation"},
    {&RuntimeAssets::scene_lights, AssetCheck::File, "Scene light catalog is missing before activation"},
    {&RuntimeAssets::title_program_pack, AssetCheck::File, "Title program pack is missing before activation"},
    {&RuntimeAssets::romfs_overlay, AssetCheck::File, "RomFS mod overlay is missing before activation"},
}};

// The assets checked once the layer and its messages are known to come together.
constexpr std::array<PublishedAsset, 4> kAssetsFromLayer = {{
    {&RuntimeAssets::title_message_edits, AssetCheck::File, "Prepared title messages are missing"},
    {&RuntimeAssets::title_romfs_layer, AssetCheck::Layer, ""},
    {&RuntimeAssets::pica_shader_pack, AssetCheck::File, "Prepared PICA shader pack is missing before activation"},
    {&RuntimeAssets::renderer_cache, AssetCheck::None, ""},
}};

bool pubrt_is_file(const fs::path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Regular;
}

bool pubrt_is_folder(const fs::path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Directory;
}

// Resolves one present asset and checks it; the resolved path goes to the runtime.
Result<fs::path> pubrt_checked_asset(const PublishedAsset& row, const fs::path& given, const CancelToken& cancel) {
  const fs::path p = KELVO_TRY(paths::resolve(given));
  switch (row.check) {
    case AssetCheck::File:
      KELVO_TRY(existing_file(p, row.missing_message));
      break;
    case AssetCheck::UiPack:
      // The folder alone proves nothing: the pack is usable only with its receipt and its
      // "common" textures.
      if (!pubrt_is_file(p / "source.json") || !pubrt_is_folder(p / "common"))
        return fail(missing(std::string(row.missing_message)));
      break;
    case AssetCheck::Layer:
      KELVO_TRY(kelvo_assets::mm3d_ui::verify_layer(p, cancel));
      break;
    case AssetCheck::None:
      break;
  }
  return p;
}

// The runtime must exist before its product query, and the plugin before the check that the
// runtime loads it; the preflight error file of a failed run goes to the data root's logs.
Result<kelvo_native::product::ProductQuery> pubrt_query(const kelvo_native::services::NativeServices& services,
                                                        const fs::path& runtime, const std::optional<fs::path>& plugin,
                                                        const fs::path& data_root) {
  return kelvo_native::product::query_product_at(services, runtime, plugin, log::preflight_error_path(data_root));
}

// Removes the temporary copy of a plugin on every way out of the copy.
class PluginTemporary {
 public:
  explicit PluginTemporary(fs::path path) : path_(std::move(path)) {}
  ~PluginTemporary() { (void)kelvo_base::fsutil::remove(path_, false); }
  PluginTemporary(const PluginTemporary&) = delete;
  PluginTemporary& operator=(const PluginTemporary&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies every byte of `source` into a new file at `temporary`, flushed to the disk.
Status pubrt_copy_file(const fs::path& source, const fs::path& temporary, const CancelToken& cancel) {
  const std::string context = "Cannot copy " + pubrt_display(source);
  auto input = os::File::open_read(source);
  if (!input) return fail(KelvoError::io(context, std::move(input).error()));
  // A temporary left by an earlier run of a process with the same id is stale.
  (void)kelvo_base::fsutil::remove(temporary, false);
  auto output = os::File::create_new(temporary);
  if (!output) return fail(KelvoError::io(context, std::move(output).error()));
  std::vector<char> buffer(kelvo_base::hashing::kChunkSize);
  for (;;) {
    KELVO_TRY(cancel.check());
    auto got = input->read(buffer.data(), buffer.size());
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return fail(KelvoError::io(context, std::move(got).error()));
    }
    if (*got == 0) break;
    if (auto written = output->write_all(buffer.data(), *got); !written)
      return fail(KelvoError::io(context, std::move(written).error()));
  }
  if (auto flushed = output->flush(); !flushed) return fail(KelvoError::io(context, std::move(flushed).error()));
  return {};
}

}  // namespace

Status create_dir(const fs::path& folder) {
  if (auto made = os::create_directories(folder); !made)
    return fail(KelvoError::io("Cannot create " + pubrt_display(folder), std::move(made).error()));
  return {};
}

Result<std::string> sha256_hex(const fs::path& file, const CancelToken& cancel) {
  const auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(file, cancel));
  return kelvo_base::hashing::hex(identity.digest);
}

bool is_regular_file(const fs::path& path) {
  if (!pubrt_is_file(path)) return false;
  auto self = os::attributes_nofollow(path);
  return !self || !self->is_link;
}

Result<std::optional<fs::path>> existing_file(const std::optional<fs::path>& path, std::string_view message) {
  if (!path) return std::optional<fs::path>();
  if (!pubrt_is_file(*path)) return fail(missing(std::string(message)));
  return path;
}

KelvoError missing(std::string message) { return KelvoError::make(ErrorKind::PreparationFailed, std::move(message)); }

Status publish_plugin(const fs::path& source, const fs::path& destination, std::string_view expected_sha256,
                      const CancelToken& cancel) {
  // Only the file itself counts as the copy: a link there, even to the right bytes elsewhere, is
  // replaced.
  if (publish::is_regular_file(destination) && KELVO_TRY(sha256_hex(destination, cancel)) == expected_sha256) return {};

  const std::string name = pubrt_lossy(os::path_to_utf8(destination.filename()));
  const PluginTemporary temporary(destination.parent_path() /
                                  os::path_from_utf8("." + name + "." + std::to_string(os::current_pid()) + ".installing"));
  KELVO_TRY(pubrt_copy_file(source, temporary.path(), cancel));
  if (KELVO_TRY(sha256_hex(temporary.path(), cancel)) != expected_sha256)
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, "private whole-AOT plugin copy verification failed"));
  // A folder at the copy's name, which no rename replaces, is removed as itself first.
  if (auto cleared = kelvo_base::fsutil::remove_folder_in_the_way(destination); !cleared)
    return fail(kelvo_base::fsutil::file_error("Cannot remove", destination, cleared.error()));
  if (auto replaced = kelvo_base::fsutil::replace_file(temporary.path(), destination); !replaced)
    return fail(kelvo_base::fsutil::file_error("Cannot replace", destination, replaced.error()));
  return {};
}

Result<JsonObject> publish_private_runtime(const RuntimePublication& publication,
                                           const kelvo_native::services::NativeServices& services,
                                           const CancelToken& cancel) {
  const bool android = publication.android.has_value();

  // The prepared title and what the runtime is started with.
  const kelvo_prepare::content::PreparedContent prepared =
      KELVO_TRY(kelvo_prepare::content::load_prepared_content(publication.prepared_title, {}, cancel));
  // The link test looks at the name itself: once resolved, a link would be gone.
  if (!publish::is_regular_file(prepared.directory / "process-manifest.json"))
    return fail(KelvoError::invalid("prepared title process manifest is unavailable"));

  const fs::path plugin_given = paths::expanduser(publication.plugin);
  const fs::path plugin = KELVO_TRY(paths::resolve(plugin_given));
  if (!publish::is_regular_file(plugin_given)) {
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity,
                                 "private whole-AOT plugin is invalid: " + KELVO_TRY(paths::path_string(plugin))));
  }
  const std::string plugin_sha256 = KELVO_TRY(sha256_hex(plugin, cancel));

  const fs::path plugin_target = KELVO_TRY(pubrt_resolve_user(publication.plugin_target));
  const fs::path installation = plugin_target.parent_path();
  const fs::path runtime_folder =
      publication.package_root ? KELVO_TRY(pubrt_resolve_user(*publication.package_root)) : installation;

  const layout::ReleasePlatform platform =
      KELVO_TRY(layout::for_target(android ? std::string_view("aarch64-linux-android") : layout::host_release().target));
  // Where the runtime loads the plugin from the package itself, it is never copied.
  const bool in_place = platform.target == "aarch64-apple-darwin";
  const bool copies_plugin = !android && !in_place;
  const fs::path destination =
      copies_plugin ? installation / "private-plugins" / os::path_from_utf8(plugin_sha256) /
                          os::path_from_utf8(platform.title_aot_library)
                    : plugin;

  // Replaced at its own name: a link planted there is replaced, never followed elsewhere.
  const fs::path launch_profile =
      KELVO_TRY(paths::resolve_keeping_name(paths::expanduser(publication.launch_profile)));
  const fs::path data_root = KELVO_TRY(pubrt_resolve_user(publication.data_root));

  const fs::path runtime = android ? KELVO_TRY(paths::resolve(publication.android->runtime_library))
                                   : KELVO_TRY(layout::place_installed_runtime(runtime_folder, platform));
  const kelvo_native::product::ProductQuery product = KELVO_TRY(pubrt_query(services, runtime, std::nullopt, data_root));

  if (copies_plugin) KELVO_TRY(create_dir(destination.parent_path()));
  KELVO_TRY(create_dir(launch_profile.parent_path()));
  KELVO_TRY(create_dir(data_root));
  const fs::path config = data_root / "config";
  KELVO_TRY(create_dir(config));

  // Both configuration files are read before either is written, so that a damaged one is
  // never left half updated.
  const fs::path topscreen = config / "topscreen_ui.json";
  const fs::path settings = config / (android ? "Ostrelin.android.json" : "Ostrelin.json");
  for (const fs::path& file : {topscreen, settings}) {
    if (os::status_follow(file)) KELVO_TRY(kelvo_base::fsutil::load_json_object(file));
  }
  KELVO_TRY(publish_topscreen_config(topscreen, android, publication.hud_layout));
  KELVO_TRY(kelvo_native::product::ensure_runtime_config(settings, product.product));
  KELVO_TRY(create_dir(data_root / "savedata"));

  LaunchPlan plan;
  plan.android = android;
  plan.plugin_destination = destination;
  plan.prepared_title = prepared.directory;
  plan.installation_folder = installation;
  plan.runtime_folder = runtime_folder;
  plan.data_root = data_root;
  plan.launch_profile = launch_profile;
  const RuntimeAssets& given = publication.assets;
  for (const auto& row : kAssetsBeforeLayer) {
    if (const auto& p = given.*row.member) plan.assets.*row.member = KELVO_TRY(pubrt_checked_asset(row, *p, cancel));
  }
  if (given.title_romfs_layer.has_value() != given.title_message_edits.has_value())
    return fail(missing("Prepared MM layer and guarded messages must be published together"));
  for (const auto& row : kAssetsFromLayer) {
    if (const auto& p = given.*row.member) plan.assets.*row.member = KELVO_TRY(pubrt_checked_asset(row, *p, cancel));
  }
  plan.managed_data_paths = takes_managed_data_paths(product.product);
  if (plan.managed_data_paths) plan.title_id = prepared_title_id(prepared);

  // The copy is in place at its own name before the launch profile names it: what stood there (a
  // link to a device or to a file elsewhere) is replaced, and the profile, which writes the
  // plugin's path as it resolves, names the copy rather than where that link led.
  if (copies_plugin) KELVO_TRY(publish_plugin(plugin, destination, plugin_sha256, cancel));
  const std::vector<std::string> arguments = KELVO_TRY(launch_arguments(plan));
  const JsonObject profile = KELVO_TRY(launch_profile_document(plan, arguments));

  if (android) {
    const fs::path title_file = KELVO_TRY(paths::resolve_keeping_name(publication.android->title_file));
    KELVO_TRY(kelvo_base::fsutil::atomic_write_json(title_file, android_title_document(destination, plugin_sha256)));
  }
  // Only a runtime that reports the title loaded gets a launch profile.
  KELVO_TRY(pubrt_query(services, runtime, destination, data_root));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(launch_profile, profile));

  const ReceiptDigests digests{std::string(platform.target), product.runtime_sha256, plugin_sha256};
  JsonObject state = prepared.state;
  state.insert_or_assign("runtime", KELVO_TRY(runtime_receipt(plan, digests, cancel)));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(prepared.directory / "kelvo-state.json", state));

  JsonObject result;
  result.insert_or_assign("status", "ready");
  result.insert_or_assign("plugin", KELVO_TRY(paths::path_string(destination)));
  result.insert_or_assign("plugin_sha256", plugin_sha256);
  result.insert_or_assign("launch_profile", KELVO_TRY(paths::path_string(launch_profile)));
  result.insert_or_assign("topscreen_config", KELVO_TRY(paths::path_string(topscreen)));
  return result;
}

}  // namespace kelvo_core::publish
