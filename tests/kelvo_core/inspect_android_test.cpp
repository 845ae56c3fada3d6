// The inspection of an Android installation: the application's native library folder holds
// the runtime and the title library, its profile folder the title file, the launch profile
// and the data. No Android build is needed: it is all files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "android_library_dir.hpp"
#include "fixtures/catalog_fixture.hpp"
#include "core_test_helpers.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/installation/inspect.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace state = kelvo_core::state;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// The constructor builds the fixture package for this target. The desktop_package case spells the
// same name out inside its expected message, so the two change together.
constexpr const char* kAndroid = "aarch64-linux-android";
// Both the file name of the copy in the library folder and the value of "plugin_library" in the
// title file, so a ready installation names the library it has.
constexpr const char* kTitleLibrary = "libostrelin_title_aot.so";
// Not the digest of a file made here. It goes into both active-title.json and the module entry of
// kelvo-state.json, so the two records agree.
constexpr const char* kAndroidModule = "ab12000000000000000000000000000000000000000000000000000000000000";

// The result is dereferenced unchecked, so the file must exist and be readable at the time of the
// call; the constructor therefore takes digests only after its copies and writes.
std::string file_digest(const fs::path& p) { return *state::file_sha256(p); }

using core_test::write;

void write_json(const fs::path& p, const JsonObject& o) { write(p, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(o))); }

// A ready Android installation: an Android package, the application's libraries as the
// package ships them, and a profile whose active title was activated from that package.
// Tests change a part and write it again.
struct AndroidInstallation {
  // The order of these members matters: `package` and `profile` are initialised from `dir`, `data`
  // from `profile` and `title` from `data`. Members are initialised in the order declared, so
  // moving one above its source would read it before it is constructed.
  kelvo_test::TempDir dir;
  // Not a folder under `dir`, because the catalog keeps the first native library folder of the
  // process. The constructor's copy_file calls throw if the target exists, so the folder must come
  // without these two libraries.
  fs::path libraries = kelvo_test::fresh_android_library_dir();
  kelvo_fixtures::FixturePackage package;
  fs::path profile;
  fs::path data;
  fs::path title;  // the prepared title folder
  // The title file and the receipt live here in memory; an edit reaches the disk only through
  // write_all.
  JsonObject title_file;
  JsonObject receipt;
  // data_root stays unset, so the data is found under the profile until the given_data_root case
  // sets it.
  kelvo_core::repair::RepairRequest request;

  // Order matters here: the libraries and the launch profile must be on disk before their digests
  // are taken, and both objects must be filled before write_all puts them on disk.
  AndroidInstallation()
      : package(kelvo_fixtures::make_fixture_package(
            dir / "pkg", {kelvo_fixtures::exact_recipe("demo-eur", kelvo_fixtures::make_synthetic_title(7))},
            {.target = kAndroid})),
        profile(dir / "profile"),
        data(profile / "data"),
        title(data / "titles" / "demo-eur" / "k1") {
    // The application's copies; the package keeps its own, which the inspection must not take.
    fs::copy_file(package.root / "lib" / "arm64-v8a" / "libOstrelin.so", libraries / "libOstrelin.so");
    // Copied under another name with the same bytes, so a digest taken from the package's plugin
    // also fits the application's copy.
    fs::copy_file(plugin_in_package(), libraries / kTitleLibrary);
    write(launch_profile(), R"({"format": "dir3o_native_game_launch_profile_v1"})");
    // "plugin_library" is a bare file name, looked for in the library folder; the two cases that
    // put a path there expect a refusal.
    title_file = JsonObject{{"format", "ostrelin_android_title_v1"},
                            {"plugin_library", kTitleLibrary},
                            {"plugin_sha256", file_digest(plugin_in_package())}};
    // Each digest fits its file at first. A case that replaces one of them makes the installation
    // look activated from other files, without touching the files themselves.
    receipt = JsonObject{{"runtime_sha256", file_digest(libraries / "libOstrelin.so")},
                         {"plugin_sha256", file_digest(plugin_in_package())},
                         {"launch_profile_sha256", file_digest(launch_profile())}};
    write_title_folder();
    // "directory" is relative to the data folder and must lead to the same place as the `title`
    // member.
    write_json(data / "active-title.json", JsonObject{{"format", "ostrelin_active_title_v1"},
                                                      {"directory", "titles/demo-eur/k1"},
                                                      {"recipe", "demo-eur"},
                                                      {"module_sha256", kAndroidModule}});
    write_all();
    request.package_root = package.root;
    request.android = kelvo_core::install::AndroidTarget{libraries, profile};
  }

  fs::path plugin_in_package() const { return package.root / "titles" / "demo-eur" / "title-plugin.bin"; }
  fs::path launch_profile() const { return profile / "Ostrelin.android.launch.json"; }
  fs::path title_file_path() const { return profile / "Ostrelin.android.title.json"; }

  // The prepared folder with the three kept inputs; its state is written by write_all.
  void write_title_folder() const {
    // The index below takes its size and digest from this same string, so the manifest can be
    // edited here alone.
    const std::string manifest = R"({"format": "dir3o_native_process_manifest_v1"})";
    write(title / "process-manifest.json", manifest);
    JsonObject inputs;
    // For "code" this writes code.bin with "code kept from the ROM" and records its path, its 22
    // bytes and their digest; "exheader" gives 26 bytes and "romfs" 23.
    for (const char* kind : {"code", "exheader", "romfs"}) {
      const std::string bytes = std::string(kind) + " kept from the ROM";
      write(title / (std::string(kind) + ".bin"), bytes);
      inputs.append_new(kind, JsonValue(JsonObject{{"path", std::string(kind) + ".bin"},
                                                   {"bytes", bytes.size()},
                                                   {"sha256", kelvo_base::hashing::sha256_hex(bytes)}}));
    }
    // The recipe and content key repeat the last two parts of the folder titles/demo-eur/k1, and
    // the paths inside are relative to that folder.
    write_json(title / "content.tap", JsonObject{{"format", "ostrelin_content_index_v1"},
                                                 {"private_local_artifact", true},
                                                 {"redistributable", false},
                                                 {"recipe", "demo-eur"},
                                                 {"content_key", "k1"},
                                                 {"process_manifest", JsonObject{{"path", "process-manifest.json"},
                                                                                 {"bytes", manifest.size()},
                                                                                 {"sha256", kelvo_base::hashing::sha256_hex(manifest)}}},
                                                 {"inputs", std::move(inputs)}});
  }

  // Writes `title_file` and `receipt` as they stand now, overwriting what is on disk. A case that
  // edits either object must call it afterwards, and one that corrupts or removes the title file
  // must not, or the damage is undone.
  void write_all() const {
    write_json(title_file_path(), title_file);
    // The receipt is stored under "runtime". The content, process and module entries say ready for
    // every test, so the differences between cases come from elsewhere.
    write_json(title / "kelvo-state.json", JsonObject{{"format", "ostrelin_kelvo_state_v1"},
                                                      {"recipe", "demo-eur"},
                                                      {"content_key", "k1"},
                                                      {"content", JsonObject{{"status", "ready"}}},
                                                      {"process", JsonObject{{"status", "ready"}}},
                                                      {"module", JsonObject{{"status", "ready"}, {"sha256", kAndroidModule}}},
                                                      {"runtime", receipt}});
  }

  // Inspects anew at each call, from the files and `request` as they are then, so a test can
  // inspect, change something and inspect again.
  JsonObject document() const { return *state::inspect(request).to_value(state::standard_explainer()).as_object(); }
};

using core_test::member;

// One row of the table: `arrange` damages or alters a ready installation, and the other fields say
// what the inspection must then report.
struct AndroidCase {
  std::string name;
  std::function<void(AndroidInstallation&)> arrange;
  // Compared in every case, unlike the three fields below.
  std::string status;
  std::string reason;   // "reason.kind"; empty when not checked
  std::string details;  // empty when not checked
  std::string file;     // "reason.file"; empty when not checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AndroidCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const AndroidCase& c, std::ostream* os) { *os << c.name; }

// Holds no state: each test body builds its own installation, so no case sees the changes of
// another.
class AndroidStates : public ::testing::TestWithParam<AndroidCase> {};

TEST_P(AndroidStates, ReportTheFirstFinding) {
  const AndroidCase& c = GetParam();
  AndroidInstallation inst;
  c.arrange(inst);
  const JsonObject doc = inst.document();
  // The whole document goes with each failed check, since the field that differs seldom tells why
  // the inspection decided as it did.
  const std::string text = kelvo_base::legacy_json::dumps(doc, {});
  EXPECT_EQ(member(doc, "status"), c.status) << text;
  // An empty expectation skips the check; it does not demand that the field be absent.
  if (!c.reason.empty()) {
    EXPECT_EQ(member(doc, "reason.kind"), c.reason) << text;
  }
  if (!c.details.empty()) {
    EXPECT_EQ(member(doc, "details"), c.details) << text;
  }
  if (!c.file.empty()) {
    EXPECT_EQ(member(doc, "reason.file"), c.file) << text;
  }
}

using core_test::change;

// Expected whole, so it must follow any rewording of the message. The same text covers a library
// that is missing, changed or named by a path.
const std::string kLibraryMismatch = "The installed title library does not match the package catalog";
const std::string kLaunchProfile = "The launch profile changed after activation or is missing";

// The name of each row becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inspection, AndroidStates,
    ::testing::Values(
        AndroidCase{"ready", [](AndroidInstallation&) {}, "ready", "", "", ""},
        // The desktop settings file is not the Android runtime's: only its own is read.
        AndroidCase{"desktop_settings_are_not_read",
                    [](AndroidInstallation& i) { write(i.data / "config" / "Ostrelin.json", "{oops"); }, "ready", "", "",
                    ""},
        AndroidCase{"corrupt_android_settings",
                    [](AndroidInstallation& i) { write(i.data / "config" / "Ostrelin.android.json", "{oops"); },
                    "repair_needed", "config_unreadable", "", "config/Ostrelin.android.json"},
        AndroidCase{"no_title_file", [](AndroidInstallation& i) { fs::remove(i.title_file_path()); }, "repair_needed",
                    "config_unreadable", "", "Ostrelin.android.title.json"},
        AndroidCase{"corrupt_title_file", [](AndroidInstallation& i) { write(i.title_file_path(), "[1, 2]"); },
                    "repair_needed", "config_unreadable", "", "Ostrelin.android.title.json"},
        AndroidCase{"no_title_library", [](AndroidInstallation& i) { fs::remove(i.libraries / kTitleLibrary); },
                    "incompatible", "package_integrity", kLibraryMismatch, ""},
        AndroidCase{"changed_title_library", [](AndroidInstallation& i) { change(i.libraries / kTitleLibrary); },
                    "incompatible", "package_integrity", kLibraryMismatch, ""},
        // A name that leaves the library folder is refused even when the file it reaches is
        // the right one.
        AndroidCase{"title_library_outside_the_library_folder",
                    [](AndroidInstallation& i) {
                      // The digest in the title file stays right and the package's plugin is
                      // intact, so only the name can cause the refusal.
                      i.title_file.insert_or_assign(
                          "plugin_library",
                          kelvo_base::os::path_to_utf8(i.plugin_in_package().lexically_relative(i.libraries)));
                      i.write_all();
                    },
                    "incompatible", "package_integrity", kLibraryMismatch, ""},
        AndroidCase{"title_library_by_absolute_path",
                    [](AndroidInstallation& i) {
                      // Joining a folder with an absolute path yields the absolute path alone, so
                      // a plain join would reach the package's own plugin.
                      i.title_file.insert_or_assign("plugin_library", kelvo_base::os::path_to_utf8(i.plugin_in_package()));
                      i.write_all();
                    },
                    "incompatible", "package_integrity", kLibraryMismatch, ""},
        AndroidCase{"title_file_names_another_library",
                    [](AndroidInstallation& i) {
                      // The library and the receipt still agree with each other; only the title
                      // file differs.
                      i.title_file.insert_or_assign("plugin_sha256", std::string(64, 'e'));
                      i.write_all();
                    },
                    "repair_needed", "receipt_mismatch",
                    "The Android title file names another title library than the receipt", ""},
        AndroidCase{"no_launch_profile", [](AndroidInstallation& i) { fs::remove(i.launch_profile()); },
                    "repair_needed", "receipt_mismatch", kLaunchProfile, ""},
        AndroidCase{"changed_launch_profile", [](AndroidInstallation& i) { change(i.launch_profile()); },
                    "repair_needed", "receipt_mismatch", kLaunchProfile, ""},
        AndroidCase{"launch_profile_without_recorded_digest",
                    [](AndroidInstallation& i) {
                      i.receipt.insert_or_assign("launch_profile_sha256", "");
                      i.write_all();
                      // The same change needs a repair in changed_launch_profile; here the receipt
                      // has no digest to hold against it.
                      change(i.launch_profile());
                    },
                    "ready", "", "", ""},
        // A package update replaced the runtime library: an update, whatever the title file
        // says of the receipt.
        AndroidCase{"runtime_replaced",
                    [](AndroidInstallation& i) {
                      i.receipt.insert_or_assign("runtime_sha256", std::string(64, '0'));
                      // Alone this gives the receipt_mismatch of title_file_names_another_library;
                      // together with a replaced runtime the update must win.
                      i.title_file.insert_or_assign("plugin_sha256", std::string(64, 'e'));
                      i.write_all();
                    },
                    "update_available", "", "", ""},
        AndroidCase{"title_library_replaced",
                    [](AndroidInstallation& i) {
                      // The title file keeps the digest of the present library, so it too now
                      // differs from the receipt, yet this must count as an update and not as a
                      // mismatch.
                      i.receipt.insert_or_assign("plugin_sha256", std::string(64, '1'));
                      i.write_all();
                    },
                    "update_available", "", "", ""},
        // The package's own copy of the runtime is there; the application's is not.
        AndroidCase{"no_runtime_library", [](AndroidInstallation& i) { fs::remove(i.libraries / "libOstrelin.so"); },
                    "repair_needed", "runtime_missing", "The installed game runtime is missing", ""},
        AndroidCase{"no_runtime_library_and_no_active_title",
                    [](AndroidInstallation& i) {
                      // Without the runtime the active title decides: with one the installation
                      // needs repair, as in the case above, and without one the package is
                      // incompatible.
                      fs::remove(i.libraries / "libOstrelin.so");
                      fs::remove(i.data / "active-title.json");
                    },
                    "incompatible", "missing_runtime", "The package has no game runtime", ""},
        AndroidCase{"no_active_title", [](AndroidInstallation& i) { fs::remove(i.data / "active-title.json"); },
                    "not_installed", "", "", ""},
        // A data root that is given wins over the profile's.
        AndroidCase{"given_data_root", [](AndroidInstallation& i) { i.request.data_root = i.dir / "elsewhere"; },
                    "not_installed", "", "", ""},
        // The activation root is the profile folder: an activation journal there is found.
        AndroidCase{"interrupted_activation",
                    [](AndroidInstallation& i) {
                      // An empty object is enough here: the case needs no valid journal entries to
                      // be reported as interrupted.
                      write(kelvo_core::transaction::journal_path(i.profile), "{}");
                    },
                    "repair_needed", "interrupted_activation", "An activation was interrupted", ""},
        AndroidCase{"desktop_package",
                    [](AndroidInstallation& i) {
                      // Only the package is swapped; the libraries, profile and receipt still
                      // belong to the Android one, and the target must be the finding reported.
                      i.request.package_root =
                          kelvo_fixtures::make_fixture_package(
                              i.dir / "desktop",
                              {kelvo_fixtures::exact_recipe("demo-eur", kelvo_fixtures::make_synthetic_title(7))},
                              {.target = "x86_64-w64-windows-gnu"})
                              .root;
                    },
                    "incompatible", "target_mismatch", "This package targets x86_64-w64-windows-gnu, not aarch64-linux-android",
                    ""}),
    [](const auto& info) { return info.param.name; });

TEST(AndroidInspection, ReadyReportsTheRecipeAndPackageVersion) {
  AndroidInstallation inst;
  // Nothing else in the installation mentions "fr", so the reported language can only come from
  // this file.
  write(inst.data / "config" / "game_language.json", R"({"selected": "fr"})");
  const JsonObject doc = inst.document();
  EXPECT_EQ(member(doc, "status"), "ready");
  EXPECT_EQ(member(doc, "recipe"), "demo-eur");
  EXPECT_EQ(member(doc, "language"), "fr");
}

TEST(AndroidInspection, UpdateNamesTheInstalledAndPresentRuntimes) {
  AndroidInstallation inst;
  const std::string old_runtime(64, '0');
  inst.receipt.insert_or_assign("runtime_sha256", old_runtime);
  inst.write_all();
  const JsonObject doc = inst.document();
  // Stops here on another status, since the two identities below are expected of an update.
  ASSERT_EQ(member(doc, "status"), "update_available");
  EXPECT_EQ(member(doc, "installed_package_identity.runtime_sha256"), old_runtime);
  // Computed from the application's library, while the installed identity above must repeat the
  // receipt.
  EXPECT_EQ(member(doc, "present_package_identity.runtime_sha256"), file_digest(inst.libraries / "libOstrelin.so"));
}

// The catalog keeps the first native library folder of the process; an inspection that names
// another cannot look at the right libraries and fails with an explanation.
TEST(AndroidInspection, AnotherNativeLibraryFolderFailsWithAnExplanation) {
  AndroidInstallation inst;
  // The first inspection of the process fixes the folder; this test may run before any other.
  ASSERT_NE(member(inst.document(), "status"), "failed");
  // This folder is never created, but the message expected below is about the folder already being
  // set, not about missing files.
  inst.request.android->native_library_dir = inst.dir / "other-libraries";
  const JsonObject doc = inst.document();
  EXPECT_EQ(member(doc, "status"), "failed");
  EXPECT_EQ(member(doc, "explanation.error.operation"), "inspect");
  // Only the start is compared, which leaves the rest of the message free to change.
  EXPECT_TRUE(member(doc, "explanation.details").starts_with("The native library directory is already set"))
      << member(doc, "explanation.details");
}

}  // namespace
