/*
 * Builds a whole installation on disk in a constructor and offers the steps that write parts of it
 * again. The order follows what each step needs: the package comes first, the activation root is
 * worked out from it, the executable and plugin copies and the title folder follow, and publish()
 * comes last because its receipt holds digests of those copies. publish() leaves the receipt in
 * memory, and write_state() puts it into the title state file together with the module member.
 * When a test changes a copied file, the receipt keeps the old digests until publish() runs again.
 */
#pragma once
// A ready desktop installation as an activation leaves it, for the inspection and the status
// command: a fixture package for this host, the title plugin published in the activation root,
// a prepared title with its kept inputs and title state, the data root's settings, and the
// launch profile and runtime receipt written by the publication's own writers. Tests change a
// part and write it again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/catalog_fixture.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_catalog/platform_select.hpp"
#include "kelvo_core/install/launch_profile.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/inspect.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/state.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/temp_dir.hpp"

namespace core_test {

class DesktopInstallation {
 public:
  // Declared before package, because the initializer of package places its files inside this
  // folder.
  kelvo_test::TempDir dir;
  kelvo_fixtures::FixturePackage package;
  std::filesystem::path data;
  std::filesystem::path activation;
  std::filesystem::path title;  // the prepared title folder
  // Sixty-four hex digits have the length of a SHA-256 but are computed from no file. The
  // constructor repeats the value in the active title record, so a test that changes it here and
  // calls write_state() makes the two disagree.
  kelvo_base::JsonObject module = kelvo_base::JsonObject{{"status", "ready"}, {"sha256", std::string(64, 'd')}};
  // Empty until publish() succeeds. While it is empty, write_state() leaves the "runtime" member
  // out, so a test can clear it to get a title state without a receipt.
  kelvo_base::JsonObject receipt;

  DesktopInstallation()
      : package(kelvo_fixtures::make_fixture_package(
            dir / "pkg", {kelvo_fixtures::exact_recipe("demo-eur", kelvo_fixtures::make_synthetic_title(7))},
            {.target = std::string(kelvo_catalog::platform::host_row().target)})) {
    namespace fs = std::filesystem;
    activation = kelvo_core::layout::for_package(package.root, kelvo_base::os::EnvLookup::process(),
                                                 kelvo_core::layout::current_host())
                     ->activation_root;
    data = resolve(dir / "data");
    // The active title record below names this same folder relative to the data root, and its last
    // part is the content_key of the title state and the content index, so these have to change
    // together.
    title = data / "titles" / "demo-eur" / "k1";
    // The playable executable in the package root is the runtime's copy, as releases ship it.
    fs::copy_file(runtime(), playable(), fs::copy_options::overwrite_existing);
    fs::create_directories(plugin().parent_path());
    fs::copy_file(package_plugin(), plugin(), fs::copy_options::overwrite_existing);
    write(data / "config" / "Ostrelin.json", "{}");
    write(data / "config" / "topscreen_ui.json", "{}");
    fs::create_directories(data / "savedata");
    write_title_folder();
    write(data / "active-title.json",
          kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(kelvo_base::JsonObject{
                                             {"format", "ostrelin_active_title_v1"},
                                             {"directory", "titles/demo-eur/k1"},
                                             {"recipe", "demo-eur"},
                                             {"module_sha256", *module.find("sha256")}}),
                                         {}));
    publish();
  }

  std::filesystem::path runtime() const {
    return kelvo_catalog::platform::installed_runtime_path(package.root, kelvo_catalog::platform::host_row());
  }
  std::filesystem::path playable() const {
    return package.root / std::filesystem::path(std::string(kelvo_catalog::platform::host_row().game_executable));
  }
  std::filesystem::path package_plugin() const { return package.root / "titles" / "demo-eur" / "title-plugin.bin"; }
  std::filesystem::path plugin() const {
    return activation / std::filesystem::path(std::string(kelvo_catalog::platform::host_row().title_aot_library));
  }
  std::filesystem::path launch_profile() const { return activation / "Ostrelin.launch.json"; }

  // Writes the launch profile and the receipt as a publication of this title would, and the
  // title state that holds the receipt.
  void publish() {
    // This is a separate void method because ASSERT_TRUE returns from the function it stands in,
    // which a constructor does not allow. If a writer fails, the constructor still finishes, with
    // the receipt empty and no title state written.
    kelvo_core::publish::LaunchPlan plan;
    plan.plugin_destination = plugin();
    plan.prepared_title = title;
    plan.installation_folder = activation;
    plan.runtime_folder = package.root;
    plan.data_root = data;
    plan.launch_profile = launch_profile();
    const auto args = kelvo_core::publish::launch_arguments(plan);
    ASSERT_TRUE(args) << args.error().message;
    const auto document = kelvo_core::publish::launch_profile_document(plan, *args);
    ASSERT_TRUE(document) << document.error().message;
    write(launch_profile(), kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(*document), {}));
    // The digests are taken from the files as they are now, so both copies must already be in
    // place.
    const kelvo_core::publish::ReceiptDigests digests{std::string(kelvo_catalog::platform::host_row().target),
                                                      digest(playable()), digest(plugin())};
    auto made = kelvo_core::publish::runtime_receipt(plan, digests, kelvo_base::CancelToken());
    ASSERT_TRUE(made) << made.error().message;
    receipt = std::move(*made);
    write_state();
  }

  void write_state() const {
    kelvo_base::JsonObject state{{"format", "ostrelin_kelvo_state_v1"},
                                 {"recipe", "demo-eur"},
                                 {"content_key", "k1"},
                                 {"content", kelvo_base::JsonObject{{"status", "ready"}}},
                                 {"process", kelvo_base::JsonObject{{"status", "ready"}}},
                                 {"module", module}};
    if (!receipt.empty()) state.insert_or_assign("runtime", receipt);
    write(title / "kelvo-state.json", kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(state), {}));
  }

  kelvo_core::repair::RepairRequest request(bool verify_sources = false) const {
    kelvo_core::repair::RepairRequest r;
    r.package_root = package.root;
    r.data_root = data;
    // verify_sources acts only by giving hud_layout a value. Otherwise the request carries just
    // the two roots, and the inspection has to find the activation root and the title from them.
    if (verify_sources) r.hud_layout = kelvo_core::publish::HudLayout::Standard;
    return r;
  }

  kelvo_base::JsonObject document(bool verify_sources = false) const {
    // The object is copied into the return value before the temporary document that as_object()
    // points into is destroyed.
    return *kelvo_core::state::inspect(request(verify_sources))
                .to_value(kelvo_core::state::standard_explainer())
                .as_object();
  }

  static std::string digest(const std::filesystem::path& p) { return *kelvo_core::state::file_sha256(p); }
  static std::filesystem::path resolve(const std::filesystem::path& p) { return *kelvo_prepare::paths::resolve(p); }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    kelvo_test::write_file(p, text);
  }

 private:
  // The prepared title's content index, process manifest and the three inputs kept from the ROM.
  void write_title_folder() const {
    // The file, and the size and digest in the content index, all come from this one string, so
    // they agree.
    const std::string manifest = R"({"format": "dir3o_native_process_manifest_v1"})";
    write(title / "process-manifest.json", manifest);
    kelvo_base::JsonObject inputs;
    for (const char* kind : {"code", "exheader", "romfs"}) {
      // Each kind gets its own text, so inputs mixed up with each other would not match the index:
      // "code kept from the ROM" has 22 bytes, the exheader text 26 and the romfs text 23.
      const std::string bytes = std::string(kind) + " kept from the ROM";
      write(title / (std::string(kind) + ".bin"), bytes);
      inputs.append_new(kind, kelvo_base::JsonValue(kelvo_base::JsonObject{
                                  {"path", std::string(kind) + ".bin"},
                                  {"bytes", bytes.size()},
                                  {"sha256", kelvo_base::hashing::sha256_hex(bytes)}}));
    }
    write(title / "content.tap",
          kelvo_base::legacy_json::dumps(
              kelvo_base::JsonValue(kelvo_base::JsonObject{
                  {"format", "ostrelin_content_index_v1"},
                  {"private_local_artifact", true},
                  {"redistributable", false},
                  {"recipe", "demo-eur"},
                  {"content_key", "k1"},
                  {"process_manifest", kelvo_base::JsonObject{{"path", "process-manifest.json"},
                                                              {"bytes", manifest.size()},
                                                              {"sha256", kelvo_base::hashing::sha256_hex(manifest)}}},
                  {"inputs", std::move(inputs)}}),
              {}));
  }
};

}  // namespace core_test
