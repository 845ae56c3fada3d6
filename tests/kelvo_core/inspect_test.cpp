/*
 * Checks the answer of the installation inspection for states that need no finished install: an
 * empty data root, a damaged or foreign package, a held lock, interrupted journals and a bad
 * active title record. A table row plants its files or lock in a fresh temporary installation, the
 * inspection runs once over it, and the resulting JSON document is compared with the row. The
 * folder fixture is built anew for a test, but a held lock lives in a variable of the whole
 * program, so it has to be let go before the fixture is destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "fixtures/catalog_fixture.hpp"
#include "core_test_helpers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/installation/inspect.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace state = kelvo_core::state;
using kelvo_base::JsonObject;

// A package for this host beside an empty data root, both below one temporary folder. The order of
// the members matters: package and data are initialised from dir, so dir has to be declared before
// them, and it is destroyed after them.
struct Installation {
  kelvo_test::TempDir dir;
  kelvo_fixtures::FixturePackage package;
  fs::path data;
  fs::path activation;

  Installation()
      : package(kelvo_fixtures::make_fixture_package(
            dir / "pkg", {kelvo_fixtures::exact_recipe("demo-eur", kelvo_fixtures::make_synthetic_title(7))},
            {.target = std::string(kelvo_catalog::platform::host_row().target)})),
        data(dir / "data") {
    fs::create_directories(data);
    // The layout code picks this folder from the package and the process environment, so the cases
    // plant their locks and journals below the folder it names for this host. It is worked out
    // once: a case that replaces the package later keeps the activation folder of the first one.
    activation = kelvo_core::layout::for_package(package.root, kelvo_base::os::EnvLookup::process(),
                                                 kelvo_core::layout::current_host())
                     ->activation_root;
  }

  // The request is built at the time of the call, so it sees whatever the case has changed by
  // then, a replaced package included.
  state::InstallationState inspect() const {
    kelvo_core::repair::RepairRequest request;
    request.package_root = package.root;
    request.data_root = data;
    return state::inspect(request);
  }
  // as_object() points into the temporary value, which lives until the end of this statement;
  // returning by value copies the object out in time.
  JsonObject document() const { return *inspect().to_value(state::standard_explainer()).as_object(); }
};

using core_test::member;

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters, digits and underscores.
struct StateCase {
  std::string name;
  std::function<void(Installation&)> arrange;
  std::string status;
  std::string reason;   // "reason.kind", empty when the status has none
  std::string details;  // empty when not checked
};

class States : public ::testing::TestWithParam<StateCase> {};

// A lock a case holds as another operation would; released before the installation's folder is
// removed (a held lock file cannot be deleted on Windows, and removing the folder would spin).
std::optional<kelvo_core::lock::KernelLock> held_installation_lock;

TEST_P(States, ReportTheFirstFinding) {
  Installation inst;
  GetParam().arrange(inst);
  const JsonObject doc = inst.document();
  EXPECT_EQ(member(doc, "format"), "ostrelin_installation_state_v1");
  EXPECT_EQ(member(doc, "status"), GetParam().status) << kelvo_base::legacy_json::dumps(doc, {});
  // An empty reason is skipped, not compared with a missing one: a row that leaves it empty says
  // nothing about "reason.kind".
  if (!GetParam().reason.empty()) {
    EXPECT_EQ(member(doc, "reason.kind"), GetParam().reason);
  }
  if (!GetParam().details.empty()) {
    EXPECT_EQ(member(doc, "details"), GetParam().details);
  }
  // The checks above are EXPECT, which carry on after a failure, so this line is still reached. An
  // ASSERT above it would return early, with the lock held while the folder is removed.
  held_installation_lock.reset();
}

using core_test::write;

std::string host_target() { return std::string(kelvo_catalog::platform::host_row().target); }

// Rows that plant two conditions at once fix which one wins: a held lock over an activation
// journal, and an activation journal over a restore journal.
INSTANTIATE_TEST_SUITE_P(
    Inspection, States,
    ::testing::Values(
        StateCase{"not_installed", [](Installation&) {}, "not_installed", "", ""},
        StateCase{"no_catalogue", [](Installation& i) { fs::remove(i.package.catalog_path()); }, "incompatible",
                  "missing_catalogue", ""},
        StateCase{"no_revisions", [](Installation& i) { fs::remove(i.package.recipes_path()); }, "incompatible",
                  "missing_catalogue", "The package has no supported game revisions (recipes/dir3o.json)"},
        StateCase{"other_target",
                  [](Installation& i) {
                    // The target has to differ from the host's wherever the test runs: on x86_64
                    // Linux the package is made for Android, on any other host for x86_64 Linux.
                    const std::string other = host_target() == "x86_64-unknown-linux-gnu" ? "aarch64-linux-android"
                                                                                           : "x86_64-unknown-linux-gnu";
                    i.package = kelvo_fixtures::make_fixture_package(
                        i.dir / "other", {kelvo_fixtures::exact_recipe("demo-eur", kelvo_fixtures::make_synthetic_title(7))},
                        {.target = other});
                  },
                  "incompatible", "target_mismatch", ""},
        StateCase{"no_runtime",
                  [](Installation& i) {
                    // The catalogue stays in place and still describes the package, so the finding
                    // is the runtime and not "missing_catalogue".
                    fs::remove(i.package.root / fs::path(std::string(kelvo_catalog::platform::host_row().runtime)));
                  },
                  "incompatible", "missing_runtime", "The package has no game runtime"},
        StateCase{"preparing_while_locked",
                  [](Installation& i) {
                    // Held by this test as another operation would hold it; the inspection
                    // sees it through its own handle and does not wait.
                    const auto path = kelvo_core::session::installation_lock_path(i.activation);
                    fs::create_directories(path.parent_path());
                    // Moved into the variable outside the case because a lock local to this lambda
                    // would be released on return, before the inspection runs.
                    held_installation_lock.emplace(*kelvo_core::lock::acquire(path));
                    // An activation journal does not change the answer while the lock is held.
                    write(kelvo_core::transaction::journal_path(i.activation), "{}");
                  },
                  "preparing", "", ""},
        StateCase{"preparing_while_activating",
                  [](Installation& i) {
                    // An activation's lock lies in the desktop layout's state folder on every host.
                    const auto path =
                        kelvo_core::session::installation_lock_path(i.activation);
                    fs::create_directories(path.parent_path());
                    held_installation_lock.emplace(*kelvo_core::lock::acquire(path));
                    // The same journal without the lock is the "interrupted_activation" row below:
                    // the lock is what turns "repair_needed" into "preparing".
                    write(kelvo_core::transaction::journal_path(i.activation), "{}");
                  },
                  "preparing", "", ""},
        StateCase{"interrupted_update",
                  [](Installation& i) { write(kelvo_core::update_gate::journal_path(i.activation), "{}"); },
                  "repair_needed", "interrupted_update", "An update was interrupted"},
        StateCase{"interrupted_activation",
                  [](Installation& i) {
                    write(kelvo_core::transaction::journal_path(i.activation), "{}");
                    // A second candidate for the reason; the row expects the activation to be the
                    // one reported.
                    write(i.data / "backups" / "restore-20240101-000000" / "journal.json", R"({"state": "copying"})");
                  },
                  "repair_needed", "interrupted_activation", "An activation was interrupted"},
        StateCase{"interrupted_restore",
                  [](Installation& i) {
                    write(i.data / "backups" / "restore-20240101-000000" / "journal.json", R"({"state": "complete"})");
                    // The unfinished restore stands beside a finished one of an earlier name, so a
                    // search that stopped at the first folder by name would miss it.
                    write(i.data / "backups" / "restore-20240102-000000" / "journal.json", R"({"state": "applying"})");
                  },
                  "repair_needed", "interrupted_restore", "A restore of a backup was interrupted"},
        StateCase{"finished_restores_are_no_finding",
                  [](Installation& i) {
                    // A restore that was rolled back has ended, so the answer is the same as for
                    // an empty data root.
                    write(i.data / "backups" / "restore-20240101-000000" / "journal.json", R"({"state": "rolled_back"})");
                  },
                  "not_installed", "", ""},
        StateCase{"removed_game",
                  [](Installation& i) {
                    // No title is installed here either; this record alone moves the answer from
                    // "not_installed" to "needs_game_input".
                    write(i.data / "prepared-game-removed.json",
                          R"({"format": "ostrelin_prepared_game_removed_v1", "recipe": "demo-eur"})");
                  },
                  "needs_game_input", "", "The game data prepared from your ROM was removed"},
        StateCase{"corrupt_active_title", [](Installation& i) { write(i.data / "active-title.json", "{oops"); },
                  "repair_needed", "config_unreadable", ""},
        StateCase{"foreign_active_title",
                  [](Installation& i) { write(i.data / "active-title.json", R"({"format": "other"})"); },
                  "repair_needed", "config_unreadable", "active-title.json has an unsupported format"}),
    [](const auto& info) { return info.param.name; });

// The table has no column for "reason.file", so the file's name is checked here with the same
// broken record.
TEST(Inspection, CorruptActiveTitleNamesTheFile) {
  Installation inst;
  write(inst.data / "active-title.json", "{oops");
  EXPECT_EQ(member(inst.document(), "reason.file"), "active-title.json");
}

// The record's folder with a NUL character would be read only up to it: the inspection fails,
// naming the member, instead of inspecting another folder.
TEST(Inspection, AnActiveTitleFolderWithANulFails) {
  Installation inst;
  // In a raw string the escape stays six plain characters, and the JSON reader turns it into the
  // NUL. Cut at that character, the folder would read "titles/a" instead of the whole text.
  write(inst.data / "active-title.json", R"({"format": "ostrelin_active_title_v1", "directory": "titles/a\u0000/../b"})");
  const JsonObject doc = inst.document();
  EXPECT_EQ(member(doc, "status"), "failed");
  EXPECT_EQ(member(doc, "explanation.error.operation"), "inspect");
  EXPECT_NE(kelvo_base::legacy_json::dumps(doc, {}).find("active-title.json directory must not contain a NUL character"),
            std::string::npos)
      << kelvo_base::legacy_json::dumps(doc, {});
}

// True needs two Windows targets that differ, as msvc and gnu do; equal targets, or a Linux one
// against a Windows one, give false.
TEST(Inspection, OtherWindowsTarget) {
  EXPECT_TRUE(state::other_windows_target("x86_64-pc-windows-msvc", "x86_64-w64-windows-gnu"));
  EXPECT_FALSE(state::other_windows_target("x86_64-w64-windows-gnu", "x86_64-w64-windows-gnu"));
  EXPECT_FALSE(state::other_windows_target("x86_64-unknown-linux-gnu", "x86_64-w64-windows-gnu"));
}

}  // namespace
