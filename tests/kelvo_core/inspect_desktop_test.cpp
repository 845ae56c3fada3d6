// The later steps of the inspection of a desktop installation: the active title, its module,
// the package's title module and runtime, the settings files, the installed runtime checked
// against its receipt, a newer package, and the game data kept from the ROM.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "core_test_helpers.hpp"
#include "desktop_installation.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"

namespace {

namespace fs = std::filesystem;
using core_test::DesktopInstallation;
using core_test::member;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

struct DesktopCase {
  std::string name;
  std::function<void(DesktopInstallation&)> arrange;
  std::string status;
  std::string reason;   // "reason.kind"; empty when the status has none
  std::string details;  // empty when not checked
  std::string file;     // "reason.file"; empty when not checked
};

void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

class DesktopStates : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(DesktopStates, ReportTheFirstFinding) {
  const DesktopCase& c = GetParam();
  DesktopInstallation inst;
  c.arrange(inst);
  const JsonObject doc = inst.document();
  const std::string text = kelvo_base::legacy_json::dumps(doc, {});
  EXPECT_EQ(member(doc, "status"), c.status) << text;
  EXPECT_EQ(member(doc, "reason.kind"), c.reason.empty() ? "<missing>" : c.reason) << text;
  if (!c.details.empty()) {
    EXPECT_EQ(member(doc, "details"), c.details) << text;
  }
  if (!c.file.empty()) {
    EXPECT_EQ(member(doc, "reason.file"), c.file) << text;
  }
}

using core_test::change;

// The package's runtime replaced by a package update: the catalogue names the new one.
void replace_runtime(DesktopInstallation& i) {
  change(i.runtime());
  i.package.catalog.find("runtime")->as_object()->insert_or_assign("sha256", DesktopInstallation::digest(i.runtime()));
  i.package.write_catalog();
}

const std::string kModuleNotReady = "The installed title module is not ready";

// The package's game module, which the runtime loads with every title.
fs::path game_module(const DesktopInstallation& i) {
  return i.package.root / std::string(kelvo_catalog::platform::host_row().game_module);
}

// One byte of the file changed, its size kept: only its digest tells.
void flip_one_byte(const fs::path& p) {
  std::string bytes = kelvo_test::read_file(p);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
  kelvo_test::write_file(p, bytes);
}

const std::string kGameModule = std::string(kelvo_catalog::platform::host_row().game_module);

INSTANTIATE_TEST_SUITE_P(
    Inspection, DesktopStates,
    ::testing::Values(
        DesktopCase{"ready", [](DesktopInstallation&) {}, "ready", "", "", ""},
        DesktopCase{"module_not_ready",
                    [](DesktopInstallation& i) {
                      i.module.insert_or_assign("status", "building");
                      i.write_state();
                    },
                    "repair_needed", "receipt_mismatch", kModuleNotReady, ""},
        DesktopCase{"module_of_another_activation",
                    [](DesktopInstallation& i) {
                      i.module.insert_or_assign("sha256", std::string(64, 'e'));
                      i.write_state();
                    },
                    "repair_needed", "receipt_mismatch", kModuleNotReady, ""},
        DesktopCase{"title_state_unreadable",
                    [](DesktopInstallation& i) { DesktopInstallation::write(i.title / "kelvo-state.json", "{oops"); },
                    "repair_needed", "receipt_mismatch", "", ""},
        DesktopCase{"revision_without_a_module_in_the_package",
                    [](DesktopInstallation& i) {
                      i.package.title("demo-eur").insert_or_assign("recipe", "demo-usa");
                      i.package.write_catalog();
                    },
                    "incompatible", "missing_title_module",
                    "The package has no precompiled module for the installed revision demo-eur", ""},
        DesktopCase{"title_module_missing_from_the_package", [](DesktopInstallation& i) { fs::remove(i.package_plugin()); },
                    "incompatible", "missing_title_module",
                    "The package's title module is missing: titles/demo-eur/title-plugin.bin", ""},
        DesktopCase{"unreadable_runtime_settings",
                    [](DesktopInstallation& i) { DesktopInstallation::write(i.data / "config" / "Ostrelin.json", "{oops"); },
                    "repair_needed", "config_unreadable", "", "config/Ostrelin.json"},
        DesktopCase{"unreadable_mod_settings",
                    [](DesktopInstallation& i) { DesktopInstallation::write(i.data / "config" / "romfs_mods.json", "[1]"); },
                    "repair_needed", "config_unreadable", "", "config/romfs_mods.json"},
        DesktopCase{"mod_settings_of_another_shape",
                    [](DesktopInstallation& i) { DesktopInstallation::write(i.data / "config" / "romfs_mods.json", "{}"); },
                    "repair_needed", "config_unreadable", "", "config/romfs_mods.json"},
        DesktopCase{"unreadable_language_settings",
                    [](DesktopInstallation& i) {
                      DesktopInstallation::write(i.data / "config" / "game_language.json", "\"fr\"");
                    },
                    "repair_needed", "config_unreadable", "", "config/game_language.json"},
        DesktopCase{"no_runtime_receipt",
                    [](DesktopInstallation& i) {
                      i.receipt.clear();
                      i.write_state();
                    },
                    "repair_needed", "receipt_mismatch", "The active title has no playable runtime receipt", ""},
        // Gone from both the package's name and the playable name: nothing the tool keeps brings
        // it back, so only the package extracted again does (a repair would fail for ever).
        DesktopCase{"runtime_missing",
                    [](DesktopInstallation& i) {
                      fs::remove(i.runtime());
                      fs::remove(i.playable());
                    },
                    "incompatible", "missing_runtime", "", ""},
        // The package still holds the runtime with the placed bytes: the repair places it again.
        DesktopCase{"runtime_not_placed", [](DesktopInstallation& i) { fs::remove(i.playable()); }, "repair_needed",
                    "runtime_missing", "", ""},
        DesktopCase{"runtime_placed_as_a_folder_without_the_packages_copy",
                    [](DesktopInstallation& i) {
                      fs::remove(i.runtime());
                      fs::remove(i.playable());
                      fs::create_directories(i.playable() / "inside");
                    },
                    "incompatible", "package_integrity", "", ""},
        DesktopCase{"runtime_unlike_the_catalogue", [](DesktopInstallation& i) { change(i.runtime()); }, "incompatible",
                    "package_integrity", "The package's game runtime does not match its catalog", ""},
        DesktopCase{"game_module_damaged", [](DesktopInstallation& i) { flip_one_byte(game_module(i)); },
                    "incompatible", "package_integrity",
                    "The package's game module is missing or damaged (Precompiled artifact failed integrity "
                    "validation: " + kGameModule + ")",
                    ""},
        DesktopCase{"game_module_missing", [](DesktopInstallation& i) { fs::remove(game_module(i)); }, "incompatible",
                    "package_integrity",
                    "The package's game module is missing or damaged (Precompiled artifact is missing: " + kGameModule +
                        ")",
                    ""},
        DesktopCase{"runtime_replaced_by_an_update", replace_runtime, "update_available", "", "", ""},
        DesktopCase{"title_module_replaced_by_an_update",
                    [](DesktopInstallation& i) {
                      i.package.title("demo-eur").find("plugin")->as_object()->insert_or_assign("sha256",
                                                                                                std::string(64, '1'));
                      i.package.write_catalog();
                    },
                    "update_available", "", "", ""},
        // The playable copy is what the receipt and the launch profile name.
        DesktopCase{"playable_copy_changed", [](DesktopInstallation& i) { change(i.playable()); }, "repair_needed",
                    "receipt_mismatch", "", ""},
        // What the runtime validation finds decides the state.
        DesktopCase{"launch_profile_changed", [](DesktopInstallation& i) { change(i.launch_profile()); }, "repair_needed",
                    "receipt_mismatch", "The launch profile changed after activation; run Kelvo again", ""},
        DesktopCase{"published_plugin_changed", [](DesktopInstallation& i) { change(i.plugin()); }, "repair_needed",
                    "receipt_mismatch", "", ""},
        DesktopCase{"runtime_of_another_platform",
                    [](DesktopInstallation& i) {
                      i.receipt.insert_or_assign("target", "aarch64-apple-darwin");
                      i.write_state();
                    },
                    "incompatible", "target_mismatch",
                    "Installed runtime belongs to another platform; run this platform's Kelvo", ""},
        DesktopCase{"kept_romfs_missing", [](DesktopInstallation& i) { fs::remove(i.title / "romfs.bin"); },
                    "needs_game_input", "", "The romfs data kept from your ROM is missing or changed", ""},
        DesktopCase{"kept_code_resized",
                    [](DesktopInstallation& i) { DesktopInstallation::write(i.title / "code.bin", "short"); },
                    "needs_game_input", "", "The code data kept from your ROM is missing or changed", ""}),
    [](const auto& info) { return info.param.name; });

TEST(DesktopInspection, ReadyNamesTheRecipeVersionAndLanguage) {
  DesktopInstallation inst;
  DesktopInstallation::write(inst.data / "config" / "game_language.json", R"({"selected": "de"})");
  DesktopInstallation::write(inst.package.root / "release-manifest.json", R"({"release": {"version": "1.4.2"}})");
  const JsonObject doc = inst.document();
  EXPECT_EQ(member(doc, "status"), "ready") << kelvo_base::legacy_json::dumps(doc, {});
  EXPECT_EQ(member(doc, "can_play"), "true");
  EXPECT_EQ(member(doc, "recipe"), "demo-eur");
  EXPECT_EQ(member(doc, "package_version"), "1.4.2");
  EXPECT_EQ(member(doc, "language"), "de");
}

TEST(DesktopInspection, AnUpdateNamesTheInstalledAndThePresentRuntime) {
  DesktopInstallation inst;
  const std::string installed = DesktopInstallation::digest(inst.runtime());
  replace_runtime(inst);
  DesktopInstallation::write(inst.package.root / "release-manifest.json", R"({"release": {"version": "2.0"}})");
  const JsonObject doc = inst.document();
  ASSERT_EQ(member(doc, "status"), "update_available") << kelvo_base::legacy_json::dumps(doc, {});
  EXPECT_EQ(member(doc, "can_play"), "false");
  EXPECT_EQ(member(doc, "installed_package_identity.runtime_sha256"), installed);
  EXPECT_EQ(member(doc, "present_package_identity.runtime_sha256"), DesktopInstallation::digest(inst.runtime()));
  EXPECT_EQ(member(doc, "present_package_identity.version"), "2.0");
}

// The data root's folder of the prepared games and the kept game data's folder and copies are
// the installation's own names: whatever else stands there (a link to the folder moved
// elsewhere, a dangling link, a link to itself, a file) is named, for the remedy that removes
// it as itself: repair for the prepared games' folder, which it rebuilds from the kept data,
// and the image given again for the kept data, which the install publishes anew.
TEST(DesktopInspection, WhatStandsAtTheKeptDataAndPreparedGameFoldersNamesItsRemedy) {
  struct Plant {
    const char* name;
    std::function<std::string(const fs::path& at, const fs::path& elsewhere)> plant;
  };
  const Plant plants[] = {
      {"a link to the folder moved elsewhere",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::rename(at, elsewhere);
         return kelvo_test::make_symlink(elsewhere, at);
       }},
      {"a dangling link",
       [](const fs::path& at, const fs::path& elsewhere) {
         kelvo_test::remove_all(at);
         return kelvo_test::make_symlink(elsewhere, at);
       }},
      {"a link to itself",
       [](const fs::path& at, const fs::path&) {
         kelvo_test::remove_all(at);
         return kelvo_test::make_symlink(at, at);
       }},
      {"a file",
       [](const fs::path& at, const fs::path&) {
         kelvo_test::remove_all(at);
         kelvo_test::write_file(at, "not a folder");
         return std::string();
       }},
  };
  struct Place {
    const char* name;
    std::function<fs::path(const DesktopInstallation&)> at;
    std::string status;
    std::string details;
  };
  const Place places[] = {
      {"the prepared games' folder", [](const DesktopInstallation& i) { return i.data / "titles"; }, "repair_needed",
       "The prepared game's folder is not a folder of the installation's own: "},
      {"the kept data's folder", [](const DesktopInstallation& i) { return i.data / "sources"; }, "needs_game_input",
       "The code data kept from your ROM is missing or changed"},
      {"the kept copy's name", [](const DesktopInstallation& i) { return i.data / "sources" / "s1"; },
       "needs_game_input", "The code data kept from your ROM is missing or changed"},
  };
  for (const Place& place : places) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(place.name) + ": " + plant.name);
      DesktopInstallation inst;
      // The kept inputs where an install keeps them: in their copy's folder below "sources".
      const fs::path kept = inst.data / "sources" / "s1";
      fs::create_directories(kept);
      JsonObject index = *kelvo_base::legacy_json::load_object(kelvo_test::read_file(inst.title / "content.tap"));
      for (const char* kind : {"code", "exheader", "romfs"}) {
        fs::rename(inst.title / (std::string(kind) + ".bin"), kept / (std::string(kind) + ".bin"));
        index.find("inputs")->as_object()->find(kind)->as_object()->insert_or_assign(
            "path", "../../../sources/s1/" + std::string(kind) + ".bin");
      }
      kelvo_test::write_file(inst.title / "content.tap", kelvo_base::legacy_json::dumps(JsonValue(index), {}));
      ASSERT_EQ(member(inst.document(), "status"), "ready") << kelvo_base::legacy_json::dumps(inst.document(), {});

      const fs::path at = place.at(inst);
      if (const std::string why = plant.plant(at, inst.dir / "elsewhere"); !why.empty()) {
        std::cout << "[  SKIPPED ] " << plant.name << ": " << why << "\n";
        continue;
      }
      const JsonObject doc = inst.document();
      EXPECT_EQ(member(doc, "status"), place.status) << kelvo_base::legacy_json::dumps(doc, {});
      if (place.status == "repair_needed") {
        EXPECT_EQ(member(doc, "reason.kind"), "receipt_mismatch");
        // Anything but a link to a folder at the name is found first by the check of every
        // folder name of the tool's own, in its words; the remedy is the same repair.
        const bool folder_link = std::string(plant.name) == "a link to the folder moved elsewhere";
        const std::string said = " is not a folder: the repair removes what stands there and makes the folder anew";
#ifdef _WIN32
        // Status shows the path with the user's name redacted.
        EXPECT_TRUE(member(doc, "details").ends_with(folder_link ? at.filename().string() : at.filename().string() + said))
            << member(doc, "details");
#else
        EXPECT_EQ(member(doc, "details"), folder_link ? place.details + kelvo_base::os::path_to_utf8(at)
                                                      : kelvo_base::os::path_to_utf8(at) + said);
#endif
      } else {
        EXPECT_TRUE(member(doc, "details").starts_with(place.details)) << member(doc, "details");
      }
    }
  }
}

// Sizes are checked always; contents only when asked for.
TEST(DesktopInspection, VerifyingSourcesRehashesTheKeptGameData) {
  DesktopInstallation inst;
  const fs::path romfs = inst.title / "romfs.bin";
  std::string bytes = kelvo_test::read_file(romfs);
  bytes[0] = static_cast<char>(bytes[0] ^ 1);
  kelvo_test::write_file(romfs, bytes);
  EXPECT_EQ(member(inst.document(false), "status"), "ready");
  const JsonObject verified = inst.document(true);
  EXPECT_EQ(member(verified, "status"), "needs_game_input") << kelvo_base::legacy_json::dumps(verified, {});
  EXPECT_EQ(member(verified, "can_play"), "true");
  EXPECT_NE(member(verified, "details"), "The romfs data kept from your ROM is missing or changed");
}

}  // namespace

namespace {

// A FIFO or a link to an endless device at the package's runtime program is the package's
// damage: status names it with the remedy that works (a clean package), not the repair that
// would refuse it, and neither waits on it nor reads it.
TEST(DesktopInspection, AFifoOrADeviceAtTheRuntimeIsTheDamagedPackage) {
  std::string skipped;
  for (const kelvo_test::EndlessFile& row : kelvo_test::endless_files()) {
    SCOPED_TRACE(row.name);
    DesktopInstallation inst;
    // The runtime as an install leaves it: placed under the playable name alone.
    fs::remove(inst.runtime());
    fs::remove(inst.playable());
    if (const std::string why = row.make(inst.playable()); !why.empty()) {
      skipped = why;
      continue;
    }
    ASSERT_EQ(inst.runtime(), inst.playable());
    const JsonObject doc = inst.document();
    const std::string text = kelvo_base::legacy_json::dumps(doc, {});
    EXPECT_EQ(member(doc, "status"), "incompatible") << text;
    EXPECT_EQ(member(doc, "reason.kind"), "package_integrity") << text;
    EXPECT_EQ(member(doc, "details"), "The package's game runtime " + kelvo_base::os::path_to_utf8(inst.playable()) +
                                          " is not a regular file: the package is damaged. Unpack a clean copy of "
                                          "the package")
        << text;
    EXPECT_EQ(member(doc, "explanation.id"), "package.component_missing") << text;
  }
  if (!skipped.empty()) GTEST_SKIP() << "this system cannot make the case: " << skipped;
}

}  // namespace
