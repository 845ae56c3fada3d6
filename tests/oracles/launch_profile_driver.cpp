// Writes launch profiles, runtime receipts and Android title files for a set of installations
// laid out under a work folder, with a description of each, for launch_profile_oracle.py to
// rebuild independently.
//
//   launch_profile_driver <work folder>
//
// Prints the description list ("cases.json" in the work folder) path on success.
#include <cstdio>
#include <string>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/launch_profile.hpp"
#include "kelvo_prepare/paths.hpp"

namespace fs = std::filesystem;
namespace publish = kelvo_core::publish;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

std::string text(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Reduces the write result to a bool. The error details are dropped, and main can report only
// which scenario failed.
bool put(const fs::path& p, const std::string& bytes) {
  return kelvo_base::fsutil::atomic_write_bytes(p, bytes).has_value();
}

// main fills this by position, so the field order matters: two swapped bools would still compile.
// The name doubles as the scenario's folder under the work folder and must therefore be unique and
// valid as a folder name.
struct Scenario {
  std::string name;
  bool android = false;
  bool separate_package = false;
  bool managed = false;
  std::optional<std::uint64_t> title_id;
  bool all_assets = false;
  // Has no effect when android is set, because the Android profile path is chosen first.
  bool profile_beside_runtime = false;
};

// The asset members by receipt key, in field order.
std::vector<std::pair<std::string, std::optional<fs::path> publish::RuntimeAssets::*>> asset_members() {
  // Member pointers let run use one list both to write the asset files and to describe them. The
  // order counts, since an entry's position becomes part of its file's content. An asset missing
  // here gets no file and no place in the description.
  return {
      {"topscreen_textures", &publish::RuntimeAssets::topscreen_textures},
      {"topscreen_link_animations", &publish::RuntimeAssets::topscreen_link_animations},
      {"topscreen_ui_atlas_hd", &publish::RuntimeAssets::topscreen_ui_atlas_hd},
      {"ui_texture_pack", &publish::RuntimeAssets::ui_texture_pack},
      {"water_textures", &publish::RuntimeAssets::water_textures},
      {"scene_lights", &publish::RuntimeAssets::scene_lights},
      {"romfs_overlay", &publish::RuntimeAssets::romfs_overlay},
      {"title_romfs_layer", &publish::RuntimeAssets::title_romfs_layer},
      {"title_message_edits", &publish::RuntimeAssets::title_message_edits},
      {"pica_shader_pack", &publish::RuntimeAssets::pica_shader_pack},
      {"title_program_pack", &publish::RuntimeAssets::title_program_pack},
      {"renderer_cache", &publish::RuntimeAssets::renderer_cache},
  };
}

// Builds the plan, writes the asset files, then derives the arguments, profile, receipt and title
// file from that plan, and finally describes the inputs. The first failure returns nullopt and
// leaves the files written so far on disk.
std::optional<JsonObject> run(const fs::path& work, const Scenario& s) {
  const fs::path root = work / s.name;
  const fs::path inst = root / "inst";
  const fs::path data = inst / "data";
  const fs::path title = data / "titles" / "rev-eur" / "0123456789abcdef";
  const fs::path outside = root / "elsewhere";
  // Parentheses make 64 copies of the letter, the length of a SHA-256 in hex; braces would make a
  // two-character string. The two letters differ so that swapped hashes show up.
  const std::string plugin_sha(64, 'c');
  const std::string runtime_sha(64, 'd');

  publish::LaunchPlan plan;
  plan.android = s.android;
  plan.installation_folder = inst;
  plan.runtime_folder = s.separate_package ? root / "pkg" : inst;
  plan.prepared_title = title;
  plan.data_root = data;
  // Android takes precedence, then the choice between inst and data. "Beside" means inst itself,
  // which is the runtime folder only when separate_package is off.
  plan.launch_profile = s.android ? inst / "Ostrelin.android.launch.json"
                                  : (s.profile_beside_runtime ? inst : data) / "Morrowgleam.launch.json";
  // On the desktop the hash names a folder of its own, giving
  // private-plugins/cccc.../ostrelin_title_aot.dll.
  plan.plugin_destination = s.android ? root / "native" / "libostrelin_title_aot.so"
                                      : inst / "private-plugins" / plugin_sha / "ostrelin_title_aot.dll";
  plan.managed_data_paths = s.managed;
  plan.title_id = s.title_id;
  if (s.all_assets) {
    // Files in every kind of place: the prepared title, the data root, the package, outside.
    auto& a = plan.assets;
    a.topscreen_textures = data / "mods" / "topscreen" / "key" / "atlas_overrides.z3az";
    a.topscreen_link_animations = data / "mods" / "topscreen" / "key" / "zelda_link_ext.zar";
    a.topscreen_ui_atlas_hd = outside / "ui_atlas_hd.png";
    a.ui_texture_pack = data / "ui-packs" / "vanilla";
    a.water_textures = title / "water.bin";
    a.scene_lights = title / "lights" / "scene.bin";
    a.romfs_overlay = outside / "overlay" / "romfs.bin";
    a.title_romfs_layer = data / "prepared" / "mm3d-ui" / "g7" / "romfs";
    a.title_message_edits = data / "prepared" / "mm3d-ui" / "g7" / "message_edits.json";
    // These two paths follow runtime_folder, which must be set before this point. They lie under
    // pkg with a separate package and under inst otherwise.
    a.pica_shader_pack = plan.runtime_folder / "resources" / "shaders" / "pica.pack";
    a.title_program_pack = plan.runtime_folder / "resources" / "title.pack";
    a.renderer_cache = data / "cache" / "renderer";
    std::size_t n = 0;
    // Every listed member must have been assigned above, because the loop dereferences each
    // file-backed one without checking it.
    for (const auto& [key, member] : asset_members()) {
      const auto& p = a.*member;
      // The key and counter give each file different bytes, for example "scene_lights 6", so that
      // no two assets share a hash.
      const std::string bytes = key + " " + std::to_string(++n);
      // This asset is a folder, so the file goes inside it as source.json.
      if (key == "ui_texture_pack") {
        if (!put(*p / "source.json", bytes)) return std::nullopt;
      } else if (key == "title_romfs_layer") {
        if (!put(p->parent_path() / "romfs.receipt.json", bytes)) return std::nullopt;
      } else if (key != "renderer_cache") {
        if (!put(*p, bytes)) return std::nullopt;
      }
    }
  }

  // The arguments come first because the profile document is built from them.
  auto args = publish::launch_arguments(plan);
  if (!args) return std::nullopt;
  auto profile = publish::launch_profile_document(plan, *args);
  if (!profile) return std::nullopt;
  if (!kelvo_base::fsutil::atomic_write_json(plan.launch_profile, JsonValue(*profile))) return std::nullopt;
  const std::string target = s.android ? "aarch64-linux-android" : "x86_64-w64-windows-gnu";
  // The braces are filled by position with three strings, so their order must stay target, runtime
  // hash, plugin hash. Nothing here cancels the fresh token.
  auto receipt = publish::runtime_receipt(plan, {target, runtime_sha, plugin_sha}, kelvo_base::CancelToken());
  if (!receipt) return std::nullopt;
  const fs::path receipt_file = root / "receipt.json";
  if (!put(receipt_file, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(*receipt)))) return std::nullopt;
  // Written for desktop scenarios as well, using their own plugin destination.
  const fs::path title_file = root / "android-title.json";
  if (!kelvo_base::fsutil::atomic_write_json(title_file,
                                             JsonValue(publish::android_title_document(plan.plugin_destination,
                                                                                       plugin_sha))))
    return std::nullopt;

  JsonObject assets;
  for (const auto& [key, member] : asset_members()) {
    // Unset assets are left out of the object, whereas an unset title_id below is written as null.
    if (const auto& p = plan.assets.*member) assets.insert_or_assign(key, text(*p));
  }
  // Records the inputs given to the publish functions and where the results were written. The
  // title id is stored as a number, so 0x0004000000033500 appears as 1125899907052800.
  return JsonObject{{"name", s.name},
                    {"android", s.android},
                    {"installation_folder", text(inst)},
                    {"runtime_folder", text(plan.runtime_folder)},
                    {"prepared_title", text(title)},
                    {"data_root", text(data)},
                    {"launch_profile", text(plan.launch_profile)},
                    {"plugin_destination", text(plan.plugin_destination)},
                    {"managed_data_paths", s.managed},
                    {"title_id", s.title_id ? JsonValue(*s.title_id) : JsonValue()},
                    {"assets", std::move(assets)},
                    {"target", target},
                    {"runtime_sha256", runtime_sha},
                    {"plugin_sha256", plugin_sha},
                    {"receipt_file", text(receipt_file)},
                    {"android_title_file", text(title_file)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: launch_profile_driver <work folder>\n");
    return 2;
  }
  // Resolved once here, so that every path in the plans and descriptions starts from the same
  // root.
  auto work = kelvo_prepare::paths::resolve(kelvo_base::os::path_from_utf8(argv[1]));
  if (!work) return 2;
  // After the name the values are android, separate_package, managed, title_id, all_assets and
  // profile_beside_runtime. Together the rows cover each flag both on and off, and the title id
  // both set and unset.
  const Scenario scenarios[] = {
      {"desktop-bare", false, false, false, std::nullopt, false, false},
      {"desktop-portable", false, false, true, 0x0004000000033500ull, true, false},
      {"desktop-separate", false, true, true, 0x00040000000ABC00ull, true, false},
      {"desktop-profile-beside", false, false, true, std::nullopt, true, true},
      {"android", true, false, true, 0x0004000000F70C00ull, true, false},
      {"android-no-id", true, false, true, std::nullopt, false, false},
  };
  JsonArray cases;
  for (const auto& s : scenarios) {
    auto described = run(*work, s);
    // One failed scenario ends the run with exit code 1, before the list is written.
    if (!described) {
      std::fprintf(stderr, "scenario %s failed\n", s.name.c_str());
      return 1;
    }
    cases.emplace_back(std::move(*described));
  }
  // Written last, so a new list appears only once every scenario has succeeded. Its path is the
  // only thing printed to stdout.
  const fs::path list = *work / "cases.json";
  if (!kelvo_base::fsutil::atomic_write_json(list, JsonValue(std::move(cases)))) return 1;
  std::printf("%s\n", text(list).c_str());
  return 0;
}
