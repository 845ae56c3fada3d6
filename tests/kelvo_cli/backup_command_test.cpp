// The backup subcommand as the real program runs it, on a package installed from the synthetic
// card image: the plan, the written backup, and the two ways it fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_native/desktop.hpp"
#include "cli_program.hpp"
#include "support/installed_package_suite.hpp"
#include "support/installable_package.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/scoped_env.hpp"

namespace backup_command_test {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

kelvo_test::ProgramRun backup_run(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"backup"};
  all.insert(all.end(), args.begin(), args.end());
  return kelvo_cli_test::run_cli(all);
}

std::string error_doc(const std::string& message) {
  return "{\n  \"status\": \"error\",\n  \"error\": " + kelvo_base::legacy_json::dumps(JsonValue(message), {}) +
         "\n}\n";
}

class BackupCommand : public kelvo_test::InstalledPackageSuite<BackupCommand> {};

TEST_F(BackupCommand, PlanPrintsTheDocument) {
  const auto r = backup_run({"--plan", "--include", "mods", "--package-root", package_text()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{\n  \"format\": \"ostrelin_backup_plan_v1\",\n  \"game\": \"dir3o\",\n")) << r.out;
  // The members in the order the document gives them; a desktop installation keeps no touch
  // preferences of the front end's.
  EXPECT_NE(r.out.find("\n  \"units\": [\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("  ],\n  \"needs_touch_preferences\": false\n}\n")) << r.out;
}

TEST_F(BackupCommand, WritesTheBackupAndPrintsItsResult) {
  const fs::path destination = setup_->dir / "saved" / "oot.zip";
  fs::create_directories(destination.parent_path());
  const auto r = backup_run({kelvo_base::os::path_to_utf8(destination), "--package-root", package_text()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  auto doc = kelvo_base::legacy_json::load_object(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out;
  EXPECT_EQ(*doc->find("format"), JsonValue("ostrelin_backup_result_v1"));
  EXPECT_EQ(*doc->find("bytes"), JsonValue(static_cast<std::uint64_t>(fs::file_size(destination))));
  const auto opened = kelvo_core::backup::open_backup_for_game(destination, "dir3o", std::nullopt, kelvo_base::CancelToken());
  EXPECT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(BackupCommand, AFailedBackupIsExplainedAndPrinted) {
  const fs::path destination = setup_->dir / "absent" / "oot.zip";
  const auto r = backup_run({kelvo_base::os::path_to_utf8(destination), "--package-root", package_text()});
  EXPECT_EQ(r.status, 1);
  const std::string folder = kelvo_base::os::path_to_utf8(destination.parent_path());
  EXPECT_EQ(r.out, error_doc("The backup folder does not exist: " + folder));
  EXPECT_FALSE(fs::exists(destination.parent_path()));
}

#ifndef _WIN32
// An inventory that cannot be taken prints the error document alone, with no explanation.
TEST_F(BackupCommand, AnInventoryFailurePrintsTheErrorDocumentAlone) {
  kelvo_test::ScopedEnv env;
  env.set("FLATPAK_ID", "io.ostrelin.Ostrelin").set("XDG_DATA_HOME", "relative");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--plan", "--package-root", package_text()},
                                               std::vector<std::string>{"x.zip", "--package-root", package_text()}}) {
    const auto r = backup_run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_doc("Flatpak did not provide an absolute XDG_DATA_HOME"));
    EXPECT_EQ(r.err, "");
  }
}
#endif

// A folder the user keeps files in that is a link to a folder on a drive that is not there
// (unplugged): the backup is refused, naming the link and what it names, rather than answering
// success with the settings alone; nothing is written at the destination. The plan still shows
// what a backup would hold. Once the drive is back, the same backup holds the folder's files.
TEST_F(BackupCommand, ABackupRefusesWhileALinkedFolderItWouldHoldIsUnreachable) {
  const fs::path data = setup_->package.root / "data";
  struct Case {
    const char* label;
    const char* name;     // the installation's folder
    const char* unit;     // its unit in the backup
    std::vector<std::string> include;
  };
  const Case cases[] = {{"the save folder", "savedata", "save_data", {}},
                        {"a chosen optional folder", "mods", "mods", {"--include", "mods"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path own = data / c.name;
    const fs::path aside = data / (std::string(c.name) + ".aside");
    if (fs::exists(own)) fs::rename(own, aside);
    const fs::path target = setup_->dir / "drive" / c.name;
    const fs::path destination = setup_->dir / "unreachable" / "b.zip";
    fs::create_directories(destination.parent_path());
    const std::string no_link = kelvo_test::make_symlink(target, own);
    if (!no_link.empty()) {
      if (fs::exists(aside)) fs::rename(aside, own);
      GTEST_SKIP() << "links cannot be made here: " << no_link;
    }
    std::vector<std::string> args = {kelvo_base::os::path_to_utf8(destination)};
    args.insert(args.end(), c.include.begin(), c.include.end());
    args.insert(args.end(), {"--package-root", package_text()});
    const auto refused = backup_run(args);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    auto refusal = kelvo_base::legacy_json::load_object(refused.out);
    ASSERT_TRUE(refusal.has_value()) << refused.out;
    const std::string text = kelvo_base::os::path_to_utf8(own);
    EXPECT_EQ(*refusal->find("error"), JsonValue("The backup cannot reach " + text + ": " + text + " is a link to " +
                                                 kelvo_base::os::path_to_utf8(target) +
                                                 ", which is missing. Connect the drive that holds it, or remove "
                                                 "the link, and back up again"));
    EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 0);
    std::vector<std::string> plan_args = {"--plan"};
    plan_args.insert(plan_args.end(), c.include.begin(), c.include.end());
    plan_args.insert(plan_args.end(), {"--package-root", package_text()});
    EXPECT_EQ(backup_run(plan_args).status, 0);

    // The drive is back.
    fs::create_directories(target);
    kelvo_test::write_file(target / "kept.bin", "the user's");
    const auto written = backup_run(args);
    EXPECT_EQ(written.status, 0) << written.out << written.err;
    const auto opened =
        kelvo_core::backup::open_backup_for_game(destination, "dir3o", std::nullopt, kelvo_base::CancelToken());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    bool held = false;
    for (const auto& entry : opened->manifest.entries) held = held || (entry.unit == c.unit && entry.path == "kept.bin");
    EXPECT_TRUE(held);

    fs::remove(own);
    kelvo_test::remove_all(destination.parent_path());
    if (fs::exists(aside)) fs::rename(aside, own);
  }
}

}  // namespace backup_command_test
