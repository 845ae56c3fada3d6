/*
 * Builds a complete installation in a temporary folder, damages one aspect of it at a time and
 * checks whether validation returns the launch profile's path or the expected error. Installed
 * writes the files and keeps the launch arguments and the receipt in memory; write_profile puts
 * the arguments on disk, and validate hands the receipt to the code under test. A changed argument
 * therefore has no effect until the profile is written again, while a changed receipt counts at
 * once. The table of cases feeds one parameterised test, and the separate tests after it cover an
 * unreadable profile, the absence of side effects and the option lookup.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_native/installed_runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ir = kelvo_native::installed_runtime;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

std::string ir_text(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }
std::string ir_sha(const fs::path& p) { return kelvo_base::hashing::sha256_hex(kelvo_test::read_file(p)); }

// Creates missing parent folders first, so the installation can be written file by file without
// laying out its tree beforehand.
void ir_put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, text);
}

// Appends to the present content, so the file still exists but no longer has the digest taken
// earlier: "runtime" becomes "runtime changed". The file must already be there, since it is read
// first.
void ir_change(const fs::path& p) { kelvo_test::write_file(p, kelvo_test::read_file(p) + " changed"); }

// An installation as an activation leaves it: the runtime and its title plugin in the package,
// the prepared title, the data root with its settings, every routed resource, the interface
// layer pair, the HD interface textures, the renderer cache and the managed data folders; a
// launch profile routing all of them and the receipt that records them. Cases change a part.
struct Installed {
  // Members are initialised in declaration order and the paths below build on one another, so dir
  // has to stay first, package before runtime and plugin, and title before layer.
  kelvo_test::TempDir dir;
  fs::path package = dir / "pkg";
  fs::path runtime = package / "Ostrelin.exe";
  fs::path plugin = package / fs::path(std::string(kelvo_catalog::platform::host_row().title_aot_library));
  fs::path title = dir / "data" / "titles" / "t1";
  fs::path data = dir / "data";
  fs::path profile = package / "Ostrelin.launch.json";
  fs::path layer = title / "ui" / "layer.d";
  // Passed on to validation as a property of the title, independent of what the profile selects; a
  // case sets it to false to make the two disagree.
  bool has_topscreen_ui = true;
  // The answer of the layer check that validate supplies. False simulates a layer that differs
  // from its receipt without touching a file.
  bool layer_holds = true;
  bool profile_digest = true;  // record the written profile's digest in the receipt
  std::vector<std::string> args;
  JsonObject receipt;

  // The files have to be written before the receipt is built, because its digests are read back
  // from disk. The launch profile is not written here, so write_profile must run before validate
  // can take its digest.
  Installed() {
    ir_put(runtime, "runtime");
    ir_put(plugin, "plugin");
    ir_put(title / "process-manifest.json", "{}");
    ir_put(data / "config" / "Ostrelin.json", "{}");
    ir_put(data / "config" / "topscreen_ui.json", "{}");
    fs::create_directories(data / "savedata");
    ir_put(title / "assets" / "water.txt", "water");
    ir_put(title / "assets" / "lights.json", "lights");
    ir_put(title / "assets" / "messages.bin", "messages");
    // The layer's receipt lies beside the layer folder, whereas the HD textures keep theirs,
    // source.json, inside the folder. The receipt entries further down record the digest of these
    // small files, not of the folders.
    ir_put(layer / "a.bin", "layer");
    ir_put(title / "ui" / "layer.receipt.json", "{\"layer\": 1}");
    ir_put(title / "hd-ui" / "source.json", "{\"pack\": 1}");
    fs::create_directories(data / "cache" / "renderer");
    // Flags alternate with their values, which set_value and drop rely on. The plugin is given
    // through ${runtime_dir} while the receipt holds its full path, so the valid case passes only
    // if both lead to the same file. The log folder is routed but never created, so validation
    // must not require it to exist.
    args = {"--title-plugin", "${runtime_dir}/" + plugin.filename().string(),
            "--a32-process-manifest", ir_text(title / "process-manifest.json"),
            "--renderer", "nri", "--ui-profile", "topscreen",
            "--config", ir_text(data / "config" / "Ostrelin.json"),
            "--topscreen-config", ir_text(data / "config" / "topscreen_ui.json"),
            "--save-data", ir_text(data / "savedata"),
            "--water-texture-catalog", ir_text(title / "assets" / "water.txt"),
            "--scene-light-catalog", ir_text(title / "assets" / "lights.json"),
            "--title-message-edits", ir_text(title / "assets" / "messages.bin"),
            "--title-romfs-layer", ir_text(layer),
            "--ui-texture-pack", ir_text(title / "hd-ui"),
            "--renderer-cache-directory", ir_text(data / "cache" / "renderer"),
            "--log-directory", ir_text(data / "logs"),
            "--title-id", "0004000000033500",
            "--input-admission", "auto"};
    // Resource paths are relative to the title folder. The log folder is too: "../../logs" seen
    // from data/titles/t1 is data/logs, the value after --log-directory. No digest of the launch
    // profile is recorded yet, since validate adds it once the file has its final content.
    receipt = JsonObject{
        {"status", "ready"},
        {"target", std::string(kelvo_catalog::platform::host_row().target)},
        {"runtime_sha256", ir_sha(runtime)},
        {"plugin", ir_text(plugin)},
        {"plugin_sha256", ir_sha(plugin)},
        {"launch_profile", ir_text(profile)},
        {"water_textures", JsonObject{{"path", "assets/water.txt"}, {"sha256", ir_sha(title / "assets" / "water.txt")}}},
        {"scene_lights", JsonObject{{"path", "assets/lights.json"}, {"sha256", ir_sha(title / "assets" / "lights.json")}}},
        {"title_message_edits",
         JsonObject{{"path", "assets/messages.bin"}, {"sha256", ir_sha(title / "assets" / "messages.bin")}}},
        {"title_romfs_layer", JsonObject{{"path", "ui/layer.d"}, {"receipt_sha256", ir_sha(title / "ui" / "layer.receipt.json")}}},
        {"ui_texture_pack", JsonObject{{"path", "hd-ui"}, {"receipt_sha256", ir_sha(title / "hd-ui" / "source.json")}}},
        {"renderer_cache", JsonObject{{"path", ir_text(data / "cache" / "renderer")}}},
        {"data_routing", JsonObject{{"log_directory", "../../logs"}, {"title_id", "0004000000033500"}}}};
  }

  // Writes the current arguments over the old profile and leaves the receipt alone. Validation
  // takes nothing from args directly, so a case that edits them has to call this again.
  void write_profile() const {
    JsonArray list;
    for (const auto& a : args) list.emplace_back(a);
    // Validation accepts the profile only under this format name; a case with another one expects
    // "Invalid installed launch profile".
    ir_put(profile, kelvo_base::legacy_json::dumps(
                     JsonValue(JsonObject{{"format", "dir3o_native_game_launch_profile_v1"}, {"arguments", list}}), {}));
  }

  // Replaces the value after `flag` (its first occurrence).
  void set_value(const std::string& flag, const std::string& value) {
    // Stopping one short of the end keeps args[i + 1] in range, so a flag in last place counts as
    // not found. The search also passes over values, so a value equal to the flag would match.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == flag) {
        args[i + 1] = value;
        return;
      }
    // Without this failure a misspelt flag would leave the installation intact, and the case would
    // test something other than its name says.
    ADD_FAILURE() << flag << " is not in the profile";
  }
  // Removes `flag` and its value.
  void drop(const std::string& flag) {
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i] == flag) {
        // Two elements go, the flag and the one after it, so the flag must still have a value
        // behind it when this is called.
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        return;
      }
    ADD_FAILURE() << flag << " is not in the profile";
  }
  // Appends at the end. Adding a flag that is already present makes a duplicate, and adding a lone
  // flag leaves it without a value.
  void add(std::initializer_list<std::string> more) { args.insert(args.end(), more); }
  // The member has to be in the receipt and be an object, as both steps are dereferenced
  // unchecked. The reference points into the receipt, so edits through it are what validate passes
  // on.
  JsonObject& entry(const std::string& member) { return *receipt.find(member)->as_object(); }

  // Runs the code under test on the installation as it stands now. With profile_digest set, the
  // profile file must exist at this point.
  kelvo_base::Result<fs::path> validate() {
    // Taking the digest this late makes it match whatever a case wrote into the profile. The case
    // then fails for the profile's content and not for a changed digest.
    if (profile_digest) receipt.insert_or_assign("launch_profile_sha256", ir_sha(profile));
    const bool holds = layer_holds;
    return ir::validate_installed_runtime_for(
        runtime, title, data, receipt, has_topscreen_ui,
        [holds, this](const fs::path& checked, const kelvo_base::CancelToken& cancel) -> kelvo_base::Status {
          // validate passes no token of its own, so the one that reaches the check must be in its
          // uncancelled state.
          EXPECT_FALSE(cancel.is_cancelled());
          // The layer has to arrive as an absolute, normalised path, whatever form the receipt or
          // the profile gave it.
          EXPECT_EQ(checked, fs::absolute(layer).lexically_normal());
          // This text must not reach the user: the layer_differs_from_its_receipt case expects
          // validation's own message in its place.
          if (!holds) return kelvo_base::fail(kelvo_base::KelvoError::invalid("layer differs"));
          return {};
        });
  }
};

// One damaged installation and the verdict expected for it. The kind is compared only when a
// failure is expected, which lets no_target give IncompatibleTarget although it is valid on a
// Windows host.
struct ValidationCase {
  std::string name;
  std::function<void(Installed&)> arrange;  // runs after the profile was written
  std::string failure;                      // empty: valid; "<prefix>..." checks a prefix
  ErrorKind kind = ErrorKind::RecoveryRequired;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class Validation : public ::testing::TestWithParam<ValidationCase> {};

// Each case gets a fresh Installed, so damage cannot carry over. The expected message pins down
// which check speaks first when more than one could fail.
TEST_P(Validation, GivesTheFirstDifference) {
  const ValidationCase& c = GetParam();
  Installed inst;
  inst.write_profile();
  // Comes after the first write so that a case can alter, replace or remove the profile on disk.
  // Cases that change arguments write it a second time through ir_with_args.
  c.arrange(inst);
  const auto got = inst.validate();
  if (c.failure.empty()) {
    ASSERT_TRUE(got) << got.error().message;
    // Success returns the location of the launch profile, not merely a yes.
    EXPECT_EQ(*got, inst.profile);
    return;
  }
  ASSERT_FALSE(got) << "valid, expected: " << c.failure;
  EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
  // The last three characters are cut off and the rest is compared as a prefix. "Installed runtime
  // identity mismatch: ..." leaves open what follows the colon and space; a bare "..." leaves an
  // empty prefix, which any message meets, so then only the kind is tested.
  if (c.failure.ends_with("...")) {
    EXPECT_TRUE(got.error().message.starts_with(c.failure.substr(0, c.failure.size() - 3))) << got.error().message;
  } else {
    EXPECT_EQ(got.error().message, c.failure);
  }
  // A verdict of these two kinds consists of its message alone. The cases expecting InvalidInput
  // are left out, since their errors come from reading a JSON file and may carry more detail.
  if (c.kind == ErrorKind::RecoveryRequired || c.kind == ErrorKind::IncompatibleTarget) {
    const auto& e = got.error();
    EXPECT_TRUE(!e.operation && !e.reason && !e.stage && !e.subject && !e.os_code && e.paths.empty()) << c.name;
  }
}

// Rewrites the profile after the arguments changed.
std::function<void(Installed&)> ir_with_args(std::function<void(Installed&)> f) {
  // The change is captured by copy because the returned function runs much later, inside the test.
  // The change comes first and the write second; in the other order the file would keep the old
  // arguments.
  return [f](Installed& i) {
    f(i);
    i.write_profile();
  };
}

// How the receipt records the title id beside the profile's.
enum class RecordedTitleId { Same, None, NoDataRouting };

// The profile's --title-id set to `id`, the receipt's record of it as `recorded`.
std::function<void(Installed&)> ir_title_id(std::string id, RecordedTitleId recorded) {
  return ir_with_args([id = std::move(id), recorded](Installed& i) {
    i.set_value("--title-id", id);
    // Same makes the receipt agree with the bad id, None removes just the record of it, and
    // NoDataRouting removes the whole member. The three together show that an ill-formed id is
    // refused for its form, not for differing from a record.
    switch (recorded) {
      case RecordedTitleId::Same: i.entry("data_routing").insert_or_assign("title_id", id); break;
      case RecordedTitleId::None: i.entry("data_routing").erase("title_id"); break;
      case RecordedTitleId::NoDataRouting: i.receipt.erase("data_routing"); break;
    }
  });
}

const std::string kInvalidTitleId = "Launch profile names an invalid title id";

// A receipt without a target counts as one from Windows, so the no_target case is valid on this
// host and belongs to another platform on the others.
const bool kWindowsHost = kelvo_catalog::platform::host_row().target == "x86_64-w64-windows-gnu";
// Expected for a target that is known but not this host's. An unknown one, such as
// "mips-sgi-irix", gives "Unsupported release target" instead.
const std::string kOtherPlatform = "Installed runtime belongs to another platform; run this platform's Kelvo";

// Case names become part of the GoogleTest names, so they must be unique and use only letters,
// digits and underscores. Where a change could trip several checks, the case is arranged so that
// the earlier ones still pass.
INSTANTIATE_TEST_SUITE_P(
    InstalledRuntime, Validation,
    ::testing::Values(
        ValidationCase{"valid", [](Installed&) {}, ""},
        ValidationCase{"status_in_other_case", [](Installed& i) { i.receipt.insert_or_assign("status", "Ready"); },
                       "The active title has no ready playable runtime; run Kelvo again"},
        ValidationCase{"no_status", [](Installed& i) { i.receipt.erase("status"); },
                       "The active title has no ready playable runtime; run Kelvo again"},
        // A receipt without a target was written by the Windows build.
        ValidationCase{"no_target", [](Installed& i) { i.receipt.erase("target"); }, kWindowsHost ? "" : kOtherPlatform,
                       ErrorKind::IncompatibleTarget},
        ValidationCase{"other_platform", [](Installed& i) { i.receipt.insert_or_assign("target", "aarch64-linux-android"); },
                       kOtherPlatform, ErrorKind::IncompatibleTarget},
        ValidationCase{"target_as_number", [](Installed& i) { i.receipt.insert_or_assign("target", 5); },
                       "Unsupported release target: 5", ErrorKind::IncompatibleTarget},
        ValidationCase{"unknown_target", [](Installed& i) { i.receipt.insert_or_assign("target", "mips-sgi-irix"); },
                       "Unsupported release target: mips-sgi-irix", ErrorKind::IncompatibleTarget},
        ValidationCase{"empty_plugin_means_the_default", [](Installed& i) { i.receipt.insert_or_assign("plugin", ""); }, ""},
        ValidationCase{"null_plugin_means_the_default", [](Installed& i) { i.receipt.insert_or_assign("plugin", nullptr); },
                       ""},
        ValidationCase{"changed_runtime", [](Installed& i) { ir_change(i.runtime); }, "Installed runtime identity mismatch: ..."},
        ValidationCase{"missing_runtime", [](Installed& i) { fs::remove(i.runtime); },
                       "Installed runtime identity mismatch: ..."},
        ValidationCase{"runtime_digest_not_text", [](Installed& i) { i.receipt.insert_or_assign("runtime_sha256", 1); },
                       "Installed runtime identity mismatch: ..."},
        ValidationCase{"changed_plugin", [](Installed& i) { ir_change(i.plugin); }, "Installed runtime identity mismatch: ..."},
        ValidationCase{"no_launch_profile", [](Installed& i) { i.receipt.insert_or_assign("launch_profile", ""); },
                       "The active title has no launch profile"},
        ValidationCase{"changed_launch_profile",
                       [](Installed& i) {
                         // The digest of the intact profile is recorded before the file changes.
                         // With the opposite order the record would match the changed file and
                         // nothing would be found.
                         i.receipt.insert_or_assign("launch_profile_sha256", ir_sha(i.profile));
                         // Keeps validate from replacing the old digest with that of the changed
                         // file.
                         i.profile_digest = false;
                         ir_change(i.profile);
                       },
                       "The launch profile changed after activation; run Kelvo again"},
        ValidationCase{"changed_launch_profile_without_a_recorded_digest",
                       [](Installed& i) {
                         // A null digest counts as none recorded, so the rewritten profile is
                         // accepted. That it passes also shows that an unknown option such as
                         // --extra is no failure.
                         i.receipt.insert_or_assign("launch_profile_sha256", nullptr);
                         i.profile_digest = false;
                         i.add({"--extra", "x"});
                         i.write_profile();
                       },
                       ""},
        ValidationCase{"launch_profile_of_another_format",
                       [](Installed& i) { ir_put(i.profile, R"({"format": "other", "arguments": []})"); },
                       "Invalid installed launch profile"},
        ValidationCase{"argument_not_a_text",
                       [](Installed& i) {
                         // The second argument is a number, which spoils the whole list. validate
                         // still records this file's digest, so the failure comes from the
                         // content.
                         ir_put(i.profile, R"({"format": "dir3o_native_game_launch_profile_v1", "arguments": ["--config", 1]})");
                       },
                       "Invalid installed launch profile"},
        ValidationCase{"launch_profile_not_json", [](Installed& i) { ir_put(i.profile, "[oops"); }, "...",
                       ErrorKind::InvalidInput},
        ValidationCase{"title_plugin_twice",
                       ir_with_args([](Installed& i) { i.add({"--title-plugin", ir_text(i.plugin)}); }),
                       "Launch profile selects another title plugin"},
        ValidationCase{"title_plugin_elsewhere",
                       ir_with_args([](Installed& i) { i.set_value("--title-plugin", ir_text(i.dir / "other.dll")); }),
                       "Launch profile selects another title plugin"},
        ValidationCase{"no_title_plugin_flag_and_the_default_plugin", ir_with_args([](Installed& i) { i.drop("--title-plugin"); }),
                       ""},
        ValidationCase{"no_title_plugin_flag_and_another_plugin",
                       ir_with_args([](Installed& i) {
                         // Without the flag the runtime would take its default plugin, so the
                         // receipt may name no other one.
                         i.drop("--title-plugin");
                         // Has the same text as the default plugin, so the recorded plugin_sha256
                         // still fits. The identity check passes and the missing selection is what
                         // gets reported.
                         ir_put(i.title / "plugin.dll", "plugin");
                         // A relative plugin path is resolved against the title folder, where the
                         // file was just put.
                         i.receipt.insert_or_assign("plugin", "plugin.dll");
                       }),
                       "Launch profile does not select the installed plugin generation"},
        ValidationCase{"topscreen_ui_on_a_title_without_it", [](Installed& i) { i.has_topscreen_ui = false; },
                       "Launch profile selects the TopScreen UI, which this title does not have"},
        ValidationCase{"title_without_topscreen_ui",
                       ir_with_args([](Installed& i) {
                         // All three changes belong together: a title without this interface is
                         // valid only if the profile does not select it, and then its
                         // configuration need not be routed either.
                         i.has_topscreen_ui = false;
                         i.drop("--topscreen-config");
                         i.set_value("--ui-profile", "classic");
                       }),
                       ""},
        ValidationCase{"paths_in_other_case_through_dot_dot_and_with_a_trailing_separator",
                       ir_with_args([](Installed& i) {
                         // The whole path is put in upper case, temporary folder included. On a
                         // case-sensitive file system it names no existing file, so the comparison
                         // must ignore case and work on the path text.
                         std::string upper = ir_text(i.data / "config" / "Ostrelin.json");
                         // The cast to unsigned char is needed because toupper is undefined for
                         // negative values, which bytes above 127 can be where char is signed.
                         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                         i.set_value("--config", upper);
                         // The folder x does not exist, so ".." has to be resolved in the text:
                         // savedata/x/../ becomes savedata. The trailing slash must not count as a
                         // difference.
                         i.set_value("--save-data", ir_text(i.data / "savedata" / "x" / "..") + "/");
                         i.set_value("--renderer-cache-directory", ir_text(i.data / "cache" / "renderer") + "/");
                       }),
                       ""},
        ValidationCase{"save_data_without_value",
                       ir_with_args([](Installed& i) {
                         // Dropping the pair and appending the bare flag puts it last, where no
                         // value can follow. It still occurs once, so the message speaks of
                         // another installation and not of a missing option as in no_config.
                         i.drop("--save-data");
                         i.add({"--save-data"});
                       }),
                       "Launch profile points to another installation: --save-data"},
        ValidationCase{"no_config", ir_with_args([](Installed& i) { i.drop("--config"); }),
                       "Missing or duplicate installed profile option: --config"},
        ValidationCase{"config_twice", ir_with_args([](Installed& i) { i.add({"--config", ir_text(i.data / "config" / "Ostrelin.json")}); }),
                       "Missing or duplicate installed profile option: --config"},
        ValidationCase{"config_of_another_installation",
                       ir_with_args([](Installed& i) { i.set_value("--config", ir_text(i.dir / "other" / "Ostrelin.json")); }),
                       "Launch profile points to another installation: --config"},
        // The loader's message, not a routing one.
        ValidationCase{"process_manifest_not_an_object", [](Installed& i) { ir_put(i.title / "process-manifest.json", "[]"); },
                       "...", ErrorKind::InvalidInput},
        ValidationCase{"changed_water_catalog", [](Installed& i) { ir_change(i.title / "assets" / "water.txt"); },
                       "Installed water texture catalog changed or are missing; run Kelvo again"},
        ValidationCase{"resource_digest_not_a_text",
                       [](Installed& i) { i.entry("scene_lights").insert_or_assign("sha256", nullptr); },
                       "Installed scene light catalog changed or are missing; run Kelvo again"},
        ValidationCase{"resource_missing", [](Installed& i) { fs::remove(i.title / "assets" / "lights.json"); },
                       "Installed scene light catalog changed or are missing; run Kelvo again"},
        ValidationCase{"resource_routed_elsewhere",
                       ir_with_args([](Installed& i) {
                         // The copy has the content of the installed file and therefore the right
                         // digest. Only its location is wrong, which shows that a matching digest
                         // is not enough.
                         ir_put(i.dir / "lights.json", "lights");
                         i.set_value("--scene-light-catalog", ir_text(i.dir / "lights.json"));
                       }),
                       "Installed scene light catalog changed or are missing; run Kelvo again"},
        ValidationCase{"resource_not_routed", ir_with_args([](Installed& i) { i.drop("--water-texture-catalog"); }),
                       "Installed water texture catalog routing is missing or duplicated"},
        ValidationCase{"resource_recorded_as_null",
                       ir_with_args([](Installed& i) {
                         // Null means that the resource was not recorded, so a profile without its
                         // flag is then complete. resource_not_routed drops the same flag but
                         // keeps the record, and fails.
                         i.receipt.insert_or_assign("water_textures", nullptr);
                         i.drop("--water-texture-catalog");
                       }),
                       ""},
        ValidationCase{"resource_without_path", [](Installed& i) { i.entry("water_textures").erase("path"); },
                       "Invalid installed runtime receipt: water_textures has no path"},
        ValidationCase{"messages_without_their_layer",
                       [](Installed& i) {
                         // Two things are wrong here: the layer is not recorded and the message
                         // file is gone. The missing file is reported, so that check comes before
                         // the one for the pair; the next case keeps the file and gets the pair
                         // message.
                         i.receipt.erase("title_romfs_layer");
                         fs::remove(i.title / "assets" / "messages.bin");
                       },
                       "Installed prepared title messages changed or are missing; run Kelvo again"},
        ValidationCase{"messages_without_their_layer_but_intact", [](Installed& i) { i.receipt.erase("title_romfs_layer"); },
                       "Installed MM layer/message pair is incomplete; run Kelvo again"},
        ValidationCase{"layer_differs_from_its_receipt", [](Installed& i) { i.layer_holds = false; },
                       "Prepared title UI changed or is missing; run Kelvo again"},
        ValidationCase{"layer_receipt_changed", [](Installed& i) { ir_change(i.title / "ui" / "layer.receipt.json"); },
                       "Prepared title UI changed or is missing; run Kelvo again"},
        ValidationCase{"layer_routed_twice", ir_with_args([](Installed& i) { i.add({"--title-romfs-layer", ir_text(i.layer)}); }),
                       "Prepared title UI routing is missing or duplicated"},
        ValidationCase{"hd_textures_changed", [](Installed& i) { ir_change(i.title / "hd-ui" / "source.json"); },
                       "Installed HD UI textures changed or are missing; run Kelvo again"},
        ValidationCase{"hd_textures_not_routed", ir_with_args([](Installed& i) { i.drop("--ui-texture-pack"); }),
                       "Installed HD UI texture routing is missing or duplicated"},
        ValidationCase{"renderer_cache_elsewhere",
                       ir_with_args([](Installed& i) { i.set_value("--renderer-cache-directory", ir_text(i.dir / "cache")); }),
                       "Launch profile points to another renderer cache"},
        ValidationCase{"renderer_cache_not_routed", ir_with_args([](Installed& i) { i.drop("--renderer-cache-directory"); }),
                       "Installed renderer cache routing is missing or duplicated"},
        ValidationCase{"empty_data_routing", [](Installed& i) { i.receipt.insert_or_assign("data_routing", JsonObject{}); },
                       ""},
        ValidationCase{"data_routing_as_a_list", [](Installed& i) { i.receipt.insert_or_assign("data_routing", JsonArray{}); },
                       "Invalid installed runtime receipt: data_routing"},
        ValidationCase{"data_folder_not_a_text",
                       [](Installed& i) { i.entry("data_routing").insert_or_assign("log_directory", 1); },
                       "Invalid installed runtime receipt: data_routing.log_directory"},
        ValidationCase{"data_folder_not_routed",
                       [](Installed& i) { i.entry("data_routing").insert_or_assign("crash_directory", "../../logs/crashes"); },
                       "Installed data routing is missing or duplicated: --crash-directory"},
        ValidationCase{"data_folder_elsewhere",
                       [](Installed& i) { i.entry("data_routing").insert_or_assign("log_directory", "logs"); },
                       "Launch profile points to another data folder: --log-directory"},
        ValidationCase{"another_title_id",
                       [](Installed& i) { i.entry("data_routing").insert_or_assign("title_id", "0004000000033600"); },
                       "Launch profile names another installed title id"},
        ValidationCase{"title_id_not_a_text",
                       [](Installed& i) { i.entry("data_routing").insert_or_assign("title_id", 1); },
                       "Launch profile names another installed title id"},
        // A title id names the texture folders: one of any other form than the runtime's is
        // refused even where the receipt records the same text, or records none.
        ValidationCase{"title_id_parent", ir_title_id("..", RecordedTitleId::Same), kInvalidTitleId},
        ValidationCase{"title_id_up_three", ir_title_id("../../..", RecordedTitleId::None), kInvalidTitleId},
        ValidationCase{"title_id_absolute", ir_title_id("/", RecordedTitleId::NoDataRouting), kInvalidTitleId},
        ValidationCase{"title_id_with_a_separator", ir_title_id("00040000/00033500", RecordedTitleId::Same),
                       kInvalidTitleId},
        ValidationCase{"title_id_empty", ir_title_id("", RecordedTitleId::None), kInvalidTitleId},
        ValidationCase{"a_second_title_id_not_one", ir_with_args([](Installed& i) { i.add({"--title-id", ".."}); }),
                       kInvalidTitleId},
        ValidationCase{"title_id_lower_case_without_a_recorded_one",
                       ir_title_id("0004000000033a00", RecordedTitleId::None), ""}),
    [](const auto& info) { return info.param.name; });

// A launch profile that cannot be read for its digest gives the reading error, not a verdict.
TEST(InstalledRuntime, AnUnreadableLaunchProfileGivesTheReadingError) {
  Installed inst;
  inst.write_profile();
  // Some digest has to be recorded, since a null one is accepted without a comparison. This one
  // has the length of a SHA-256 in hex but is not the profile's.
  inst.receipt.insert_or_assign("launch_profile_sha256", std::string(64, 'a'));
  // Otherwise validate would try to take the digest of the file that is removed on the next line.
  inst.profile_digest = false;
  fs::remove(inst.profile);
  const auto got = inst.validate();
  ASSERT_FALSE(got);
  // RecoveryRequired is the kind of a changed profile. A file that could not be read says nothing
  // about a change, so the two must stay apart.
  EXPECT_NE(got.error().kind, ErrorKind::RecoveryRequired);
  // The reading error has to name the file, or the user could not tell what failed to open.
  EXPECT_NE(got.error().message.find("Ostrelin.launch.json"), std::string::npos) << got.error().message;
}

// Last-write times and digests of every file and folder below the folder.
std::map<std::string, std::string> ir_tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The root folder itself is not among the entries, only what lies below it.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto status = kelvo_base::os::status_follow(e.path());
    // The two numbers are joined without padding, which is enough because snapshots are only
    // compared for equality. An entry whose status cannot be read gets "?" in place of its times.
    std::string what = status ? std::to_string(status->last_write.seconds) + "." +
                                    std::to_string(status->last_write.nanoseconds)
                              : "?";
    // Folders have no digest, but their entry still holds the last-write time.
    if (e.is_regular_file()) what += " " + ir_sha(e.path());
    // Keyed by path, so a file that was added or removed makes two snapshots differ just as a
    // changed one does.
    out[ir_text(e.path())] = what;
  }
  return out;
}

// Runs once on an intact installation and once on a damaged one, because a failing validation must
// not repair or clean up anything either.
TEST(InstalledRuntime, ValidationChangesNothing) {
  for (const bool damaged : {false, true}) {
    Installed inst;
    inst.write_profile();
    // "0" is shorter than any SHA-256 in hex, so this record cannot match. Damaging the receipt
    // and not a file leaves the tree on disk the same in both rounds.
    if (damaged) inst.receipt.insert_or_assign("water_textures", JsonObject{{"path", "assets/water.txt"}, {"sha256", "0"}});
    // Recorded once here, with profile_digest off on the next line, so that validate leaves the
    // receipt alone and both calls get the same input.
    inst.receipt.insert_or_assign("launch_profile_sha256", ir_sha(inst.profile));
    inst.profile_digest = false;
    // Taken after the arrangement and just before the first call, so that any difference found
    // later comes from validation.
    const auto before = ir_tree_snapshot(inst.dir.path());
    const auto first = inst.validate();
    EXPECT_EQ(first.has_value(), !damaged);
    EXPECT_EQ(ir_tree_snapshot(inst.dir.path()), before);
    // A second run has to give the same verdict, so the first one left nothing behind that sways
    // it.
    const auto second = inst.validate();
    EXPECT_EQ(second.has_value(), first.has_value());
    if (!first) {
      EXPECT_EQ(second.error().message, first.error().message);
    }
  }
}

// Covers the option lookup by itself: whether a flag occurs exactly once, and the text that
// follows it.
TEST(InstalledRuntime, SingleValues) {
  // "--a" occurs once and gives "1". "--b" stands at positions 2 and 3, so it is not single and
  // gives no value. "--c" occurs once but is last, so nothing follows. "--d" is absent and gives
  // the same result as a duplicate. "1" is found like a flag and gives "--b", so neither side is
  // checked for leading dashes.
  const std::vector<std::string> args = {"--a", "1", "--b", "--b", "2", "--c"};
  struct Want {
    std::string flag;
    bool once;
    std::optional<std::string> value;
  };
  for (const Want& w : {Want{"--a", true, "1"}, Want{"--b", false, std::nullopt}, Want{"--c", true, std::nullopt},
                        Want{"--d", false, std::nullopt}, Want{"1", true, "--b"}}) {
    const ir::SingleValue got = ir::single_value(args, w.flag);
    // once and value are separate answers: "--c" has once true without a value, while "--d" has
    // neither. The messages for save_data_without_value and no_config differ in the same way.
    EXPECT_EQ(got.once, w.once) << w.flag;
    EXPECT_EQ(got.value, w.value) << w.flag;
  }
}

}  // namespace
