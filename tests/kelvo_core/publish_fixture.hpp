#pragma once
// An installation about to be published: a package folder with this host's runtime, the
// Android runtime library, the precompiled title plugin and a native module image; an
// installation folder with its data root; and a title prepared there by the real preparation
// of a synthetic game image. Publications for the desktop and the Android target are built
// from it the way the activation stage builds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core_test_helpers.hpp"
#include "fixtures/exheader.hpp"
#include "fixtures/romfs_builder.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_core/install/publish_runtime.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/paths.hpp"
#include "stage_services.hpp"
#include "support/temp_dir.hpp"

namespace core_test {

class PublishTree {
 public:
  kelvo_test::TempDir tmp;
  std::filesystem::path root = resolved(tmp.path());
  std::filesystem::path package = root / "pkg";
  std::filesystem::path inst = root / "inst";  // the installation (activation) folder
  std::filesystem::path data = inst / "data";
  std::filesystem::path plugin = package / "titles" / "demo-eur" / "title-plugin.bin";
  std::filesystem::path native_module = package / "kelvo" / "native-module.bin";
  std::filesystem::path title;  // the prepared title folder
  std::string plugin_bytes = "whole-AOT title plugin of the synthetic title\n";
  kelvo_fixtures::ExheaderFields game;  // the program id is 0004000000F70C00
  StageServices services;

  PublishTree() {
    // The runtime names the digest of the file that answered, as the real run reports it.
    services.runtime_sha256 = std::string(64, '7');
    write(package / kelvo_base::os::path_from_utf8(kelvo_core::layout::host_release().runtime), "desktop runtime");
    write(android_runtime(), "android runtime");
    write(plugin, plugin_bytes);
    write(native_module, "native game module image");
    prepare_title();
  }

  std::filesystem::path android_runtime() const { return package / "lib" / "arm64-v8a" / "libOstrelin.so"; }
  std::filesystem::path state_file() const { return title / "kelvo-state.json"; }
  std::filesystem::path config(const std::string& name) const { return data / "config" / name; }
  std::string plugin_sha256() const { return kelvo_base::hashing::sha256_hex(plugin_bytes); }
  // Where a desktop publication puts the plugin.
  std::filesystem::path private_plugin() const {
    return inst / "private-plugins" / plugin_sha256() /
           kelvo_base::os::path_from_utf8(kelvo_core::layout::host_release().title_aot_library);
  }

  kelvo_core::publish::RuntimePublication desktop() const {
    kelvo_core::publish::RuntimePublication p;
    p.prepared_title = title;
    p.plugin = plugin;
    p.plugin_target = inst / kelvo_base::os::path_from_utf8(kelvo_core::layout::host_release().title_aot_library);
    p.launch_profile = inst / "Morrowgleam.launch.json";
    p.data_root = data;
    p.package_root = package;
    return p;
  }

  kelvo_core::publish::RuntimePublication android() const {
    kelvo_core::publish::RuntimePublication p = desktop();
    p.plugin_target = inst / "Ostrelin.android.title.json";
    p.launch_profile = inst / "Ostrelin.android.launch.json";
    p.android = kelvo_core::publish::AndroidPair{android_runtime(), p.plugin_target};
    return p;
  }

  kelvo_base::JsonObject state() const { return *kelvo_base::fsutil::load_json_object(state_file()); }

  // The files below the folder, "/"-separated and sorted.
  static std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
      std::string name = kelvo_base::os::path_to_utf8(it->path().lexically_relative(folder));
      std::replace(name.begin(), name.end(), '\\', '/');
      names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  void prepare_title() {
    const std::filesystem::path sources = data / "sources" / "input-1";
    const std::filesystem::path code_file = sources / "code.bin";
    const std::filesystem::path exheader_file = sources / "exheader.bin";
    const std::filesystem::path romfs_file = sources / "romfs.bin";
    kelvo_base::JsonObject contracts;
    auto put = [&](const char* kind, const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
      const std::string text(bytes.begin(), bytes.end());
      write(file, text);
      contracts.insert_or_assign(kind, kelvo_base::JsonObject{{"bytes", text.size()},
                                                              {"sha256", kelvo_base::hashing::sha256_hex(text)}});
    };
    put("code", code_file, kelvo_fixtures::code_for(game));
    put("exheader", exheader_file, kelvo_fixtures::build_exheader(game));
    put("romfs", romfs_file, kelvo_fixtures::build_romfs(kelvo_fixtures::sample_tree(0x3000, 9)));
    const kelvo_base::JsonObject recipe{{"id", "demo-eur"},
                                        {"inputs", std::move(contracts)},
                                        {"process", kelvo_base::JsonObject{{"entrypoint", game.text.address}}}};
    kelvo_prepare::hash_cache::HashCache cache(data / "titles" / ".hash-cache.json", false);
    const kelvo_prepare::content::InputPaths inputs{code_file, exheader_file, romfs_file};
    auto verified = kelvo_prepare::content::verify_sources(recipe, inputs, cache, {}, std::nullopt, kelvo_base::CancelToken());
    ASSERT_TRUE(verified) << verified.error().message;
    auto prepared = kelvo_prepare::content::prepare_content(recipe, *verified, data / "titles", std::nullopt, {},
                                                            kelvo_base::CancelToken());
    ASSERT_TRUE(prepared) << prepared.error().message;
    title = prepared->directory;
  }
};

}  // namespace core_test
