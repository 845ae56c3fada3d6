/*
 * Publishes a prepared title's runtime into a throwaway installation tree and reads back what
 * reached the disk. A test takes a desktop or Android publication from a PublishTree, changes its
 * assets, files or scripted services, runs publish_private_runtime and compares files, title state
 * and recorded runtime queries. Together the tests pin an order: manifest and plugin source are
 * checked before the runtime is queried, assets after the first query, and the second query comes
 * once the plugin is in place. The number of recorded queries (0, 1 or 2) therefore shows how far
 * a refused publication got. publish_plugin is also tested alone, without a tree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core_test_helpers.hpp"
#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/publish_runtime.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_prepare/paths.hpp"
#include "publish_fixture.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace publish_runtime_test {

namespace fs = std::filesystem;
namespace publish = kelvo_core::publish;
using core_test::PublishTree;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Gives a path the text form that results and messages use, so expected strings go through the
// same conversion as published ones. The result is dereferenced unchecked, so pass only paths that
// are known to convert.
std::string text_of(const fs::path& p) { return *kelvo_prepare::paths::path_string(p); }
// Hashes the bytes now on disk. Comparing a receipt's digest with this shows that the digest
// belongs to the final file and not to some earlier content.
std::string sha_of_file(const fs::path& p) { return kelvo_base::hashing::sha256_hex(kelvo_test::read_file(p)); }
// The error_code overload keeps a failed lookup from throwing: it comes back as false, the same
// answer as for an absent file.
bool present_on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
// The load result is dereferenced without a check, so this is for documents that must exist and
// parse. Tests of damaged files call load_json_object themselves and look at its error.
JsonObject load(const fs::path& p) { return *kelvo_base::fsutil::load_json_object(p); }

// Flattens the profile's "arguments" array into plain strings, keeping their order, because
// after() finds a value by its position behind the flag. The document must have that array and
// hold strings in it.
std::vector<std::string> profile_arguments(const fs::path& profile) {
  std::vector<std::string> out;
  const JsonObject document = load(profile);
  for (const auto& v : *document.find("arguments")->as_array()) out.push_back(*v.as_string());
  return out;
}

// The argument after `flag`, or "<absent>".
std::string after(const std::vector<std::string>& args, std::string_view flag) {
  // Writing i + 1 < size() rather than i < size() - 1 matters for an empty list, where the
  // unsigned subtraction would wrap round to a huge number. A flag in last position has no value
  // behind it and counts as absent; when a flag is repeated, the first one wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "<absent>";
}

// A path stored in a receipt, resolved against the prepared title folder.
fs::path stored_path(const JsonObject& receipt, const std::string& member, const fs::path& title) {
  // The stored text is turned into a path and resolved against the title folder, so a test can
  // compare it with a full path whether the receipt holds a relative or an absolute reference.
  return *kelvo_prepare::paths::resolve_reference(kelvo_base::os::path_from_utf8(core_test::member(receipt, member)),
                                                  title);
}

// Two documents are compared as the bytes they would have in a file, so a mismatch shows up as
// readable text in the test output.
std::string file_form(const JsonObject& o) { return kelvo_base::legacy_json::pretty_file_bytes(JsonValue(o)); }

// The title state without its receipt: what a publication must keep as it was.
JsonObject without_runtime(JsonObject state) {
  // The parameter is a copy, so removing the member here leaves the caller's document whole. The
  // desktop test relies on that when it strips one state for the comparison and then still reads
  // the receipt from it.
  state.erase("runtime");
  return state;
}

// Follows a successful desktop publication through everything it produces: the returned result,
// the plugin copy, the runtime queries, the configuration files, the launch profile and the title
// state. The optional assets set here must turn up both in the profile's arguments and in the
// receipt.
TEST(PublishRuntime, DesktopPublicationCopiesThePluginAndWritesConfigurationProfileAndReceipt) {
  PublishTree t;
  // Set before publishing, because the runtime is asked about its capabilities during the
  // publication. The --title-id argument and the data_routing record checked below are expected
  // with this turned on.
  t.services.managed_data_paths = true;
  // The title state holds a module record and a receipt of an earlier publication that had
  // water textures; both are there before this one.
  JsonObject before = t.state();
  before.insert_or_assign("module", JsonObject{{"status", "ready"}, {"sha256", std::string(64, 'd')}});
  // The water_textures member is there to tell replacement from merging. This publication sets no
  // water textures, so a receipt merged into the old one would still carry the entry, and the
  // "<missing>" check near the end would fail.
  before.insert_or_assign("runtime", JsonObject{{"status", "ready"}, {"water_textures", JsonObject{{"path", "w"}}}});
  ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(t.state_file(), before));

  publish::RuntimePublication pub = t.desktop();
  const fs::path textures = t.data / "mods" / "topscreen" / "k1" / "atlas_overrides.z3az";
  core_test::write(textures, "Z3AZ overrides");
  // A UI texture pack needs both a source.json and a common folder to be accepted. The asset test
  // further down removes one at a time and expects a refusal for each.
  const fs::path ui_pack = t.data / "mods" / "ui" / "vanilla-hud";
  core_test::write(ui_pack / "source.json", "{}");
  fs::create_directories(ui_pack / "common");
  const fs::path cache = t.data / "cache" / "renderer";  // not created: routed all the same
  pub.assets.topscreen_textures = textures;
  pub.assets.ui_texture_pack = ui_pack;
  pub.assets.renderer_cache = cache;

  auto published = publish::publish_private_runtime(pub, t.services, CancelToken());
  ASSERT_TRUE(published) << published.error().message;

  const fs::path profile = t.inst / "Morrowgleam.launch.json";
  // The result is compared as a whole object, so an extra member fails the test just as a missing
  // or wrong one does.
  const JsonObject expected_result{{"status", "ready"},
                                   {"plugin", text_of(t.private_plugin())},
                                   {"plugin_sha256", t.plugin_sha256()},
                                   {"launch_profile", text_of(profile)},
                                   {"topscreen_config", text_of(t.config("topscreen_ui.json"))}};
  EXPECT_EQ(*published, expected_result);

  // The plugin is copied under its digest, and no temporary copy is left beside it.
  EXPECT_EQ(kelvo_test::read_file(t.private_plugin()), t.plugin_bytes);
  // The library name comes from the host's release row, so the expected layout follows the
  // platform the test runs on. The listing has to be exactly two entries, the digest folder and
  // the library inside it; a leftover temporary would be a third.
  const std::string library(kelvo_core::layout::host_release().title_aot_library);
  EXPECT_EQ(PublishTree::listing(t.inst / "private-plugins"),
            (std::vector<std::string>{t.plugin_sha256(), t.plugin_sha256() + "/" + library}));

  // The placed runtime is asked first on its own, then with the copied plugin in place.
  const fs::path runtime =
      t.package / kelvo_base::os::path_from_utf8(kelvo_core::layout::host_release().playable_title);
  // An ASSERT and not an EXPECT, because the lines below index entries 0 and 1 and would read past
  // the end of a shorter list.
  ASSERT_EQ(t.services.product_calls.size(), 2u);
  EXPECT_EQ(t.services.product_calls[0].runtime, runtime);
  EXPECT_FALSE(t.services.product_calls[0].plugin.has_value());
  EXPECT_EQ(t.services.product_calls[1].runtime, runtime);
  EXPECT_EQ(t.services.product_calls[1].plugin, t.private_plugin());
  // This flag was recorded at the moment of the query. Looking at the disk now could not show that
  // the copy was finished before the runtime was asked to load it.
  EXPECT_TRUE(t.services.product_calls[1].plugin_present);

  // Settings from the runtime's defaults, the desktop TopScreen document, the save folder.
  EXPECT_EQ(kelvo_test::read_file(t.config("Ostrelin.json")),
            kelvo_base::legacy_json::pretty_file_bytes(*t.services.product_document(false).find("default_config")));
  // The TopScreen document differs by platform: the desktop one has no touch_layout member, while
  // the Android test expects it to be true.
  const JsonObject topscreen = load(t.config("topscreen_ui.json"));
  EXPECT_EQ(core_test::member(topscreen, "schema"), "dir3o_topscreen_ui_v2");
  EXPECT_EQ(topscreen.find("touch_layout"), nullptr);
  EXPECT_TRUE(fs::is_directory(t.data / "savedata"));
  // Publishing creates the save folder but neither of these two paths, even though managed data
  // paths are on.
  EXPECT_FALSE(present_on_disk(t.data / "runtime-state.json"));
  EXPECT_FALSE(present_on_disk(t.data / "savestates"));

  // The launch profile routes the assets (the missing cache folder too) and the title's folders.
  const auto args = profile_arguments(profile);
  // Paths inside the installation folder are written against ${profile_dir}. The texture file in
  // the data folder under mods/topscreen/k1, for example, becomes
  // ${profile_dir}/data/mods/topscreen/k1/atlas_overrides.z3az. The resource root is written
  // against ${runtime_dir} instead.
  EXPECT_EQ(after(args, "--title-plugin"), "${profile_dir}/private-plugins/" + t.plugin_sha256() + "/" + library);
  EXPECT_EQ(after(args, "--topscreen-texture-overrides"), "${profile_dir}/data/mods/topscreen/k1/atlas_overrides.z3az");
  EXPECT_EQ(after(args, "--ui-texture-pack"), "${profile_dir}/data/mods/ui/vanilla-hud");
  EXPECT_EQ(after(args, "--renderer-cache-directory"), "${profile_dir}/data/cache/renderer");
  EXPECT_EQ(after(args, "--title-id"), "0004000000F70C00");
  EXPECT_EQ(after(args, "--resource-root"), "${runtime_dir}/resources");

  // The receipt replaces the earlier one whole; every other member of the state is kept.
  const JsonObject state = t.state();
  // The receipt is taken out of both sides, since it is meant to differ. What remains, including
  // the module record put in before publishing, must serialize to the same bytes.
  EXPECT_EQ(file_form(without_runtime(state)), file_form(without_runtime(before)));
  const JsonObject& receipt = *state.find("runtime")->as_object();
  EXPECT_EQ(core_test::member(receipt, "target"), kelvo_core::layout::host_release().target);
  EXPECT_EQ(core_test::member(receipt, "runtime_sha256"), t.services.runtime_sha256);
  EXPECT_EQ(stored_path(receipt, "plugin", t.title), t.private_plugin());
  EXPECT_EQ(core_test::member(receipt, "plugin_sha256"), t.plugin_sha256());
  EXPECT_EQ(core_test::member(receipt, "launch_profile_sha256"), sha_of_file(profile));
  EXPECT_EQ(core_test::member(receipt, "topscreen_textures.sha256"), sha_of_file(textures));
  EXPECT_EQ(stored_path(receipt, "renderer_cache.path", t.title), cache);
  // The path is the sole member of this entry. The texture file above gets a digest beside its
  // path, but the cache folder does not even exist yet.
  EXPECT_EQ(receipt.find("renderer_cache")->as_object()->size(), 1u);
  EXPECT_EQ(core_test::member(receipt, "water_textures"), "<missing>");
  EXPECT_EQ(core_test::member(receipt, "data_routing.title_id"), "0004000000F70C00");
}

// On Android the plugin stays where the package has it: the result, the second query and the
// receipt all give its original path. A small title file names the library and its digest in place
// of a private copy.
TEST(PublishRuntime, AndroidPublicationWritesTheTitleFileAndCopiesNothing) {
  PublishTree t;
  const publish::RuntimePublication pub = t.android();
  auto published = publish::publish_private_runtime(pub, t.services, CancelToken());
  ASSERT_TRUE(published) << published.error().message;

  EXPECT_EQ(core_test::member(*published, "plugin"), text_of(t.plugin));
  EXPECT_FALSE(present_on_disk(t.inst / "private-plugins"));
  // Compared as a whole object, so the title file may hold these three members and nothing more.
  // The library is given as a bare file name, without a folder.
  EXPECT_EQ(load(t.inst / "Ostrelin.android.title.json"),
            (JsonObject{{"format", "ostrelin_android_title_v1"},
                        {"plugin_library", "title-plugin.bin"},
                        {"plugin_sha256", t.plugin_sha256()}}));

  // The runtime library is queried; the plugin it loads is the package's own.
  ASSERT_EQ(t.services.product_calls.size(), 2u);
  EXPECT_EQ(t.services.product_calls[0].runtime, t.android_runtime());
  EXPECT_EQ(t.services.product_calls[1].plugin, t.plugin);
  // The package carries a runtime library of its own under lib/arm64-v8a. Its bytes must be the
  // same after the publication.
  EXPECT_EQ(kelvo_test::read_file(t.package / "lib" / "arm64-v8a" / "libOstrelin.so"), "android runtime");

  EXPECT_TRUE(present_on_disk(t.config("Ostrelin.android.json")));
  EXPECT_FALSE(present_on_disk(t.config("Ostrelin.json")));
  EXPECT_EQ(core_test::member(load(t.config("topscreen_ui.json")), "touch_layout"), "true");

  const auto args = profile_arguments(t.inst / "Ostrelin.android.launch.json");
  // The Android profile has no plugin argument, in line with the title file naming the library.
  // The configuration argument points to the Android settings file, whose name differs from the
  // desktop one.
  EXPECT_EQ(after(args, "--title-plugin"), "<absent>");
  EXPECT_EQ(after(args, "--config"), "${profile_dir}/data/config/Ostrelin.android.json");
  EXPECT_EQ(core_test::member(t.state(), "runtime.target"), "aarch64-linux-android");
  EXPECT_EQ(core_test::member(t.state(), "runtime.plugin"), text_of(t.plugin));
}

// Calls publish_plugin directly with each mix of source, existing destination and expected digest.
// Success must leave the right bytes at the destination. Failure must leave what was there before:
// the older file, or nothing at all.
TEST(PublishRuntime, PluginCopyIsSkippedVerifiedAndNeverLeavesItsTemporary) {
  struct Case {
    std::string name;
    std::optional<std::string> destination_before;  // none: absent
    bool source_present;
    bool expect_source_digest;  // else a digest the source does not have
    std::string error;          // empty: success
    std::string destination_after;
  };
  const std::string source_bytes = "plugin bytes";
  // In the digest mismatch case the source hashes to something other than the 64 zeros asked for.
  // "older plugin" must survive, which shows that the copied bytes are verified before they take
  // the destination's place.
  const std::vector<Case> cases = {
      // The source is not even read when the destination already has the digest.
      {"already in place", source_bytes, false, true, "", source_bytes},
      {"copied when absent", std::nullopt, true, true, "", source_bytes},
      {"replaces other bytes", "older plugin", true, true, "", source_bytes},
      {"copy with another digest", "older plugin", true, false, "private whole-AOT plugin copy verification failed",
       "older plugin"},
      {"unreadable source", std::nullopt, false, true, "Cannot copy ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir tmp;
    const fs::path source = tmp / "package" / "plugin.bin";
    const fs::path folder = tmp / "private-plugins" / "abc";
    const fs::path destination = folder / "ostrelin_title_aot.dll";
    // The destination folder is made even when the source is missing, so the listing after a
    // failure looks at a real folder and an empty answer means that nothing was left in it.
    fs::create_directories(folder);
    if (c.source_present) core_test::write(source, source_bytes);
    if (c.destination_before) kelvo_test::write_file(destination, *c.destination_before);
    // Asking for the digest of source_bytes makes a faithful copy pass. The row of zeros is a
    // digest the source does not have, so it forces the verification failure without damaging any
    // file.
    const std::string expected =
        c.expect_source_digest ? kelvo_base::hashing::sha256_hex(source_bytes) : std::string(64, '0');

    auto done = publish::publish_plugin(source, destination, expected, CancelToken());
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().message;
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().message.starts_with(c.error)) << done.error().message;
      // The expected prefix also decides which detail is checked: an unreadable source must be
      // named by its path in the message, while a failed verification must carry the integrity
      // kind.
      if (c.error == "Cannot copy ") {
        EXPECT_NE(done.error().message.find(text_of(source)), std::string::npos);
      } else {
        EXPECT_EQ(done.error().kind, ErrorKind::ArtifactIntegrity);
      }
    }
    // Here an empty string means that the file must be absent, not that it is empty. No case
    // expects an empty plugin file.
    if (c.destination_after.empty()) {
      EXPECT_FALSE(present_on_disk(destination));
      EXPECT_TRUE(PublishTree::listing(folder).empty());
    } else {
      EXPECT_EQ(kelvo_test::read_file(destination), c.destination_after);
      EXPECT_EQ(PublishTree::listing(folder), std::vector<std::string>{"ostrelin_title_aot.dll"});
    }
  }
}

// Damages one configuration file at a time and expects the publication to stop with nothing new on
// disk. Because the undamaged file's counterpart is never created, both files must be read before
// either is written, whichever of the two is bad.
TEST(PublishRuntime, DamagedConfigurationFailsBeforeAnyConfigurationIsWritten) {
  struct Case {
    std::string file;
    std::string bytes;
    std::string other;  // the configuration file that must not be created
  };
  // The samples cover two kinds of damage: "[1, 2]" is valid JSON but not an object, and the other
  // two do not parse at all.
  const std::vector<Case> cases = {
      {"topscreen_ui.json", "[1, 2]\n", "Ostrelin.json"},
      {"topscreen_ui.json", "{\"schema\": \n", "Ostrelin.json"},
      {"Ostrelin.json", "settings\n", "topscreen_ui.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.bytes);
    PublishTree t;
    core_test::write(t.config(c.file), c.bytes);
    const std::string state_before = kelvo_test::read_file(t.state_file());
    // The expected message comes from loading the same damaged file with the shared loader, so the
    // test does not repeat the parser's wording and also shows that the publication passes the
    // error on unchanged.
    const std::string expected = kelvo_base::fsutil::load_json_object(t.config(c.file)).error().message;

    auto published = publish::publish_private_runtime(t.desktop(), t.services, CancelToken());
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message, expected);
    EXPECT_EQ(kelvo_test::read_file(t.config(c.file)), c.bytes);
    EXPECT_FALSE(present_on_disk(t.config(c.other)));
    EXPECT_FALSE(present_on_disk(t.data / "savedata"));
    EXPECT_FALSE(present_on_disk(t.inst / "Morrowgleam.launch.json"));
    // The plugin copy is missing too, so a configuration error stops the publication before it
    // touches the private plugin folder.
    EXPECT_FALSE(present_on_disk(t.private_plugin()));
    EXPECT_EQ(kelvo_test::read_file(t.state_file()), state_before);
  }
}

TEST(PublishRuntime, ExistingConfigurationIsReadAndKept) {
  PublishTree t;
  // The volume of 0.1 differs from the 0.8 in the runtime's defaults, and the text is on one line.
  // Resetting the file or writing it out again in the pretty form would change the bytes compared
  // below.
  const std::string settings = "{\"Audio\": {\"Volume\": 0.1}}\n";
  const std::string topscreen = "{\"schema\": \"dir3o_topscreen_ui_v2\", \"hud_scale\": 0.5}\n";
  core_test::write(t.config("Ostrelin.json"), settings);
  core_test::write(t.config("topscreen_ui.json"), topscreen);
  auto published = publish::publish_private_runtime(t.desktop(), t.services, CancelToken());
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(kelvo_test::read_file(t.config("Ostrelin.json")), settings);
  EXPECT_EQ(kelvo_test::read_file(t.config("topscreen_ui.json")), topscreen);
}

TEST(PublishRuntime, EveryAssetIsCheckedBeforeThePluginOrProfileIsWritten) {
  using Assets = publish::RuntimeAssets;
  struct Case {
    std::string name;
    // Each case picks what it needs from three paths: a file that exists, a path that does not,
    // and a folder path the loop leaves uncreated. A case that needs the folder on disk creates it
    // itself.
    std::function<void(Assets&, const fs::path& present_file, const fs::path& absent, const fs::path& folder)> set;
    std::string message;
  };
  // Where a case breaks two rules at once, the expected message shows which check comes first. A
  // layer without messages, for instance, is refused for the missing partner even though its
  // folder was never created.
  const std::vector<Case> cases = {
      {"texture pack", [](Assets& a, auto&, auto& absent, auto&) { a.topscreen_textures = absent; },
       "TopScreen texture pack is missing before activation"},
      {"link animations", [](Assets& a, auto&, auto& absent, auto&) { a.topscreen_link_animations = absent; },
       "RoreruReruvi 3.0 Link animations are missing before activation"},
      {"HD atlas", [](Assets& a, auto&, auto& absent, auto&) { a.topscreen_ui_atlas_hd = absent; },
       "HD UI atlas is missing before activation"},
      {"HD pack without receipt",
       [](Assets& a, auto&, auto&, auto& folder) {
         fs::create_directories(folder / "common");
         a.ui_texture_pack = folder;
       },
       "HD UI texture pack is missing before activation"},
      {"HD pack without common textures",
       [](Assets& a, auto&, auto&, auto& folder) {
         core_test::write(folder / "source.json", "{}");
         a.ui_texture_pack = folder;
       },
       "HD UI texture pack is missing before activation"},
      {"water catalog is a folder", [](Assets& a, auto&, auto&, auto& folder) { a.water_textures = folder; },
       "Water texture catalog is missing before activation"},
      {"scene lights", [](Assets& a, auto&, auto& absent, auto&) { a.scene_lights = absent; },
       "Scene light catalog is missing before activation"},
      // The program pack is checked before the overlay.
      {"program pack before overlay",
       [](Assets& a, auto&, auto& absent, auto&) {
         a.romfs_overlay = absent;
         a.title_program_pack = absent;
       },
       "Title program pack is missing before activation"},
      {"overlay", [](Assets& a, auto&, auto& absent, auto&) { a.romfs_overlay = absent; },
       "RomFS mod overlay is missing before activation"},
      {"layer without messages", [](Assets& a, auto&, auto&, auto& folder) { a.title_romfs_layer = folder; },
       "Prepared MM layer and guarded messages must be published together"},
      {"messages without layer", [](Assets& a, auto& file, auto&, auto&) { a.title_message_edits = file; },
       "Prepared MM layer and guarded messages must be published together"},
      // The messages are checked before the layer is verified.
      {"missing messages",
       [](Assets& a, auto&, auto& absent, auto& folder) {
         fs::create_directories(folder);
         a.title_romfs_layer = folder;
         a.title_message_edits = absent;
       },
       "Prepared title messages are missing"},
      {"shader pack", [](Assets& a, auto&, auto& absent, auto&) { a.pica_shader_pack = absent; },
       "Prepared PICA shader pack is missing before activation"},
  };
  // A refused publication writes none of what the cases look at, so they share one tree, each
  // with assets of its own.
  PublishTree t;
  // Read once, before the loop, because no refused publication may change the state. A write by
  // any case would then fail that case and the ones after it.
  const std::string state_before = kelvo_test::read_file(t.state_file());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The tree is shared, so the recorded queries are emptied for each case. Otherwise the count
    // of 1 expected below would grow from case to case.
    t.services.product_calls.clear();
    const fs::path assets = t.data / "assets" / std::to_string(i);
    const fs::path present = assets / "present.bin";
    core_test::write(present, "asset");
    publish::RuntimePublication pub = t.desktop();
    // This folder does not exist either, yet it is no reason to refuse. The error must still be
    // the one for the case's own asset.
    pub.assets.renderer_cache = t.data / "cache" / "renderer";
    c.set(pub.assets, present, assets / "absent.bin", assets / "folder");

    auto published = publish::publish_private_runtime(pub, t.services, CancelToken());
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message, c.message);
    EXPECT_EQ(published.error().kind, ErrorKind::PreparationFailed);
    EXPECT_FALSE(present_on_disk(t.private_plugin()));
    EXPECT_FALSE(present_on_disk(t.inst / "Morrowgleam.launch.json"));
    EXPECT_EQ(kelvo_test::read_file(t.state_file()), state_before);
    // One query means that the assets are checked after the runtime has described itself and
    // before it is asked to load the plugin.
    EXPECT_EQ(t.services.product_calls.size(), 1u);
  }
}

// Both parts of the layer are present here, so the pairing and existence checks pass and the
// refusal has to come from verifying the layer's content.
TEST(PublishRuntime, AnInterfaceLayerMustVerify) {
  PublishTree t;
  const fs::path generation = t.data / "prepared" / "mm3d-ui" / "g1";
  // The romfs folder is left empty, which is enough for verify_layer to reject it, as the ASSERT
  // below confirms before the publication runs.
  fs::create_directories(generation / "romfs");
  core_test::write(generation / "message_edits.json", "{}");
  publish::RuntimePublication pub = t.desktop();
  pub.assets.title_romfs_layer = generation / "romfs";
  pub.assets.title_message_edits = generation / "message_edits.json";
  const auto verified = kelvo_assets::mm3d_ui::verify_layer(generation / "romfs", CancelToken());
  ASSERT_FALSE(verified);

  auto published = publish::publish_private_runtime(pub, t.services, CancelToken());
  ASSERT_FALSE(published);
  // The verifier's own message must reach the caller unchanged. Calling verify_layer directly
  // gives the expected text without copying it into the test.
  EXPECT_EQ(published.error().message, verified.error().message);
  EXPECT_FALSE(present_on_disk(t.inst / "Morrowgleam.launch.json"));
}

// Runs the same failure on both platforms. The load query comes after the plugin or title file is
// placed, but before the launch profile and the title state are written, so the last two must be
// untouched.
TEST(PublishRuntime, APluginTheRuntimeDoesNotLoadLeavesProfileAndStateUnwritten) {
  for (const bool android : {false, true}) {
    SCOPED_TRACE(android ? "android" : "desktop");
    PublishTree t;
    t.services.plugin_loads = false;
    const publish::RuntimePublication pub = android ? t.android() : t.desktop();
    const std::string state_before = kelvo_test::read_file(t.state_file());

    auto published = publish::publish_private_runtime(pub, t.services, CancelToken());
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message, "The selected private title failed its native ABI preflight");
    // The profile path is taken from the publication because the file has a different name on each
    // platform.
    EXPECT_FALSE(present_on_disk(pub.launch_profile));
    EXPECT_EQ(kelvo_test::read_file(t.state_file()), state_before);
    // What the runtime was asked to load is in place; the transaction puts its target back.
    EXPECT_TRUE(present_on_disk(android ? pub.android->title_file : t.private_plugin()));
  }
}

// These faults are found before anything else happens: no query is recorded and no config folder
// appears. Compare the asset test, where one query has already been made.
TEST(PublishRuntime, ATitleWithoutManifestOrPluginIsRefusedBeforeTheRuntimeIsAsked) {
  struct Case {
    std::string name;
    std::function<std::string(PublishTree&, publish::RuntimePublication&)> set;  // "" when it cannot run here
    std::string message;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      // The prepared title loads through a link with the same bytes; only its name gives it away.
      {"manifest is a link",
       [](PublishTree& t, publish::RuntimePublication&) {
         // The manifest is copied elsewhere before it is removed, and the link then takes its old
         // name. Its content stays readable through that name, so the refusal can only be about
         // the link.
         const fs::path manifest = t.title / "process-manifest.json";
         const fs::path elsewhere = t.root / "manifest-copy.json";
         fs::copy_file(manifest, elsewhere);
         fs::remove(manifest);
         return kelvo_test::make_symlink(elsewhere, manifest);
       },
       "prepared title process manifest is unavailable", ErrorKind::InvalidInput},
      {"plugin missing",
       [](PublishTree& t, publish::RuntimePublication& p) {
         p.plugin = t.package / "absent.bin";
         return std::string();
       },
       "private whole-AOT plugin is invalid: ", ErrorKind::ArtifactIntegrity},
      {"plugin is a folder",
       [](PublishTree& t, publish::RuntimePublication& p) {
         p.plugin = t.package / "titles";
         return std::string();
       },
       "private whole-AOT plugin is invalid: ", ErrorKind::ArtifactIntegrity},
      {"plugin is a link",
       [](PublishTree& t, publish::RuntimePublication& p) {
         p.plugin = t.package / "linked-plugin.bin";
         return kelvo_test::make_symlink(t.plugin, p.plugin);
       },
       "private whole-AOT plugin is invalid: ", ErrorKind::ArtifactIntegrity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishTree t;
    // The publication is built first, so the case can point its plugin somewhere else or change
    // the finished tree underneath it.
    publish::RuntimePublication pub = t.desktop();
    // Some systems do not let a test create links. Such a case prints the reason and is passed
    // over without failing, and the remaining cases still run.
    if (const std::string why = c.set(t, pub); !why.empty()) {
      std::cout << "skipped " << c.name << ": " << why << "\n";
      continue;
    }
    auto published = publish::publish_private_runtime(pub, t.services, CancelToken());
    ASSERT_FALSE(published);
    EXPECT_TRUE(published.error().message.starts_with(c.message)) << published.error().message;
    // The integrity messages end with the resolved plugin path, which differs on each run. That is
    // why the table holds just the fixed beginning and the end is checked here.
    if (c.kind == ErrorKind::ArtifactIntegrity) {
      EXPECT_TRUE(published.error().message.ends_with(text_of(core_test::resolved(pub.plugin))));
    }
    EXPECT_EQ(published.error().kind, c.kind);
    EXPECT_TRUE(t.services.product_calls.empty());
    EXPECT_FALSE(present_on_disk(t.data / "config"));
  }
}

}  // namespace publish_runtime_test
