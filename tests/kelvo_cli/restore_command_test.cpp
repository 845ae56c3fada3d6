// The restore subcommand as the real program runs it, on a package installed from the
// synthetic card image: a backup written by the backup subcommand is previewed, restored over
// changed saves, and a recovery then finds nothing left to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_native/desktop.hpp"
#include "cli_program.hpp"
#include "support/installed_package_suite.hpp"
#include "support/installable_package.hpp"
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

}  // namespace restore_command_test
