#include "kelvo_core/install/activation_run.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/precompiled.hpp"
#include "kelvo_core/install/publish_runtime.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::install {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;

namespace {

constexpr std::array<std::string_view, 1> kActivationCodeKind = {"code"};

// On Android the title code is a library the package ships: it is recorded as the title's
// module in the title state, in place of a packaged container, and described as the package.
Result<JsonObject> record_library_module(const ActivationRunInputs& inputs) {
  const kelvo_base::CancelToken& cancel = *inputs.cancel;
  kelvo_prepare::content::PreparedContent content =
      KELVO_TRY(kelvo_prepare::content::load_prepared_content(inputs.prepared->directory, kActivationCodeKind, cancel));
  const kelvo_base::hashing::Identity library = KELVO_TRY(kelvo_base::hashing::sha256_file(inputs.title_plugin, cancel));
  const std::string digest = kelvo_base::hashing::hex(library.digest);

  JsonObject record;
  record.insert_or_assign("status", "ready");
  record.insert_or_assign("container", JsonValue());
  record.insert_or_assign("library", kelvo_base::os::path_to_utf8(inputs.title_plugin.filename()));
  record.insert_or_assign("bytes", library.size);
  record.insert_or_assign("sha256", digest);
  record.insert_or_assign("source_identity_sha256", content.input("code")->sha256);
  record.insert_or_assign("translator_identity_sha256", inputs.translator_identity);
  record.insert_or_assign("title_aot_image_sha256", digest);
  record.insert_or_assign("target_triple", inputs.target_triple);
  content.state.insert_or_assign("module", std::move(record));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(content.directory / "kelvo-state.json",
                                                   kelvo_base::legacy_json::pretty_file_bytes(JsonValue(content.state))));

  JsonObject package;
  package.insert_or_assign("status", "library");
  package.insert_or_assign("directory", KELVO_TRY(kelvo_prepare::paths::path_string(content.directory)));
  package.insert_or_assign("module", KELVO_TRY(kelvo_prepare::paths::path_string(inputs.title_plugin)));
  package.insert_or_assign("module_sha256", digest);
  return package;
}

// Packages the title's module. A damaged entry stored under the module's key (another size or
// content, a link, a FIFO, a folder) is nothing the user made: it is removed as itself (a link
// as the link, a FIFO without being opened, a folder without entering the links inside it) and
// the module packaged again, once.
Result<kelvo_prepare::module::PackageResult> package_module(const ActivationRunInputs& inputs) {
  const auto package = [&inputs] {
    return kelvo_prepare::module::package_private_module(inputs.prepared->directory, *inputs.native_module,
                                                         inputs.title_plugin, inputs.target_triple,
                                                         inputs.translator_identity, std::nullopt, *inputs.cancel);
  };
  auto packaged = package();
  if (packaged || !kelvo_prepare::module::is_damaged_cache_entry(packaged.error())) return packaged;
  const fs::path entry = packaged.error().paths.front();
  if (auto removed = kelvo_base::os::remove_tree(entry); !removed)
    return kelvo_base::fail(kelvo_base::fsutil::file_error("Cannot remove", entry, removed.error()));
  return package();
}

}  // namespace

Result<ActivationRunResult> run_activation(const ActivationRunInputs& inputs) {
  const PrecompiledInstallRequest& request = *inputs.request;
  const kelvo_base::CancelToken& cancel = *inputs.cancel;
  const fs::path& title = inputs.prepared->directory;

  ActivationRunResult result;
  if (inputs.native_module) {
    const kelvo_prepare::module::PackageResult packaged = KELVO_TRY(package_module(inputs));
    result.package = KELVO_TRY(packaged.as_json());
  } else {
    result.package = KELVO_TRY(record_library_module(inputs));
  }

  publish::RuntimePublication publication;
  publication.prepared_title = title;
  publication.plugin = inputs.title_plugin;
  publication.plugin_target = request.plugin_target;
  publication.launch_profile = request.launch_profile_target;
  publication.data_root = inputs.data_root;
  publication.assets = inputs.assets;
  publication.package_root = inputs.package_root;
  publication.android = request.android;
  publication.hud_layout = request.hud_layout;
  result.runtime = KELVO_TRY(publish::publish_private_runtime(publication, *inputs.services, cancel));

  result.active_title = KELVO_TRY(kelvo_prepare::module::activate_prepared_title(title, request.active_title_target, cancel));
  return result;
}

}  // namespace kelvo_core::install
