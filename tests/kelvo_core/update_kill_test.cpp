// Crash tests of a package update: the helper's steps, the rollback and the recovery run in a
// child stopped at every kill point they reach, and the recovery afterwards must leave exactly
// the old installation or exactly the new one, never a mix; a second recovery changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_core/update/recovery.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/kill_points.hpp"
#include "support/remove_all.hpp"
#include "update_tree.hpp"

namespace update_kill_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
namespace uj = kelvo_core::update_journal;
using update_tree::Files;

// Position of the first point with that name, or points.size() when it is absent: in {"a", "b"},
// "b" gives 1 and "c" gives 2. Callers detect a missing point by comparing the result with the
// size.
std::size_t update_kill_index(const std::vector<std::string>& points, const std::string& name) {
  return static_cast<std::size_t>(std::find(points.begin(), points.end(), name) - points.begin());
}

// Joins paths and contents into one text, in the iteration order of Files, so that a failed
// comparison prints both installations in full.
std::string update_kill_describe(const Files& files) {
  std::string out;
  for (const auto& [path, bytes] : files) out += path + ": " + bytes;
  return out;
}

class UpdateCrash : public ::testing::Test {
 protected:
  kp::ScratchDir dir;
  // Built from dir, so dir must stay declared before it: members are initialized in declaration
  // order.
  fs::path root = dir / "inst";
  const fs::path program = kelvo_test::fake_program("crash_scenario");
  // Result of the latest run(), kept so that a test can check afterwards which points were
  // reached.
  kp::Matrix last;

  // Recovers whatever the stopped child left in root and compares the result with the expected
  // files. A failed ASSERT leaves only this function, not the calling test.
  void settle_and_check(const Files& expected) const {
    auto recovered = uj::recover(root);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(update_kill_describe(update_tree::installation(kp::tree(root))), update_kill_describe(expected));
    EXPECT_FALSE(fs::exists(root / ".kelvo-update" / "journal.json"));
    // Taken after the first recovery: the second one must report nothing to recover and leave this
    // tree identical.
    const auto settled = kp::tree(root);
    auto again = uj::recover(root);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(kp::tree(root), settled);
  }

  // The expected files are computed per stop, from the index of the kill point and the list of
  // points, because the right outcome can depend on how far the child got.
  void run(const std::vector<std::string>& args, const std::function<void()>& prepare,
           const std::function<Files(std::size_t, const std::vector<std::string>&)>& expected, const char* label) {
    // Every start of a program costs far more under Wine: there every third point only.
    const std::size_t every = kelvo_test::running_under_wine() ? 3 : 1;
    last = kp::run_matrix(
        program, args, prepare,
        [&](std::size_t i, const std::vector<std::string>& points) {
          // Adds the kill point's name and index to each failure reported while this stop is
          // checked.
          SCOPED_TRACE(points[i] + " (" + std::to_string(i) + ")");
          settle_and_check(expected(i, points));
        },
        {}, every);
    std::cout << "[ kill points ] " << label << ": " << last.points.size() << " points, stopped at " << last.stopped
              << ", " << last.runs << " child runs\n";
  }

  // The old tree goes first, so that no journal or half-moved file of an earlier stop reaches the
  // next run.
  void fresh() const {
    kelvo_test::remove_all(root);
    update_tree::prepare(root);
  }
};

TEST_F(UpdateCrash, CommittingUpdateEndsOldUntilTheCommitAndNewFromIt) {
  run({"update", kelvo_base::os::path_to_utf8(root), "commit"}, [&] { fresh(); },
      [](std::size_t i, const std::vector<std::string>& points) {
        // Strictly greater: a stop at the committing point itself still ends old. With that point
        // at index 12, a stop at 12 expects the old files and a stop at 13 the new ones.
        return i > update_kill_index(points, "scenario.committing") ? update_tree::after() : update_tree::before();
      },
      "committing update");
  // Without these checks the matrix could pass although the child never reached the steps that
  // matter.
  for (const char* point : {"update.root-aside", "update.old-kept.0", "update.replaced.3", "update.backup.0",
                            "scenario.committing", "discard.old-removed", "discard.activation-removed"})
    EXPECT_LT(update_kill_index(last.points, point), last.points.size()) << point;
}

TEST_F(UpdateCrash, FailingUpdateAlwaysEndsOld) {
  run({"update", kelvo_base::os::path_to_utf8(root), "fail"}, [&] { fresh(); },
      [](std::size_t, const std::vector<std::string>&) { return update_tree::before(); }, "failing update");
  for (const char* point : {"rollback.target.0", "rollback.root-runtime", "rollback.member.0", "discard.old-removed"})
    EXPECT_LT(update_kill_index(last.points, point), last.points.size()) << point;
}

TEST_F(UpdateCrash, RecoveryStoppedAnywhereIsFinishedByTheNextOne) {
  // An update interrupted after the rebind: the recovery rolls it back, and is itself stopped.
  fresh();
  // An unstopped run, needed only to learn the index of the committing point.
  const auto full = kp::run_child(program, {"update", kelvo_base::os::path_to_utf8(root), "commit"}, std::nullopt);
  const std::size_t committing = update_kill_index(full.points, "scenario.committing");
  ASSERT_LT(committing, full.points.size());
  // The full run has changed the installation, so the stopped run needs a new one.
  fresh();
  ASSERT_EQ(kp::run_child(program, {"update", kelvo_base::os::path_to_utf8(root), "commit"}, committing).exit_code,
            kp::kStoppedExit);
  // Each recovery run starts from this copy, which saves repeating the interrupted update.
  const auto interrupted = kp::tree(root);
  run({"update-recover", kelvo_base::os::path_to_utf8(root)},
      [&] {
        kelvo_test::remove_all(root);
        kelvo_test::file_tree::write_tree(root, interrupted);
      },
      [](std::size_t, const std::vector<std::string>&) { return update_tree::before(); }, "update recovery");
}

}  // namespace update_kill_test
