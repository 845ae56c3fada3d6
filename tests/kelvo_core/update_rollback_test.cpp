// The swap steps, the commit, the rollback and the recovery of a package update, on the small
// installation of update_tree.hpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/recovery.hpp"
#include "kelvo_core/update/update_result.hpp"
#include "kelvo_prepare/paths.hpp"
#include "activation_fixture.hpp"
#include "fixtures/catalog_fixture.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "support/json_print.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"
#include "update_tree.hpp"

namespace update_rollback_test {

namespace fs = std::filesystem;
namespace uj = kelvo_core::update_journal;
namespace kp = kelvo_test::kill_points;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using update_tree::Files;


// The points reached in this process while a recorder lives.
std::vector<std::string>* rollback_test_points = nullptr;
// The hook is a plain function and can carry no state, hence the pointer beside it. It is not
// checked for null, so the hook may be set only while the pointer is.
void rollback_test_record(std::string_view point) { rollback_test_points->emplace_back(point); }
// Collects the kill points passed during its lifetime. Only one may live at a time: a second would
// take over the pointer, and its end would switch off recording for the first as well.
struct PointRecorder {
  std::vector<std::string> points;
  PointRecorder() {
    // Set before the hook, and cleared after it in the destructor, so that a point reached in
    // between never meets a null pointer.
    rollback_test_points = &points;
    kelvo_base::kill_point::set_hook(&rollback_test_record);
  }
  ~PointRecorder() {
    kelvo_base::kill_point::set_hook(nullptr);
    rollback_test_points = nullptr;
  }
};

// The fields shared by the failures of journal, validation and rollback; only the message tells
// them apart.
void expect_journal_error(const KelvoError& e, const std::string& message) {
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.kind, ErrorKind::RecoveryRequired) << e.message;
  EXPECT_EQ(e.operation, ErrorOperation::Update) << e.message;
  EXPECT_EQ(e.reason, ErrorReason::RollbackFailure) << e.message;
}

// Gives each test a small installation in its own temporary folder with an update already pending:
// a staged package and a journal in the first state. The path members are initialised in the order
// they are declared, each from the one before, so they must not be reordered.
class UpdateTree : public ::testing::Test {
 protected:
  kelvo_test::TempDir dir;
  fs::path root = dir / "inst";
  fs::path update = root / ".kelvo-update";
  fs::path staging = root / update_tree::kStaging;

  void SetUp() override { update_tree::prepare(root); }

  // The part of the tree that is compared with update_tree::before() and after(). everything()
  // also shows the update folder, the staging folder and folders as such, whose content reads
  // "<folder>".
  Files installation() const { return update_tree::installation(kp::tree(root)); }
  std::map<std::string, std::string> everything() const { return kp::tree(root); }

  // Loads from disk on each call, so a test sees what was really stored and not the state of a
  // Journal object it still holds.
  uj::Journal journal() const {
    auto j = uj::Journal::load(root);
    if (!j || !*j) throw std::runtime_error("no journal");
    return std::move(**j);
  }
  // Changes the stored document directly and not through Journal, which lets a test set up
  // contents the update itself would not write. The journal on disk must still load at that point.
  void rewrite(const std::function<void(kelvo_base::JsonObject&)>& change) const {
    kelvo_base::JsonObject document = journal().document();
    change(document);
    update_tree::put(update / "journal.json", kelvo_base::legacy_json::pretty_file_bytes(JsonValue(document)));
  }
  std::string journal_state() const { return journal().state(); }

  // Runs the helper's steps in this process up to the given journal state.
  void advance_to(std::string_view state) {
    // One Journal object is carried through all the steps, in the order of a real update. A failed
    // ASSERT ends only this helper, so the test that called it goes on with the tree half way.
    uj::Journal j = journal();
    ASSERT_TRUE(uj::move_root_runtime_aside(j));
    ASSERT_TRUE(uj::replace_files(j));
    // The state moves on only after the files are in place. A stop before this line leaves
    // "replacing" in the journal, and a rollback has to cope with a partly swapped tree.
    ASSERT_TRUE(j.advance(uj::kStateReplaced));
    if (state == uj::kStateReplaced) return;
    auto targets = uj::activation_targets(root, root / "data");
    ASSERT_TRUE(targets);
    // No advance call follows: the backup step itself leaves the journal at "rebinding", which
    // BackupsKeepTheirPositionAndRecordAbsentTargetsAsNull confirms.
    ASSERT_TRUE(uj::back_up_activation(j, *targets));
    if (state == uj::kStateRebinding) return;
    // Stands in for the rebinding itself: writes the activation files as a finished update has
    // them, after their backups were taken.
    const Files after = update_tree::after();
    for (const char* path :
         {"Morrowgleam.exe", "Ostrelin.launch.json", "data/Ostrelin.launch.json", "data/Morrowgleam.launch.json"})
      update_tree::put(root / path, after.at(path));
    ASSERT_TRUE(j.advance(uj::kStateValidating));
    if (state == uj::kStateValidating) return;
    // For the states that follow validating, such as committed or recovery_failed.
    ASSERT_TRUE(j.advance(state));
  }
};

// ---- swap steps ----

TEST_F(UpdateTree, SwapKeepsEveryPreviousFileAndPrunesWhatTheRemovalEmptied) {
  // A leftover of an earlier attempt in a slot is replaced, not kept.
  update_tree::put(update / "old" / "kelvo" / "dir3o_game_module.dll", "leftover\n");
  // Done here are the move of the root runtime and the swap of the package files; no activation
  // file has been backed up yet.
  advance_to(uj::kStateReplaced);
  const Files before = update_tree::before();
  const auto tree = everything();
  // The root runtime goes to a folder of its own, ".root", so it cannot collide with the slots of
  // package files, which repeat the paths they had in the installation.
  EXPECT_EQ(tree.at(".kelvo-update/old/.root/Morrowgleam.exe"), before.at("Morrowgleam.exe"));
  EXPECT_EQ(tree.at(".kelvo-update/old/runtime/Ostrelin.exe"), before.at("runtime/Ostrelin.exe"));
  EXPECT_EQ(tree.at(".kelvo-update/old/kelvo/dir3o_game_module.dll"), before.at("kelvo/dir3o_game_module.dll"));
  EXPECT_EQ(tree.at(".kelvo-update/old/docs/legacy/notes.txt"), before.at("docs/legacy/notes.txt"));
  // An added file replaced nothing, so it has no slot; a rollback deletes the file instead of
  // restoring one.
  EXPECT_FALSE(tree.contains(".kelvo-update/old/titles/extra/new.dll"));
  EXPECT_FALSE(tree.contains("Morrowgleam.exe"));
  EXPECT_FALSE(tree.contains("docs/legacy"));  // pruned, while "docs" still holds a file
  EXPECT_TRUE(tree.contains("docs/readme.txt"));
  for (const auto& [path, bytes] : update_tree::staged()) EXPECT_EQ(tree.at(path), bytes) << path;
  EXPECT_TRUE(uj::validate_tuple(journal(), true));
}

// The user knows the live path and not the staging folder, so the message must name the place
// where the file was to go.
TEST_F(UpdateTree, SwapOfAMissingStagedFileNamesTheLivePath) {
  fs::remove(staging / "package" / "titles" / "extra" / "new.dll");
  uj::Journal j = journal();
  ASSERT_TRUE(uj::move_root_runtime_aside(j));
  auto swapped = uj::replace_files(j);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().message.starts_with("Cannot replace " + update_tree::utf8(root / "titles" / "extra" / "new.dll")))
      << swapped.error().message;
}

TEST_F(UpdateTree, RemovalOfAFileAlreadyGoneIsPassedOverBothWays) {
  // The plan found "docs/gone.txt" listed for removal but already missing: neither side.
  rewrite([](kelvo_base::JsonObject& o) {
    // Null on all four members says that the file exists neither before nor after the update.
    kelvo_base::JsonObject change;
    change.append_new("path", JsonValue("docs/gone.txt"));
    change.append_new("old_sha256", JsonValue(nullptr));
    change.append_new("old_bytes", JsonValue(nullptr));
    change.append_new("new_sha256", JsonValue(nullptr));
    change.append_new("new_bytes", JsonValue(nullptr));
    o.find("changes")->as_array()->emplace_back(std::move(change));
  });
  advance_to(uj::kStateReplaced);
  for (const auto& [path, bytes] : update_tree::staged()) EXPECT_EQ(everything().at(path), bytes) << path;
  uj::Journal j = journal();
  // The rollback must not report the missing file as lost previous bytes: a null old digest means
  // there is nothing to restore.
  auto rolled = uj::rollback(j, "the reason");
  ASSERT_TRUE(rolled) << rolled.error().message;
  EXPECT_EQ(installation(), update_tree::before());
}

// Setting the root runtime aside needs a record with a digest and a file to move. If one is
// missing, the step succeeds without even creating the "old" folder.
TEST_F(UpdateTree, RootRuntimeStaysWhereNothingIsToBeSetAside) {
  struct Case {
    const char* label;
    std::function<void(kelvo_base::JsonObject&)> change;
  };
  const Case cases[] = {
      {"no record", [](kelvo_base::JsonObject& o) { o.erase("root_runtime"); }},
      {"null digest",
       [](kelvo_base::JsonObject& o) {
         o.insert_or_assign("root_runtime", JsonValue(kelvo_base::JsonObject{{"path", "Morrowgleam.exe"}, {"sha256", nullptr}}));
       }},
  };
  for (const Case& c : cases) {
    rewrite(c.change);
    EXPECT_TRUE(uj::move_root_runtime_aside(journal())) << c.label;
    EXPECT_TRUE(fs::exists(root / "Morrowgleam.exe")) << c.label;
    EXPECT_FALSE(fs::exists(update / "old")) << c.label;
  }
  // Already gone: nothing to do either.
  fs::remove(root / "Morrowgleam.exe");
  // Puts the full journal back after the two cases above changed it, so that this time the record
  // is complete and only the file is missing.
  rewrite([&](kelvo_base::JsonObject& o) { o = update_tree::journal_document(root); });
  EXPECT_TRUE(uj::move_root_runtime_aside(journal()));
  EXPECT_FALSE(fs::exists(update / "old"));
}

TEST_F(UpdateTree, ActivationTargetsFollowTheActiveTitle) {
  const fs::path data = root / "data";
  // The active title of the prepared tree names no folder of its own, which gives the eight fixed
  // targets.
  auto eight = uj::activation_targets(root, data);
  ASSERT_TRUE(eight);
  // Both profile names: the runtime's and the playable title's, which the install writes.
  const std::vector<fs::path> expected = {root / "runtime" / "Ostrelin.exe", root / "Ostrelin.launch.json",
                                          data / "Ostrelin.launch.json",     root / "Morrowgleam.launch.json",
                                          data / "Morrowgleam.launch.json",  data / "active-title.json",
                                          data / "config" / "Ostrelin.json", data / "config" / "topscreen_ui.json"};
  // The order is part of the contract, because each backup is named after its target's position in
  // this list.
  EXPECT_EQ(*eight, expected);

  fs::create_directories(data / "titles" / "t1");
  // A title folder adds two files at the end, so the first eight positions stay the same.
  update_tree::put(data / "active-title.json", R"({"directory": "titles/t1"})");
  auto ten = uj::activation_targets(root, data);
  ASSERT_TRUE(ten);
  ASSERT_EQ(ten->size(), 10u);
  EXPECT_EQ((*ten)[8].filename(), "kelvo-state.json");
  EXPECT_EQ((*ten)[9].filename(), "installed-package.json");
  // The targets hold the resolved path, so the folders are compared as paths and not as text.
  EXPECT_TRUE(kelvo_catalog::paths::same_path((*ten)[8].parent_path(), kelvo_prepare::paths::resolve(data / "titles" / "t1").value()));
}

TEST_F(UpdateTree, BackupsKeepTheirPositionAndRecordAbsentTargetsAsNull) {
  advance_to(uj::kStateRebinding);
  const uj::Journal j = journal();
  EXPECT_EQ(j.state(), "rebinding");
  const JsonValue* records = j.document().find("activation_targets");
  ASSERT_TRUE(records && records->is_array());
  ASSERT_EQ(records->as_array()->size(), 8u);
  // Read after the swap: backup 0 therefore holds the new runtime and not the old one. A rollback
  // has to restore the activation files first and the package files after them, or the new runtime
  // would win.
  const Files after_swap = update_tree::installation(everything());
  // Listed in the order of the targets; a null pointer stands for a target that does not exist at
  // this stage.
  const char* live[] = {"runtime/Ostrelin.exe",         "Ostrelin.launch.json",   nullptr, nullptr,
                        "data/Morrowgleam.launch.json", "data/active-title.json", "data/config/Ostrelin.json",
                        nullptr};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& record = *(*records->as_array())[i].as_object();
    const fs::path backup = update / "activation" / (std::to_string(i) + ".bak");
    // An absent target keeps its place in the list with a null digest and gets no file. The
    // numbers on disk thus have gaps: 0.bak and 1.bak are followed by 4.bak.
    if (!live[i]) {
      EXPECT_TRUE(record.find("sha256")->is_null()) << i;
      EXPECT_FALSE(fs::exists(backup)) << i;
      continue;
    }
    EXPECT_EQ(kelvo_test::read_file(backup), after_swap.at(live[i])) << i;
    // The digest in the record is what a rollback later compares the backup with, so both must
    // come from the same bytes.
    EXPECT_EQ(*record.find("sha256")->as_string(), kelvo_base::hashing::sha256_hex(after_swap.at(live[i]))) << i;
  }
}

// ---- commit and discard ----

TEST_F(UpdateTree, CommittedUpdateIsFinishedAndItsTracesDiscarded) {
  // Runs the whole update in one go, without stopping at a state as advance_to does.
  ASSERT_TRUE(update_tree::run_update(root, false));
  EXPECT_EQ(installation(), update_tree::after());
  const auto tree = everything();
  for (const char* gone : {".kelvo-update/journal.json", ".kelvo-update/old", ".kelvo-update/activation",
                           ".update-1.1.0-4242/package", ".update-1.1.0-4242/proposal.json"})
    EXPECT_FALSE(tree.contains(gone)) << gone;
  // The helper copy outlives the discard, so the staging folder is left behind; cleanup_stale
  // removes it once no journal names it.
  EXPECT_TRUE(tree.contains(".update-1.1.0-4242/ostrelin-update-helper.exe"));
  auto result = kelvo_core::update::read_result(update / "result.json");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find("status")->as_string(), "updated");
  EXPECT_TRUE(result->find("error")->is_null());
  // An update that changed no setting reports an empty list, which is not the same as the null of
  // a journal without that member.
  EXPECT_EQ(*result->find("config_changes"), JsonValue(kelvo_base::JsonArray{}));
}

TEST_F(UpdateTree, FinishToleratesWhatAnEarlierRunAlreadyRemoved) {
  // A committed update is final: all that is left is to discard the old files, the backups and the
  // staged package.
  advance_to(uj::kStateCommitted);
  kelvo_test::remove_all(update / "old");
  kelvo_test::remove_all(staging);
  // As after a stop in the middle of the discard: folders that are already gone must not make
  // finish fail, or the journal would stay and block the installation.
  auto finished = uj::finish(journal());
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_FALSE(kelvo_core::update_gate::pending(root));
}

// finish deletes below the staging folder the journal names, so it accepts only a folder directly
// in the root whose name begins with ".update-".
TEST_F(UpdateTree, DiscardRefusesAStagingFolderOutsideTheInstallation) {
  advance_to(uj::kStateCommitted);
  fs::create_directories(dir / "elsewhere" / "package");
  update_tree::put(dir / "elsewhere" / "proposal.json", "{}");
  // In turn: no path, a folder elsewhere, the root itself, a name without the prefix, a path that
  // starts with a good name but climbs out, and a folder one level too deep.
  const std::string texts[] = {"",
                               update_tree::utf8(dir / "elsewhere"),
                               update_tree::utf8(root),
                               update_tree::utf8(root / "staging"),
                               update_tree::utf8(root / ".update-x" / ".." / ".." / "elsewhere"),
                               update_tree::utf8(root / ".update-x" / "inner")};
  for (const std::string& text : texts) {
    rewrite([&](kelvo_base::JsonObject& o) { o.insert_or_assign("staging", JsonValue(text)); });
    // Taken after the journal was rewritten, so the comparison below covers the whole tree with
    // the journal in it: the refusal has to come before the first deletion.
    const auto rewritten = everything();
    auto finished = uj::finish(journal());
    ASSERT_FALSE(finished) << text;
    expect_journal_error(finished.error(), std::string(uj::kStagingOutside));
    EXPECT_EQ(everything(), rewritten) << text;
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "package")) << text;
  }
}

// The second argument picks the side: false asks whether the tree holds the previous version, true
// whether it holds the new one.
TEST_F(UpdateTree, ValidationChecksOneSideExactly) {
  // Old side, untouched installation: passes; the root runtime must hold its digest.
  EXPECT_TRUE(uj::validate_tuple(journal(), false));
  auto new_side = uj::validate_tuple(journal(), true);
  ASSERT_FALSE(new_side);
  // The first entry that does not fit is named; in an untouched tree that is the runtime.
  expect_journal_error(new_side.error(), "runtime/Ostrelin.exe does not hold the expected version");

  update_tree::put(root / "Morrowgleam.exe", "other\n");
  auto old_side = uj::validate_tuple(journal(), false);
  ASSERT_FALSE(old_side);
  expect_journal_error(old_side.error(), "Morrowgleam.exe does not hold the previous version");
  // Without a digest the root runtime is not checked, so the altered file no longer matters.
  rewrite([](kelvo_base::JsonObject& o) {
    o.insert_or_assign("root_runtime", JsonValue(kelvo_base::JsonObject{{"path", "Morrowgleam.exe"}, {"sha256", nullptr}}));
  });
  EXPECT_TRUE(uj::validate_tuple(journal(), false));

  // A runtime missing from its folder is looked for under the playable-title name.
  const std::string runtime = update_tree::before().at("runtime/Ostrelin.exe");
  fs::remove(root / "runtime" / "Ostrelin.exe");
  update_tree::put(root / "Morrowgleam.exe", runtime);
  EXPECT_TRUE(uj::validate_tuple(journal(), false));
  // The other name counts only while the runtime is missing from its folder. A wrong file there
  // fails, though the right bytes still lie in the root.
  update_tree::put(root / "runtime" / "Ostrelin.exe", "other\n");
  EXPECT_FALSE(uj::validate_tuple(journal(), false));

  // A removed member must be absent on the new side.
  update_tree::put(root / "runtime" / "Ostrelin.exe", runtime);
  // The swap needs the previous runtime back in its folder, hence the restore just before.
  advance_to(uj::kStateReplaced);
  EXPECT_TRUE(uj::validate_tuple(journal(), true));
  update_tree::put(root / "docs" / "legacy" / "notes.txt", "back\n");
  auto removed = uj::validate_tuple(journal(), true);
  ASSERT_FALSE(removed);
  expect_journal_error(removed.error(), "docs/legacy/notes.txt does not hold the expected version");
}

// ---- rollback ----

TEST_F(UpdateTree, RollbackFromEveryStateRestoresTheOldTreeInReverseOrder) {
  // The empty string stands for a journal that has lost its "state"; even then the rollback must
  // go all the way back.
  for (const char* state : {"replacing", "replaced", "rebinding", "validating", "recovery_failed", ""}) {
    SCOPED_TRACE(state);
    // Each state starts from a newly prepared tree, since the rollback before it has used up the
    // journal and the staged package.
    kelvo_test::remove_all(root);
    update_tree::prepare(root);
    if (std::string_view(state) != "replacing") advance_to(*state ? state : "validating");
    if (!*state) rewrite([](kelvo_base::JsonObject& o) { o.erase("state"); });
    // Created after the tree was advanced, so the points of the swap do not get into the list.
    PointRecorder recorder;
    uj::Journal j = journal();
    auto rolled = uj::rollback(j, "the reason");
    ASSERT_TRUE(rolled) << rolled.error().message;
    EXPECT_EQ(installation(), update_tree::before());
    EXPECT_FALSE(fs::exists(update / "journal.json"));
    EXPECT_EQ(*rolled->as_object()->find("status")->as_string(), "rolled_back");
    EXPECT_EQ(*rolled->as_object()->find("error")->as_string(), "the reason");
    // The returned document and the stored one must agree byte for byte, as a later start reads
    // only the file.
    EXPECT_EQ(kelvo_test::read_file(update / "result.json"), kelvo_base::legacy_json::pretty_file_bytes(*rolled));
    std::vector<std::string> members;
    for (const std::string& p : recorder.points)
      if (p.starts_with("rollback.member.")) members.push_back(p);
    // Four package files, undone from the last to the first. A rollback that was cut off has
    // therefore restored the entries at the end of the list.
    EXPECT_EQ(members, (std::vector<std::string>{"rollback.member.3", "rollback.member.2", "rollback.member.1",
                                                  "rollback.member.0"}));
    // Nothing is left to do: a recovery finds no journal and changes nothing.
    const auto settled = everything();
    // Success with an empty optional means that there was nothing to recover.
    auto again = uj::recover(root);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(everything(), settled);
  }
}

TEST_F(UpdateTree, DamagedBackupFailsBeforeAnyActivationFileIsRestored) {
  advance_to(uj::kStateValidating);
  // Backup 0 stays good. Since nothing may change, this shows that all backups are checked before
  // the first of them is written back.
  update_tree::put(update / "activation" / "1.bak", "damaged\n");
  const auto stopped = everything();
  uj::Journal j = journal();
  auto rolled = uj::rollback(j, std::string(uj::kInterruptedReason));
  ASSERT_FALSE(rolled);
  expect_journal_error(rolled.error(), std::string(uj::kBackupDamaged));
  // Nothing changed but the journal and the result.
  auto now = everything();
  for (auto* tree : {&now}) {
    // A failed rollback records itself in these two files, so they are taken out of the
    // comparison; the rest must be as it was.
    tree->erase(".kelvo-update/journal.json");
    tree->erase(".kelvo-update/result.json");
  }
  auto expected = stopped;
  expected.erase(".kelvo-update/journal.json");
  EXPECT_EQ(now, expected);
  const uj::Journal failed = journal();
  EXPECT_EQ(failed.state(), "recovery_failed");
  // The journal keeps both texts, the reason for the rollback and then why the rollback failed;
  // the result below shows only the second.
  EXPECT_EQ(failed.text("error"), std::string(uj::kInterruptedReason) + "; rollback: " + std::string(uj::kBackupDamaged));
  auto result = kelvo_core::update::read_result(update / "result.json");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find("status")->as_string(), "recovery_required");
  EXPECT_EQ(*result->find("error")->as_string(), std::string(uj::kBackupDamaged));
}

TEST_F(UpdateTree, MissingPreviousBytesFailAndWhatWasRestoredStays) {
  advance_to(uj::kStateValidating);
  // Takes away the saved copy of the second entry. Going backwards, entries 3 and 2 are restored
  // before the failure and entry 0 is not reached.
  fs::remove(update / "old" / "kelvo" / "dir3o_game_module.dll");
  uj::Journal j = journal();
  auto rolled = uj::rollback(j, "reason");
  ASSERT_FALSE(rolled);
  expect_journal_error(rolled.error(), "The previous version of kelvo/dir3o_game_module.dll is missing or damaged");
  const Files now = installation();
  const Files before = update_tree::before();
  // Restored before the failure: the activation files, the root runtime and the later entries.
  for (const char* path : {"Ostrelin.launch.json", "Morrowgleam.exe", "docs/legacy/notes.txt"})
    EXPECT_EQ(now.at(path), before.at(path)) << path;
  // Did not exist before the update, so restoring it means deleting it.
  EXPECT_FALSE(now.contains("data/Ostrelin.launch.json"));
  EXPECT_FALSE(now.contains("titles/extra/new.dll"));
  // The file whose old copy is missing keeps its new bytes: it is not removed before its
  // replacement is known to be good.
  EXPECT_EQ(now.at("kelvo/dir3o_game_module.dll"), update_tree::after().at("kelvo/dir3o_game_module.dll"));
  // The update folder keeps everything for the next attempt.
  EXPECT_TRUE(fs::exists(update / "activation" / "0.bak"));
  EXPECT_TRUE(fs::exists(update / "old" / "runtime" / "Ostrelin.exe"));
  EXPECT_EQ(journal().state(), "recovery_failed");

  // Put back, the next rollback redoes only what is missing.
  update_tree::put(update / "old" / "kelvo" / "dir3o_game_module.dll", before.at("kelvo/dir3o_game_module.dll"));
  // Loaded again, as the stored state is now "recovery_failed". The entries that already hold
  // their old bytes are passed over, so repeating a rollback does no harm.
  uj::Journal again = journal();
  ASSERT_TRUE(uj::rollback(again, "reason"));
  EXPECT_EQ(installation(), before);
}

TEST_F(UpdateTree, RollbackStoppedInItsDiscardIsFinishedByTheNextOne) {
  advance_to(uj::kStateValidating);
  // Remembered so that parts of the update folder can be put back after the rollback has discarded
  // them.
  const auto validating = everything();
  uj::Journal j = journal();
  ASSERT_TRUE(uj::rollback(j, "reason"));
  // As if the discard had stopped after removing "old": the backups, the staged package and
  // the journal are still there.
  for (const auto& [path, bytes] : validating) {
    // Leaves out folders, which come back with their files, and the "old" folder, whose absence is
    // the point of the test.
    if (bytes == "<folder>" || path.starts_with(".kelvo-update/old")) continue;
    if (path.starts_with(".kelvo-update/") || path.starts_with(".update-")) update_tree::put(root / path, bytes);
  }
  // Makes sure the replay did bring the backups back; without them the recovery would be tested on
  // another state than the one meant.
  ASSERT_TRUE(fs::exists(update / "activation" / "0.bak"));
  auto again = uj::recover(root);
  ASSERT_TRUE(again) << again.error().message;
  // Works without "old" because the package files already hold their previous bytes. The backups
  // must not leave the new runtime of backup 0 behind either.
  EXPECT_EQ(installation(), update_tree::before());
  EXPECT_FALSE(fs::exists(update / "journal.json"));
}

TEST_F(UpdateTree, AddedRuntimeIsNotBroughtBackByARepeatedRollback) {
  // An update that adds the runtime executable, which is also an activation target.
  fs::remove(root / "runtime" / "Ostrelin.exe");
  // The first entry is the runtime. Null old values turn it from a replaced file into an added
  // one, so a rollback has to delete it.
  rewrite([](kelvo_base::JsonObject& o) {
    kelvo_base::JsonArray changes = *o.find("changes")->as_array();
    (*changes[0].as_object()).insert_or_assign("old_sha256", JsonValue(nullptr));
    (*changes[0].as_object()).insert_or_assign("old_bytes", JsonValue(nullptr));
    o.insert_or_assign("changes", JsonValue(std::move(changes)));
  });
  // Taken here rather than from update_tree::before(), which still has the runtime this case does
  // without.
  const Files old_tree = installation();
  advance_to(uj::kStateValidating);
  const auto validating = everything();
  uj::Journal j = journal();
  ASSERT_TRUE(uj::rollback(j, "reason"));
  EXPECT_EQ(installation(), old_tree);
  // As if the discard had stopped after removing the backups: the journal and the staged
  // package are still there.
  for (const auto& [path, bytes] : validating)
    if (bytes != "<folder>" && (path == ".kelvo-update/journal.json" || path.starts_with(".update-")))
      update_tree::put(root / path, bytes);
  // The journal still lists the runtime as a target with a digest, but both the file and its
  // backup are gone. The recovery must take the absence as the restored state and not as a lost
  // backup.
  auto again = uj::recover(root);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(installation(), old_tree);
}

// A journal is only a file, so the paths in it are checked before they are used: each case bends
// one path outward and expects a refusal with the tree unchanged.
TEST_F(UpdateTree, RollbackRefusesPathsOutsideTheInstallationAndTouchesNothing) {
  advance_to(uj::kStateValidating);
  fs::create_directories(dir / "outside");
  update_tree::put(dir / "outside" / "victim.txt", "keep\n");
  struct Case {
    const char* label;
    std::function<void(kelvo_base::JsonObject&)> change;
    std::string_view message;
  };
  const std::string victim = update_tree::utf8(dir / "outside" / "victim.txt");
  // Begins with the installation's own path but leads out of it through "..", so comparing the
  // beginning of the text would not be enough.
  const std::string climbing = update_tree::utf8(root / "data" / ".." / ".." / "outside" / "victim.txt");
  const auto with_target = [](std::string text) {
    return [text](kelvo_base::JsonObject& o) {
      kelvo_base::JsonArray targets = *o.find("activation_targets")->as_array();
      // A null digest says the target did not exist before the update, and a rollback deletes such
      // a file. If the path check failed, victim.txt would be gone.
      targets.emplace_back(kelvo_base::JsonObject{{"target", text}, {"sha256", nullptr}});
      o.insert_or_assign("activation_targets", JsonValue(std::move(targets)));
    };
  };
  const Case cases[] = {
      {"target outside", with_target(victim), uj::kTargetOutside},
      {"target climbing out", with_target(climbing), uj::kTargetOutside},
      {"root runtime outside",
       [](kelvo_base::JsonObject& o) {
         o.insert_or_assign("root_runtime", JsonValue(kelvo_base::JsonObject{{"path", "../outside/victim.txt"}, {"sha256", nullptr}}));
       },
       uj::kInvalidRootRuntime},
      {"staging outside",
       [&](kelvo_base::JsonObject& o) { o.insert_or_assign("staging", JsonValue(update_tree::utf8(dir / "outside"))); },
       uj::kStagingOutside},
  };
  const kelvo_base::JsonObject base = journal().document();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from the same good document each time, because the refused rollback before it has
    // stored its own failure in the journal.
    kelvo_base::JsonObject doc = base;
    c.change(doc);
    update_tree::put(update / "journal.json", kelvo_base::legacy_json::pretty_file_bytes(JsonValue(doc)));
    const Files installed = installation();
    uj::Journal j = journal();
    auto rolled = uj::rollback(j, "reason");
    ASSERT_FALSE(rolled);
    expect_journal_error(rolled.error(), std::string(c.message));
    EXPECT_EQ(installation(), installed);
    EXPECT_EQ(kelvo_test::read_file(dir / "outside" / "victim.txt"), "keep\n");
    // The saved files must survive the refusal, as a later rollback with a good journal needs
    // them.
    EXPECT_TRUE(fs::exists(update / "old" / "runtime" / "Ostrelin.exe"));
  }
}

// ---- recovery ----

TEST_F(UpdateTree, RecoveryWithoutAJournalLeavesTheGateAlone) {
  fs::remove(update / "journal.json");
  auto recovered = uj::recover(root);
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->has_value());
  // Without a journal the recovery returns before it takes the gate, so not even the gate file is
  // created.
  EXPECT_FALSE(fs::exists(kelvo_core::update_gate::gate_path(root)));
}

TEST_F(UpdateTree, RecoveryRefusesABusyGateAndAMovedInstallation) {
  advance_to(uj::kStateValidating);
  {
    // Held inside this block only; the rest of the test needs the gate free, or it would meet Busy
    // again.
    auto gate = kelvo_core::update_gate::take_for_update(root);
    ASSERT_TRUE(gate);
    auto busy = uj::recover(root);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, uj::kRecoveryBusy);
    EXPECT_EQ(busy.error().kind, ErrorKind::Busy);
    EXPECT_EQ(busy.error().reason, ErrorReason::UpdateInProgress);
    EXPECT_EQ(busy.error().paths, std::vector<fs::path>{kelvo_core::update_gate::gate_path(root)});
  }
  const fs::path moved = dir / "moved";
  // The journal holds full paths from the old place. Following them after a move would work on a
  // folder that is gone or belongs to another installation.
  fs::rename(root, moved);
  const auto journal_bytes = kelvo_test::read_file(moved / ".kelvo-update" / "journal.json");
  auto refused = uj::recover(moved);
  ASSERT_FALSE(refused);
  expect_journal_error(refused.error(), std::string(uj::kJournalMoved));
  // Not marked as failed: the journal stays byte for byte, so that moving the folder back still
  // allows a recovery.
  EXPECT_EQ(kelvo_test::read_file(moved / ".kelvo-update" / "journal.json"), journal_bytes);
}

// A journal never sets its own bounds: one naming a data root other than the tool's, or an
// activation target outside the activation root and that data root, is refused as unreadable
// before any file changes, in any state; the folder outside stays as it was.
TEST_F(UpdateTree, RecoveryRefusesAJournalThatSetsItsOwnBounds) {
  advance_to(uj::kStateValidating);
  const fs::path outside = dir / "outside";
  update_tree::put(outside / "victim.txt", "keep\n");
  update_tree::put(outside / "sub" / "other.bin", "other\n");
  const std::string victim = update_tree::utf8(outside / "victim.txt");
  // Adds a target that did not exist before the update, which a rollback would delete.
  const auto targeting = [](const std::string& target) {
    return [target](kelvo_base::JsonObject& o) {
      kelvo_base::JsonArray targets = *o.find("activation_targets")->as_array();
      targets.emplace_back(kelvo_base::JsonObject{{"target", target}, {"sha256", nullptr}});
      o.insert_or_assign("activation_targets", JsonValue(std::move(targets)));
    };
  };
  const auto data_root = [](JsonValue value) {
    return [value](kelvo_base::JsonObject& o) { o.insert_or_assign("data_root", value); };
  };
  struct Case {
    const char* label;
    // Applied in order to one copy of the journal, so a case can combine a false data root with a
    // target inside it.
    std::vector<std::function<void(kelvo_base::JsonObject&)>> changes;
  };
  const std::vector<Case> cases = {
      {"its own data root, with a target in it", {data_root(JsonValue(update_tree::utf8(outside))), targeting(victim)}},
      {"its own data root alone", {data_root(JsonValue(update_tree::utf8(outside)))}},
      {"a data root that is no text", {data_root(JsonValue(5))}},
      {"a target outside both roots", {targeting(victim)}},
      {"committed, with its own data root",
       {data_root(JsonValue(update_tree::utf8(outside))),
        [](kelvo_base::JsonObject& o) { o.insert_or_assign("state", JsonValue("committed")); }}},
  };
  // The good journal, kept as the starting point of each case and for the accepted recovery at the
  // end.
  const kelvo_base::JsonObject base = journal().document();
  // A digest of the whole folder outside, so that an added, changed or removed file there is
  // noticed.
  const std::string outside_digest = kp::tree_sha256(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kelvo_base::JsonObject doc = base;
    for (const auto& change : c.changes) change(doc);
    const std::string bytes = kelvo_base::legacy_json::pretty_file_bytes(JsonValue(doc));
    update_tree::put(update / "journal.json", bytes);
    // The recovery's own lock file aside, nothing in the installation changes.
    const auto without_locks = [this] {
      auto files = everything();
      // These files come from the lock that the recovery itself takes, so they say nothing about
      // the update.
      std::erase_if(files, [](const auto& kv) { return kv.first.starts_with("data/.kelvo-activation"); });
      return files;
    };
    const auto before = without_locks();
    auto refused = uj::recover(root);
    ASSERT_FALSE(refused);
    expect_journal_error(refused.error(), std::string(uj::kUnreadable));
    EXPECT_EQ(without_locks(), before);
    EXPECT_EQ(kp::tree_sha256(outside), outside_digest);
    // Unlike a failed rollback, this refusal stores no "recovery_failed": a journal that is not
    // believed is not written to.
    EXPECT_EQ(kelvo_test::read_file(update / "journal.json"), bytes);
  }

  // The data root the journal names is accepted when it is the one the tool resolved, however
  // it is spelled.
  update_tree::put(update / "journal.json", kelvo_base::legacy_json::pretty_file_bytes(JsonValue(base)));
  // The second argument is the data root the tool resolved. Here it goes through "." and
  // "config/..", so the two roots must be compared after resolving and not as text.
  auto recovered = uj::recover(root, root / "data" / "." / "config" / "..");
  ASSERT_TRUE(recovered) << recovered.error().message;
  ASSERT_TRUE(recovered->has_value());
  EXPECT_EQ(*(*recovered)->as_object()->find("status")->as_string(), "rolled_back");
  EXPECT_EQ(installation(), update_tree::before());
  EXPECT_EQ(kp::tree_sha256(outside), outside_digest);
}

TEST_F(UpdateTree, RunningGameStopsARollbackButNotAFinish) {
  advance_to(uj::kStateValidating);
  fs::create_directories(kelvo_core::session::session_lock_path(root).parent_path());
  // Plays the running game. The lock stays held to the end of the test, so the finish below runs
  // under it too.
  auto game = kelvo_core::lock::acquire(kelvo_core::session::session_lock_path(root));
  ASSERT_TRUE(game);
  const auto stopped = everything();
  // A rollback would replace files the game has in use, so it is refused before anything changes.
  auto refused = uj::recover(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, ErrorReason::GameRunning);
  auto now = everything();
  for (auto* t : {&now}) std::erase_if(*t, [](const auto& kv) { return kv.first.starts_with("data/.kelvo-activation"); });
  auto expected = stopped;
  std::erase_if(expected, [](const auto& kv) { return kv.first.starts_with("data/.kelvo-activation"); });
  EXPECT_EQ(now, expected);

  uj::Journal j = journal();
  // Once committed, only leftovers have to be removed and no live file changes, so the running
  // game is no obstacle.
  ASSERT_TRUE(j.advance(uj::kStateCommitted));
  auto finished = uj::recover(root);
  ASSERT_TRUE(finished) << finished.error().message;
  ASSERT_TRUE(finished->has_value());
  EXPECT_EQ(*(*finished)->as_object()->find("status")->as_string(), "updated");
  EXPECT_EQ(installation(), update_tree::after());
}

TEST_F(UpdateTree, RecoveryRollsBackAnInterruptedUpdate) {
  // Stops after the backups and before the activation files are rewritten, a state in which the
  // package files are new and the activation files still old.
  advance_to(uj::kStateRebinding);
  auto recovered = uj::recover(root);
  ASSERT_TRUE(recovered) << recovered.error().message;
  ASSERT_TRUE(recovered->has_value());
  const auto& result = *(*recovered)->as_object();
  EXPECT_EQ(*result.find("status")->as_string(), "rolled_back");
  EXPECT_EQ(*result.find("error")->as_string(), uj::kInterruptedReason);
  // An interruption has no underlying error to explain, so the member is left out and not set to
  // null.
  EXPECT_FALSE(result.contains("explanation"));
  EXPECT_EQ(installation(), update_tree::before());
}

// ---- stale staging folders ----

TEST_F(UpdateTree, StaleStagingFoldersGoExceptTheKeptOneAndLinksAreNeverFollowed) {
  // Candidates on both sides of the rule: a folder with content and the bare prefix have to go,
  // while another letter case and a plain file have to stay.
  fs::create_directories(root / ".update-0.9-1" / "package");
  fs::create_directories(root / ".update-");
  fs::create_directories(root / ".Update-0.9-2");
  update_tree::put(root / ".update-file", "a file\n");
  fs::create_directories(dir / "precious");
  update_tree::put(dir / "precious" / "keep.txt", "keep\n");
  // The helper returns the reason why no link could be made, empty when it worked. Some systems do
  // not allow links, so the check on the link below depends on it.
  const std::string why = kelvo_test::make_symlink(dir / "precious", root / ".update-link");

  kelvo_core::update::cleanup_stale(root);
  EXPECT_TRUE(fs::exists(staging / "ostrelin-update-helper.exe"));  // the pending journal's
  EXPECT_FALSE(fs::exists(root / ".update-0.9-1"));
  EXPECT_FALSE(fs::exists(root / ".update-"));
  EXPECT_TRUE(fs::exists(root / ".Update-0.9-2"));
  EXPECT_TRUE(fs::exists(root / ".update-file"));
  // Removing the link must not reach through it: the folder it points to keeps its file.
  EXPECT_EQ(kelvo_test::read_file(dir / "precious" / "keep.txt"), "keep\n");
  if (why.empty()) {
    EXPECT_FALSE(fs::is_symlink(root / ".update-link"));
  }

  // A journal without a text "staging" keeps nothing; without a journal nothing is kept either.
  rewrite([](kelvo_base::JsonObject& o) { o.insert_or_assign("staging", JsonValue(7)); });
  // With 7 as its "staging" the journal names no folder, so the one that was spared above is now
  // removed as well.
  kelvo_core::update::cleanup_stale(root);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(UpdateTree, KeptStagingFolderIsComparedByComponents) {
  rewrite([&](kelvo_base::JsonObject& o) {
    // A doubled separator and one at the end spell the same folder. Compared as text it would look
    // stale, and the pending update would lose its staged package.
    o.insert_or_assign("staging", JsonValue(update_tree::utf8(root) + "//" + update_tree::kStaging + "/"));
  });
  kelvo_core::update::cleanup_stale(root);
  EXPECT_TRUE(fs::exists(staging));
}

}  // namespace update_rollback_test

namespace update_rollback_test {

TEST_F(UpdateTree, DurableCopyReplacesWholeOrLeavesNothingBehind) {
  const fs::path destination = dir / "copies" / "deep" / "target.bin";
  // The two folders above the destination do not exist yet and are created by the copy.
  ASSERT_TRUE(uj::copy_synced(root / "kelvo" / "dir3o_game_module.dll", destination));
  EXPECT_EQ(kelvo_test::read_file(destination), update_tree::before().at("kelvo/dir3o_game_module.dll"));

  // The source is missing while an earlier copy lies at the destination: the failure must leave
  // that copy as it was.
  auto missing = uj::copy_synced(dir / "no-such-file", destination);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read " + update_tree::utf8(dir / "no-such-file")))
      << missing.error().message;
  EXPECT_EQ(kelvo_test::read_file(destination), update_tree::before().at("kelvo/dir3o_game_module.dll"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(destination.parent_path()))
    names.push_back(update_tree::utf8(entry.path().filename()));
  // A temporary file from either copy would appear here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"target.bin"});
}

TEST_F(UpdateTree, PruningStopsAtTheRootAndAtTheFirstFolderInUse) {
  fs::create_directories(root / "a" / "b" / "c");
  update_tree::put(root / "a" / "keep.txt", "x");
  // The named file need not exist; only the folders above it are looked at, from the deepest up.
  // "c" and then "b" are empty and go, and "a" stays because of keep.txt.
  uj::prune_empty_parents(root, "a/b/c/gone.bin");
  EXPECT_FALSE(fs::exists(root / "a" / "b"));
  EXPECT_TRUE(fs::exists(root / "a" / "keep.txt"));

  const fs::path lone = dir / "lone";
  fs::create_directories(lone / "x");
  uj::prune_empty_parents(lone, "x/gone.bin");
  EXPECT_FALSE(fs::exists(lone / "x"));
  // All folders below are gone and the root is empty too, yet it is not removed.
  EXPECT_TRUE(fs::exists(lone));
}

TEST_F(UpdateTree, InterruptedActivationIsSettledBeforeTheRollback) {
  advance_to(uj::kStateValidating);
  kelvo_core_test::ActivationTree activation(root);
  // Puts the activation's own files into their earlier state before it is interrupted, so there
  // are known bytes to come back to.
  activation.put(kelvo_core_test::ActivationTree::before());
  activation.interrupt();
  // Makes sure two journals are pending, that of the activation and that of the update.
  ASSERT_TRUE(fs::exists(activation.journal()));

  auto recovered = uj::recover(root);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_FALSE(fs::exists(activation.journal()));
  // The tree from before the update plus the files the interrupted activation has to give back.
  // Both journals must be undone to reach it.
  Files expected = update_tree::before();
  expected["ostrelin_title_aot.dll"] = "before 0\n";
  expected["data/titles/t1/kelvo-state.json"] = "before 3\n";
  EXPECT_EQ(installation(), expected);
}

TEST_F(UpdateTree, ActivationTargetsOutsideTheRootsStopTheRecovery) {
  advance_to(uj::kStateValidating);
  kelvo_core_test::ActivationTree activation(root);
  activation.interrupt();
  kelvo_base::JsonObject inner = kelvo_test::object(kelvo_test::read_file(activation.journal()));
  kelvo_base::JsonArray entries = *inner.find("entries")->as_array();
  (*entries[0].as_object()).insert_or_assign("target", JsonValue(update_tree::utf8(dir / "outside.dll")));
  inner.insert_or_assign("entries", JsonValue(std::move(entries)));
  update_tree::put(activation.journal(), kelvo_base::legacy_json::pretty_file_bytes(JsonValue(inner)));
  const Files stopped = installation();

  auto refused = uj::recover(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Pending activation targets differ; retry the original title installation");
  EXPECT_EQ(installation(), stopped);
  // The refusal comes before the rollback starts: the state is still "validating" and not
  // "recovery_failed", so the recovery can be tried again.
  EXPECT_EQ(journal().state(), "validating");
}

TEST(UpdateRecoverJob, RecoversThenRemovesStaleStagingFolders) {
  kelvo_test::TempDir dir;
  // The package is made for the platform the test runs on, so that the layout lookup and the
  // recovery accept it.
  const auto package = kelvo_fixtures::make_fixture_package(
      dir / "pkg", {kelvo_fixtures::exact_recipe("demo-eur", kelvo_fixtures::make_synthetic_title(7))},
      {.target = std::string(kelvo_catalog::platform::host_row().target)});
  // Asks the layout for the activation root instead of assuming it, since it need not be the
  // package folder.
  const fs::path activation = kelvo_core::layout::for_package(package.root, kelvo_base::os::EnvLookup::process(),
                                                              kelvo_core::layout::current_host())
                                  ->activation_root;
  fs::create_directories(activation / ".update-0.9-77" / "package");
  auto none = kelvo_core::update::recover_installation(package.root);
  ASSERT_TRUE(none) << none.error().message;
  // No pending update is a success with null; the stale folder is removed all the same.
  EXPECT_EQ(*none, kelvo_test::json(R"({"recovered": null})"));
  EXPECT_FALSE(fs::exists(activation / ".update-0.9-77"));

  // An interrupted update is rolled back first; its staging folder is stale afterwards.
  update_tree::prepare(activation);
  auto rolled = kelvo_core::update::recover_installation(package.root);
  ASSERT_TRUE(rolled) << rolled.error().message;
  const JsonValue* recovered = rolled->as_object()->find("recovered");
  ASSERT_TRUE(recovered && recovered->is_object());
  EXPECT_EQ(*recovered->as_object()->find("status")->as_string(), "rolled_back");
  // While the journal was pending it protected this folder. The rollback removes the journal, so
  // the cleanup after it may take the folder.
  EXPECT_FALSE(fs::exists(activation / update_tree::kStaging));

  // A recovery that fails leaves every folder in place.
  fs::create_directories(activation / ".update-0.9-78");
  update_tree::put(activation / ".kelvo-update" / "journal.json", "not json");
  auto failed = kelvo_core::update::recover_installation(package.root);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, uj::kUnreadable);
  // The cleanup must not run after a failed recovery: the journal cannot be read, so nobody can
  // tell which staging folder it still needs.
  EXPECT_TRUE(fs::exists(activation / ".update-0.9-78"));
}

}  // namespace update_rollback_test
