// The restore subcommand as the real program runs it, on a package installed from the
// synthetic card image: a backup written by the backup subcommand is previewed, restored over
// changed saves, and a recovery then finds nothing left to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_native/desktop.hpp"
#include "cli_program.hpp"
#include "support/installed_package_suite.hpp"
#include "support/installable_package.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace restore_command_test {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

using kelvo_cli_test::run_cli_document;

class RestoreCommand : public kelvo_test::InstalledPackageSuite<RestoreCommand> {};

TEST_F(RestoreCommand, PreviewRestoreAndRecover) {
  kelvo_test::TempDir out;
  const fs::path saves = setup_->package.root / "data" / "savedata";
  fs::create_directories(saves / "slot");
  kelvo_test::write_file(saves / "slot" / "a.sav", "backed up");
  const std::string zip = kelvo_base::os::path_to_utf8(out.path() / "b.zip");
  const auto written = run_cli_document({"backup", zip, "--package-root", package_text()});
  ASSERT_EQ(written.status, 0) << written.out << written.err;

  kelvo_test::write_file(saves / "slot" / "a.sav", "changed since");
  kelvo_test::write_file(saves / "slot" / "new.sav", "made since");

  const auto preview = run_cli_document({"restore", zip, "--preview", "--package-root", package_text()});
  ASSERT_EQ(preview.status, 0) << preview.out << preview.err;
  EXPECT_EQ(*preview.doc.find("format"), JsonValue("ostrelin_restore_preview_v1"));
  EXPECT_EQ(kelvo_test::read_file(saves / "slot" / "a.sav"), "changed since");

  const auto restored = run_cli_document({"restore", zip, "--package-root", package_text()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(*restored.doc.find("format"), JsonValue("ostrelin_restore_result_v1"));
  EXPECT_EQ(kelvo_test::read_file(saves / "slot" / "a.sav"), "backed up");
  EXPECT_FALSE(fs::exists(saves / "slot" / "new.sav"));

  const auto recovered = run_cli_document({"restore", "--recover", "--package-root", package_text()});
  ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_EQ(JsonValue(recovered.doc), JsonValue(JsonObject{{"recovered", nullptr}}));

  // A selection that names no unit of the backup restores nothing and says so.
  const auto nothing = run_cli_document({"restore", zip, "--only", "no_such_unit", "--package-root", package_text()});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(*nothing.doc.find("error"), JsonValue("Nothing in this backup can be restored here"));
}

// A forged journal whose destination lies outside the installation, is its data root, or is a
// link to a folder outside is refused by the recovery command and the recovery job alike; the
// folder outside and the journal stay as they were.
TEST_F(RestoreCommand, ForgedJournalsAreRefusedByBothRecoveries) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = scratch / "outside";
  const std::string id = "20990101-000000";
  const fs::path planted = kelvo_core::restore::sibling(outside / "saves", id, "old");
  const fs::path data = setup_->package.root / "data";
  const fs::path journal = data / "backups" / ("restore-" + id) / "journal.json";
  for (const fs::path& folder : {outside / "saves", planted, journal.parent_path()}) fs::create_directories(folder);
  kelvo_test::write_file(outside / "saves" / "keep.sav", "keep");
  kelvo_test::write_file(planted / "planted.sav", "planted");
  const std::string no_link = kelvo_test::make_symlink(outside / "saves", data / "linked");
  auto journal_for = [&](const fs::path& destination) {
    const JsonObject group{{"name", "save_data"},
                           {"category", "saves"},
                           {"kind", "directory"},
                           {"destination", kelvo_base::os::path_to_utf8(destination)},
                           {"new", kelvo_base::os::path_to_utf8(kelvo_core::restore::sibling(destination, id, "new"))},
                           {"old", kelvo_base::os::path_to_utf8(kelvo_core::restore::sibling(destination, id, "old"))},
                           {"existed", false},
                           {"status", "swapped"},
                           {"added", kelvo_base::JsonArray{}},
                           {"snapshot", kelvo_base::JsonArray{}}};
    return kelvo_base::legacy_json::pretty_file_bytes(JsonObject{
        {"format", "ostrelin_restore_journal_v1"}, {"state", "applying"}, {"groups", kelvo_base::JsonArray{group}}});
  };
  const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": "restore_recover", "package_root": )" +
                              kelvo_base::legacy_json::dumps(JsonValue(package_text()), {}) + "}";
  const std::string refusal = "The restore journal names paths that its restore did not write";
  struct Case {
    const char* label;
    fs::path destination;
    std::string skip;
  };
  const Case cases[] = {{"outside the installation", outside / "saves", ""},
                        {"the data root itself", data, ""},
                        {"a link to a folder outside", data / "linked", no_link}};
  const std::string outside_digest = kelvo_test::kill_points::tree_sha256(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.skip.empty()) {
      std::cout << "[  SKIPPED ] " << c.label << ": " << c.skip << "\n";
      continue;
    }
    const std::string bytes = journal_for(c.destination);
    kelvo_test::write_file(journal, bytes);
    const auto command = kelvo_cli_test::run_cli({"restore", "--recover", "--package-root", package_text()});
    EXPECT_EQ(command.status, 1) << command.out << command.err;
    EXPECT_NE(command.out.find(refusal), std::string::npos) << command.out;
    const auto job = kelvo_cli_test::run_cli({"run-job", "-"}, request);
    EXPECT_NE(job.out.find(R"("event":"failed")"), std::string::npos) << job.out << job.err;
    EXPECT_NE(job.out.find(refusal), std::string::npos) << job.out;
    EXPECT_EQ(kelvo_test::kill_points::tree_sha256(outside), outside_digest);
    EXPECT_EQ(kelvo_test::read_file(journal), bytes);
  }
  // The suite's other tests find no unfinished restore.
  fs::remove_all(journal.parent_path());
  fs::remove(data / "linked");
}

}  // namespace restore_command_test
