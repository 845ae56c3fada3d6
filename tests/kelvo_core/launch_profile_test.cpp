/*
 * Checks the launch arguments, the launch profile document and the runtime receipt made for one
 * installation. A plan names the folders and optional assets. launch_arguments turns it into
 * absolute arguments, launch_profile_document rewrites the paths among them against placeholders,
 * and runtime_receipt records the published files with their hashes. The order matters for the
 * last step: the profile has to be on disk before the receipt is made, because its bytes are
 * hashed. Smaller tests cover the title id, the managed data paths capability and the Android
 * title document.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/launch_profile.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace publish = kelvo_core::publish;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

// Writes the file, creating its folders first.
void write_launch_profile_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, bytes);
}

// Two made-up values in the shape of a SHA-256. They are passed in ready made and come out again
// unchanged, so no runtime or plugin file has to exist for these tests.
constexpr const char* kPluginSha = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kRuntimeSha = "2222222222222222222222222222222222222222222222222222222222222222";

// Uses the program's own conversion from path to text, so that expected and produced paths have
// the same separators and encoding.
std::string text(const fs::path& p) { return *kelvo_prepare::paths::path_string(p); }
std::string sha_of(const std::string& bytes) { return kelvo_base::hashing::sha256_hex(bytes); }

// An installation laid out as a publication sees it: the installation folder "inst" with its
// data root, a prepared title inside the data root, and a package folder either the
// installation folder itself (portable) or a folder of its own.
struct Installation {
  // The order of these members matters: each path is built from the ones above it, and the
  // temporary folder has to exist before the first of them.
  kelvo_test::TempDir t;
  // Resolved once here, so the plan and the expected texts start from the same form of the folder.
  fs::path root = *kelvo_prepare::paths::resolve(t.path());
  fs::path inst = root / "inst";
  fs::path data = inst / "data";
  fs::path title = data / "titles" / "rev-eur" / "0123456789abcdef";
  fs::path outside = root / "elsewhere";

  // Gives a plan with no assets, and with managed data paths and the title id left as they are by
  // default. Each test sets only what it wants to see in the output.
  publish::LaunchPlan plan(bool android, bool separate_package) const {
    publish::LaunchPlan p;
    p.android = android;
    p.installation_folder = inst;
    // Decides what the runtime placeholder stands for: the installation folder itself in the
    // portable layout, or the "pkg" folder beside it.
    p.runtime_folder = separate_package ? root / "pkg" : inst;
    p.prepared_title = title;
    p.data_root = data;
    // The folder of this file is what "${profile_dir}" stands for. On the desktop that is the data
    // root, on Android the installation folder, so the same file gets a different relative path on
    // each.
    p.launch_profile = android ? inst / "Ostrelin.android.launch.json" : data / "Morrowgleam.launch.json";
    // On Android the plugin lies in a library folder outside the installation. On the desktop its
    // folder is named after its hash.
    p.plugin_destination = android ? root / "lib" / "libostrelin_title_aot.so"
                                   : inst / "private-plugins" / kPluginSha / "ostrelin_title_aot.dll";
    return p;
  }
};

// Expects an array holding nothing but strings, and unwraps each element on that basis.
std::vector<std::string> as_texts(const JsonValue& array) {
  std::vector<std::string> out;
  for (const auto& v : *array.as_array()) out.push_back(*v.as_string());
  return out;
}

}  // namespace

TEST(LaunchProfile, DesktopArgumentsInOrderWithProfileForms) {
  Installation i;
  auto plan = i.plan(false, false);
  plan.assets.topscreen_textures = i.data / "mods" / "topscreen" / "k" / "atlas_overrides.z3az";
  // The one asset placed outside the installation folder. It shows that such a path stays absolute
  // in the profile and gets the scope "external".
  plan.assets.water_textures = i.outside / "water.bin";
  plan.assets.title_program_pack = i.inst / "resources" / "title.pack";
  plan.assets.title_romfs_layer = i.data / "prepared" / "mm3d-ui" / "g1" / "romfs";
  plan.assets.title_message_edits = i.data / "prepared" / "mm3d-ui" / "g1" / "message_edits.json";
  plan.assets.renderer_cache = i.data / "cache" / "renderer";
  // Adds the log, crash and savestate folders to the arguments. Together with a title id it also
  // adds the two texture folders and "--title-id".
  plan.managed_data_paths = true;
  plan.title_id = 0x0004000000033500ull;

  auto args = publish::launch_arguments(plan);
  ASSERT_TRUE(args) << args.error().message;
  // The exact order counts, and it is not the order in which the plan was filled: the message
  // edits come before the RomFS layer here although they were set after it. Options and values
  // alternate, so a missing value would shift all that follows.
  const std::vector<std::string> built = {
      "--title-plugin", text(plan.plugin_destination),
      "--a32-process-manifest", text(i.title / "process-manifest.json"),
      "--resource-root", text(i.inst / "resources"),
      "--renderer", "nri", "--ui-profile", "topscreen",
      "--config", text(i.data / "config" / "Ostrelin.json"),
      "--topscreen-config", text(i.data / "config" / "topscreen_ui.json"),
      "--gameplay-timing", "native30_interpolated", "--presentation-rate", "60",
      "--save-data", text(i.data / "savedata"),
      "--output", text(i.data / "runtime-state.json"),
      "--width", "1280", "--height", "720",
      "--topscreen-texture-overrides", text(*plan.assets.topscreen_textures),
      "--water-texture-catalog", text(*plan.assets.water_textures),
      "--title-program-pack", text(*plan.assets.title_program_pack),
      "--title-message-edits", text(*plan.assets.title_message_edits),
      "--title-romfs-layer", text(*plan.assets.title_romfs_layer),
      "--renderer-cache-directory", text(*plan.assets.renderer_cache),
      "--log-directory", text(i.data / "logs"),
      "--crash-directory", text(i.data / "logs" / "crashes"),
      "--savestate-directory", text(i.data / "savestates"),
      "--texture-load-directory", text(i.data / "textures" / "load" / "0004000000033500"),
      "--texture-dump-directory", text(i.data / "textures" / "dump" / "0004000000033500"),
      "--title-id", "0004000000033500",
      "--input-admission", "auto",
  };
  EXPECT_EQ(*args, built);

  // Takes the finished arguments and changes only the path values, so the options keep their order
  // and number.
  auto profile = publish::launch_profile_document(plan, *args);
  ASSERT_TRUE(profile) << profile.error().message;
  const std::string sha = kPluginSha;
  // The portable layout: the package is the installation folder, so everything inside it is
  // written against the runtime folder; only what lies outside stays absolute.
  const std::vector<std::string> converted = {
      "--title-plugin", "${runtime_dir}/private-plugins/" + sha + "/ostrelin_title_aot.dll",
      "--a32-process-manifest", "${runtime_dir}/data/titles/rev-eur/0123456789abcdef/process-manifest.json",
      "--resource-root", "${runtime_dir}/resources",
      "--renderer", "nri", "--ui-profile", "topscreen",
      "--config", "${runtime_dir}/data/config/Ostrelin.json",
      "--topscreen-config", "${runtime_dir}/data/config/topscreen_ui.json",
      "--gameplay-timing", "native30_interpolated", "--presentation-rate", "60",
      "--save-data", "${runtime_dir}/data/savedata",
      "--output", "${runtime_dir}/data/runtime-state.json",
      "--width", "1280", "--height", "720",
      "--topscreen-texture-overrides", "${runtime_dir}/data/mods/topscreen/k/atlas_overrides.z3az",
      "--water-texture-catalog", text(i.outside / "water.bin"),
      "--title-program-pack", "${runtime_dir}/resources/title.pack",
      "--title-message-edits", "${runtime_dir}/data/prepared/mm3d-ui/g1/message_edits.json",
      "--title-romfs-layer", "${runtime_dir}/data/prepared/mm3d-ui/g1/romfs",
      "--renderer-cache-directory", "${runtime_dir}/data/cache/renderer",
      "--log-directory", "${runtime_dir}/data/logs",
      "--crash-directory", "${runtime_dir}/data/logs/crashes",
      "--savestate-directory", "${runtime_dir}/data/savestates",
      "--texture-load-directory", "${runtime_dir}/data/textures/load/0004000000033500",
      "--texture-dump-directory", "${runtime_dir}/data/textures/dump/0004000000033500",
      "--title-id", "0004000000033500",
      "--input-admission", "auto",
  };
  // The title id and the numbers pass through untouched; only values that are paths get a
  // placeholder.
  EXPECT_EQ(as_texts(*profile->find("arguments")), converted);
  EXPECT_EQ(*profile->find("format"), JsonValue("dir3o_native_game_launch_profile_v1"));
  // A value is relative when it lies in the installation folder (as the profile folder does),
  // whatever form it took; only what lies outside is external.
  const JsonObject scopes{
      {"--title-plugin", "relative"},
      {"--a32-process-manifest", "relative"},
      {"--resource-root", "relative"},
      {"--config", "relative"},
      {"--topscreen-config", "relative"},
      {"--save-data", "relative"},
      {"--output", "relative"},
      {"--topscreen-texture-overrides", "relative"},
      {"--water-texture-catalog", "external"},
      {"--title-program-pack", "relative"},
      {"--title-message-edits", "relative"},
      {"--title-romfs-layer", "relative"},
      {"--renderer-cache-directory", "relative"},
      {"--log-directory", "relative"},
      {"--crash-directory", "relative"},
      {"--savestate-directory", "relative"},
      {"--texture-load-directory", "relative"},
      {"--texture-dump-directory", "relative"},
  };
  // The whole object is compared, so an entry for an option without a path, such as "--width" or
  // "--title-id", would fail the test.
  EXPECT_EQ(*profile->find("path_scopes"), JsonValue(scopes));
}

TEST(LaunchProfile, SeparatePackageWritesProfileRelativeValues) {
  Installation i;
  // The package is now a folder of its own, so the runtime placeholder means "pkg" and the
  // installation's files have to be written against the profile folder.
  auto plan = i.plan(false, true);
  auto args = publish::launch_arguments(plan);
  ASSERT_TRUE(args);
  auto profile = publish::launch_profile_document(plan, *args);
  ASSERT_TRUE(profile) << profile.error().message;
  const auto converted = as_texts(*profile->find("arguments"));
  // Files under the data root are plain paths below the profile folder. The plugin lies in
  // "inst/private-plugins" while the profile lies in "inst/data", so one ".." climbs to "inst"
  // first. The resource root follows the package and so keeps the runtime placeholder.
  const std::vector<std::string> expected = {
      // Inside the installation folder but beside the profile folder: relative with "..".
      "--title-plugin", "${profile_dir}/../private-plugins/" + std::string(kPluginSha) + "/ostrelin_title_aot.dll",
      "--a32-process-manifest", "${profile_dir}/titles/rev-eur/0123456789abcdef/process-manifest.json",
      "--resource-root", "${runtime_dir}/resources",
      "--renderer", "nri", "--ui-profile", "topscreen",
      "--config", "${profile_dir}/config/Ostrelin.json",
      "--topscreen-config", "${profile_dir}/config/topscreen_ui.json",
      "--gameplay-timing", "native30_interpolated", "--presentation-rate", "60",
      "--save-data", "${profile_dir}/savedata",
      "--output", "${profile_dir}/runtime-state.json",
      "--width", "1280", "--height", "720",
      "--input-admission", "auto",
  };
  EXPECT_EQ(converted, expected);
  // The package lies outside the installation folder: its values are external.
  EXPECT_EQ(*profile->find("path_scopes")->as_object()->find("--resource-root"), JsonValue("external"));
  // Scope and placeholder are separate matters: the plugin path needs "..", yet it stays inside
  // the installation folder and so counts as relative.
  EXPECT_EQ(*profile->find("path_scopes")->as_object()->find("--title-plugin"), JsonValue("relative"));
  // Without managed data paths nothing is routed, and no "--title-id" appears.
  EXPECT_EQ(profile->find("path_scopes")->as_object()->size(), 7u);
  // The seven scopes are those of the plugin, the manifest, the resource root, the two
  // configuration files, the save data and the output.
  EXPECT_FALSE(profile->find("path_scopes")->as_object()->contains("--title-id"));
}

TEST(LaunchProfile, AndroidArguments) {
  Installation i;
  auto plan = i.plan(true, false);
  plan.managed_data_paths = true;  // with no title id: the three fixed folders only
  auto args = publish::launch_arguments(plan);
  ASSERT_TRUE(args) << args.error().message;
  // Differs from the desktop list in several places: there is no "--title-plugin", the
  // configuration file has a name of its own, the size is 640 by 360, and width and height come
  // after "--input-admission".
  const std::vector<std::string> built = {
      "--a32-process-manifest", text(i.title / "process-manifest.json"),
      "--resource-root", text(i.inst / "resources"),
      "--renderer", "nri", "--ui-profile", "topscreen",
      "--config", text(i.data / "config" / "Ostrelin.android.json"),
      "--topscreen-config", text(i.data / "config" / "topscreen_ui.json"),
      "--gameplay-timing", "native30_interpolated", "--presentation-rate", "60",
      "--save-data", text(i.data / "savedata"),
      "--output", text(i.data / "runtime-state.json"),
      "--input-admission", "auto", "--width", "640", "--height", "360",
      "--log-directory", text(i.data / "logs"),
      "--crash-directory", text(i.data / "logs" / "crashes"),
      "--savestate-directory", text(i.data / "savestates"),
  };
  EXPECT_EQ(*args, built);
  auto profile = publish::launch_profile_document(plan, *args);
  ASSERT_TRUE(profile) << profile.error().message;
  // No runtime folder on Android: the profile folder is the installation folder.
  const auto converted = as_texts(*profile->find("arguments"));
  // Options sit at even positions and their values at odd ones, so index 1 is the manifest path
  // and index 3 the resource root.
  EXPECT_EQ(converted[1], "${profile_dir}/data/titles/rev-eur/0123456789abcdef/process-manifest.json");
  EXPECT_EQ(converted[3], "${profile_dir}/resources");
  // The savestate folder is the last argument because, without a title id, no texture folders
  // follow it.
  EXPECT_EQ(converted.back(), "${profile_dir}/data/savestates");
  EXPECT_FALSE(profile->find("path_scopes")->as_object()->contains("--title-plugin"));
}

TEST(LaunchProfile, ReceiptRecordsWhatWasPublished) {
  Installation i;
  auto plan = i.plan(false, false);
  const fs::path pack = i.data / "mods" / "topscreen" / "k" / "atlas_overrides.z3az";
  const fs::path hd_pack = i.data / "ui-packs" / "vanilla";
  const fs::path layer = i.data / "prepared" / "mm3d-ui" / "g1" / "romfs";
  const fs::path edits = i.title / "message_edits.json";
  write_launch_profile_file(pack, "pack");
  // This asset is a folder, so there is no single file to hash. The receipt records the hash of
  // the "source.json" inside it instead.
  write_launch_profile_file(hd_pack / "source.json", "{\"source\": 1}");
  // The layer is a folder too, and its hash is taken from a receipt beside it: for "g1/romfs" that
  // is "g1/romfs.receipt.json". The layer folder itself is not created in this test.
  write_launch_profile_file(layer.parent_path() / "romfs.receipt.json", "receipt");
  // Lies directly in the prepared title folder, so its recorded path is the bare file name with
  // nothing to climb.
  write_launch_profile_file(edits, "edits");
  write_launch_profile_file(i.outside / "water.bin", "water");
  plan.assets.topscreen_textures = pack;
  plan.assets.ui_texture_pack = hd_pack;
  plan.assets.title_romfs_layer = layer;
  plan.assets.title_message_edits = edits;
  plan.assets.water_textures = i.outside / "water.bin";
  plan.assets.renderer_cache = i.data / "cache" / "renderer";  // need not exist; never hashed
  plan.managed_data_paths = true;
  plan.title_id = 0x00040000000ABC00ull;

  auto args = publish::launch_arguments(plan);
  ASSERT_TRUE(args);
  auto profile = publish::launch_profile_document(plan, *args);
  ASSERT_TRUE(profile);
  // Has to happen before the receipt is asked for, because the receipt records the hash of the
  // profile as it stands on disk.
  ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(plan.launch_profile, JsonValue(*profile)));
  // Read back from the file, so the expected hash covers the exact bytes written, whatever layout
  // the JSON writer gives them.
  const std::string profile_bytes = kelvo_test::read_file(plan.launch_profile);

  auto receipt =
      publish::runtime_receipt(plan, {"x86_64-w64-windows-gnu", kRuntimeSha, kPluginSha}, kelvo_base::CancelToken());
  ASSERT_TRUE(receipt) << receipt.error().message;
  // Inside the installation folder: relative to the prepared title folder, climbing out of it
  // where needed; outside it: absolute.
  const std::string up = "../../../";
  // The title folder is "inst/data/titles/rev-eur/0123456789abcdef", so three steps up lead to the
  // data root, where the launch profile lies. The plugin needs a fourth step to reach "inst". The
  // water textures lie outside the installation and keep their absolute path.
  const JsonObject expected{
      {"status", "ready"},
      {"backend", "generated_cpp_whole_aot_plugin_v2"},
      {"target", "x86_64-w64-windows-gnu"},
      {"runtime_sha256", kRuntimeSha},
      {"plugin", up + "../private-plugins/" + kPluginSha + "/ostrelin_title_aot.dll"},
      {"plugin_scope", "relative"},
      {"plugin_sha256", kPluginSha},
      {"launch_profile", up + "Morrowgleam.launch.json"},
      {"launch_profile_scope", "relative"},
      {"launch_profile_sha256", sha_of(profile_bytes)},
      {"ui_profile", "topscreen"},
      {"renderer", "nri"},
      {"topscreen_textures",
       JsonObject{{"path", up + "mods/topscreen/k/atlas_overrides.z3az"}, {"sha256", sha_of("pack")}}},
      {"ui_texture_pack", JsonObject{{"path", up + "ui-packs/vanilla"}, {"receipt_sha256", sha_of("{\"source\": 1}")}}},
      {"water_textures", JsonObject{{"path", text(i.outside / "water.bin")}, {"sha256", sha_of("water")}}},
      {"title_message_edits", JsonObject{{"path", "message_edits.json"}, {"sha256", sha_of("edits")}}},
      {"title_romfs_layer", JsonObject{{"path", up + "prepared/mm3d-ui/g1/romfs"}, {"receipt_sha256", sha_of("receipt")}}},
      {"renderer_cache", JsonObject{{"path", up + "cache/renderer"}}},
      {"data_routing", JsonObject{{"log_directory", up + "logs"},
                                  {"crash_directory", up + "logs/crashes"},
                                  {"savestate_directory", up + "savestates"},
                                  {"texture_load_directory", up + "textures/load/00040000000ABC00"},
                                  {"texture_dump_directory", up + "textures/dump/00040000000ABC00"},
                                  {"title_id", "00040000000ABC00"}}},
  };
  // Compares the complete receipt, so a member too many fails just as a missing one does.
  EXPECT_EQ(*receipt, expected);

  // A file that cannot be hashed ends the receipt with the hashing error.
  plan.assets.scene_lights = i.data / "missing-lights.bin";
  // The rest of the plan is unchanged and its files still exist, so the missing scene lights are
  // the only new cause of failure.
  auto failed = publish::runtime_receipt(plan, {"t", kRuntimeSha, kPluginSha}, kelvo_base::CancelToken());
  ASSERT_FALSE(failed);
  // Looks only for the file name, since the wording around it may differ between systems.
  EXPECT_NE(failed.error().message.find("missing-lights.bin"), std::string::npos) << failed.error().message;
}

TEST(LaunchProfile, LayerReceiptLiesBesideTheLayer) {
  Installation i;
  auto plan = i.plan(false, false);
  // No arguments are built in this test, but the receipt still hashes the launch profile, so some
  // file has to be there.
  write_launch_profile_file(plan.launch_profile, "{}\n");
  // The extension of a folder name is replaced, as for any file name.
  write_launch_profile_file(i.title / "layer.receipt.json", "dotted");
  // ".v2" counts as the extension, so the receipt is looked for as "layer.receipt.json" and not as
  // "layer.v2.receipt.json". The layer folder does not exist here, only its receipt does.
  plan.assets.title_romfs_layer = i.title / "layer.v2";
  auto receipt = publish::runtime_receipt(plan, {"t", kRuntimeSha, kPluginSha}, kelvo_base::CancelToken());
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(*receipt->find("title_romfs_layer"),
            JsonValue(JsonObject{{"path", "layer.v2"}, {"receipt_sha256", sha_of("dotted")}}));
  // The plan never turned on managed data paths, so the member is left out entirely and not
  // written empty.
  EXPECT_FALSE(receipt->contains("data_routing"));
}

TEST(LaunchProfile, TitleIds) {
  kelvo_test::TempDir t;
  std::string exheader(0x800, '\0');
  const std::uint64_t id = 0x0004000000F70C00ull;
  // Stores the id with its lowest byte first at offset 0x200. For this id the bytes from 0x200 to
  // 0x207 are 00 0C F7 00 00 00 04 00.
  for (int b = 0; b < 8; ++b) exheader[0x200 + b] = static_cast<char>((id >> (8 * b)) & 0xFF);
  write_launch_profile_file(t.path() / "title" / "inputs" / "exheader.bin", exheader);
  // Holds bytes up to offset 0x204, so five of the eight id bytes are present. The reader must
  // then give nothing, not an id made from a part.
  write_launch_profile_file(t.path() / "short.bin", std::string(0x205, '\0'));

  EXPECT_EQ(publish::exheader_title_id(t.path() / "title" / "inputs" / "exheader.bin"), id);
  EXPECT_EQ(publish::exheader_title_id(t.path() / "short.bin"), std::nullopt);
  EXPECT_EQ(publish::exheader_title_id(t.path() / "missing.bin"), std::nullopt);

  kelvo_prepare::content::PreparedContent content;
  content.directory = t.path() / "title";
  // The exheader file is already in the folder, but the index does not name it yet. The id is
  // found through the index, not by looking for a file at a usual place.
  EXPECT_EQ(publish::prepared_title_id(content), std::nullopt);
  // The path in the index is relative to the content's directory, so it leads to the file written
  // above.
  content.index = JsonObject{{"inputs", JsonObject{{"exheader", JsonObject{{"path", "inputs/exheader.bin"}}}}}};
  EXPECT_EQ(publish::prepared_title_id(content), id);
  content.index = JsonObject{{"inputs", JsonObject{{"exheader", JsonObject{{"path", 7}}}}}};
  // A path that is not text gives no id, just as a missing entry does.
  EXPECT_EQ(publish::prepared_title_id(content), std::nullopt);

  EXPECT_EQ(publish::title_id_text(id), "0004000000F70C00");
  // Filled up with zeros to sixteen upper case digits: 0xABC has three digits, so thirteen zeros
  // go in front. The texture folder names and the "--title-id" value have this same form.
  EXPECT_EQ(publish::title_id_text(0xABC), "0000000000000ABC");
  EXPECT_EQ(publish::title_id_text(~0ull), "FFFFFFFFFFFFFFFF");
}

TEST(LaunchProfile, ManagedDataPathsOnlyForTrue) {
  // Only the JSON value true turns the capability on. The number 1, the text "true", an empty or
  // missing object and a "capabilities" member that is no object all count as no, without an
  // error.
  struct Case {
    JsonObject product;
    bool takes;
  } cases[] = {
      {JsonObject{{"capabilities", JsonObject{{"managed_data_paths", true}}}}, true},
      {JsonObject{{"capabilities", JsonObject{{"managed_data_paths", 1}}}}, false},
      {JsonObject{{"capabilities", JsonObject{{"managed_data_paths", "true"}}}}, false},
      {JsonObject{{"capabilities", JsonObject{{"managed_data_paths", false}}}}, false},
      {JsonObject{{"capabilities", JsonObject{}}}, false},
      {JsonObject{{"capabilities", true}}, false},
      {JsonObject{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(publish::takes_managed_data_paths(c.product), c.takes);
}

TEST(LaunchProfile, AndroidTitleFile) {
  const fs::path plugin = fs::path("lib") / "libostrelin_title_aot.so";
  // Only the file name of the plugin is recorded. The folder "lib" is dropped, and the file is not
  // opened, since the hash is handed in.
  EXPECT_EQ(publish::android_title_document(plugin, kPluginSha),
            (JsonObject{{"format", "ostrelin_android_title_v1"},
                        {"plugin_library", "libostrelin_title_aot.so"},
                        {"plugin_sha256", kPluginSha}}));
  // A path ending in a separator has no file name, so the member is written as an empty string and
  // not left out.
  EXPECT_EQ(*publish::android_title_document(fs::path("lib") / "", kPluginSha).find("plugin_library"), JsonValue(""));
  // Limited to Posix hosts, where a file name may hold almost any bytes. The byte FF cannot occur
  // in UTF-8 and is replaced by the three bytes EF BF BD, so the document stays valid text.
  if (os::host_family() == os::HostFamily::Posix) {
    // A name that is not UTF-8 is written with the replacement character.
    const auto doc = publish::android_title_document(fs::path(std::string("lib\xff.so")), kPluginSha);
    EXPECT_EQ(*doc.find("plugin_library"), JsonValue("lib\xEF\xBF\xBD.so"));
  }
}
