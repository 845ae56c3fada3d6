// Crash tests of the activation transaction: the scenario runs in a child program stopped at
// every kill point it reaches, and the installation it leaves must come back, through the
// recovery or the next activation, to exactly the targets before or exactly the targets after.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "activation_fixture.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "support/child_process.hpp"
#include "support/kill_points.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace txn = kelvo_core::transaction;
namespace kp = kelvo_test::kill_points;
using kelvo_base::os::path_to_utf8;
using kelvo_core_test::ActivationTree;
using kelvo_core_test::Contents;
using kelvo_core_test::describe;

enum class Recovery { Recover, NextActivation };

class ActivationCrash : public ::testing::Test {
 protected:
  kelvo_test::kill_points::ScratchDir dir;
  ActivationTree tree{dir / "inst"};
  const fs::path program = kelvo_test::fake_program("crash_scenario");

  std::vector<std::string> activate_args(const char* body) const {
    std::vector<std::string> args = {"activate", path_to_utf8(tree.root()), body};
    for (const fs::path& t : tree.targets()) args.push_back(path_to_utf8(t));
    return args;
  }

  bool recover_once() const {
    const fs::path roots[] = {tree.root()};
    auto recovered = txn::recover_interrupted(tree.root(), roots);
    EXPECT_TRUE(recovered) << recovered.error().message;
    return recovered.value_or(false);
  }

  // Brings the stopped child's installation back and checks it holds `expected`; then a
  // second recovery must find nothing to do and change nothing.
  void settle_and_check(Recovery how, const Contents& expected) const {
    if (how == Recovery::Recover) {
      recover_once();
    } else {
      auto next = txn::activation_transaction(tree.root(), tree.targets(), []() -> kelvo_base::Result<int> { return 1; });
      EXPECT_TRUE(next) << next.error().message;
    }
    EXPECT_EQ(describe(tree.contents()), describe(expected));
    EXPECT_FALSE(fs::exists(tree.journal()));
    const auto settled = kp::tree(tree.root());
    EXPECT_FALSE(recover_once());
    EXPECT_EQ(kp::tree(tree.root()), settled);
  }

  static std::size_t index_of(const std::vector<std::string>& points, const std::string& name) {
    return static_cast<std::size_t>(std::find(points.begin(), points.end(), name) - points.begin());
  }

  // Every scenario stops at its journal's rename before the folder flush, after each
  // backup, and (when it commits) after the journal is removed.
  void run_matrix(const std::vector<std::string>& args, const std::function<void()>& prepare,
                  const std::function<Contents(std::size_t, const std::vector<std::string>&)>& expected,
                  const char* label, std::string_view first_point = {});
  kp::Matrix last;

  static void expect_points(const kp::Matrix& m, bool commits) {
    const auto has = [&](const std::string& p) { return index_of(m.points, p) < m.points.size(); };
    EXPECT_TRUE(has("activation.journal-written"));
    EXPECT_TRUE(has("renamed-before-folder-flush"));
    for (int i : {0, 1, 3, 4, 5}) EXPECT_TRUE(has("activation.backup." + std::to_string(i))) << i;
    EXPECT_EQ(has("activation.journal-removed"), commits);
    EXPECT_EQ(has("restore.journal-removed"), !commits);
  }
};

// Runs the scenario stopped at each of its points (from `first_point` on, when given) and
// settles each stop by the recovery and the next activation in turn; `expected` tells which
// targets must come out for a stop at point i.
void ActivationCrash::run_matrix(const std::vector<std::string>& args, const std::function<void()>& prepare,
                                 const std::function<Contents(std::size_t, const std::vector<std::string>&)>& expected,
                                 const char* label, std::string_view first_point) {
  // Under Wine every start of a program and every file operation costs many times what it
  // does natively: there the child is stopped at every fourth point only, which still covers
  // each kind of point and TerminateProcess; the Linux build stops at all of them.
  const std::size_t every = kelvo_test::running_under_wine() ? 4 : 1;
  last = kp::run_matrix(
      program, args, prepare,
      [&](std::size_t i, const std::vector<std::string>& points) {
        settle_and_check(i % 2 == 0 ? Recovery::Recover : Recovery::NextActivation, expected(i, points));
      },
      first_point, every);
  std::cout << "[ kill points ] " << label << ": " << last.points.size() << " points, stopped at " << last.stopped
            << ", " << last.runs << " child runs\n";
}

TEST_F(ActivationCrash, CommittingActivation) {
  run_matrix(
      activate_args("commit"), [&] { tree.reset(); },
      [](std::size_t i, const std::vector<std::string>& points) {
        // Until its journal is gone the activation is not committed.
        return i >= index_of(points, "activation.journal-removed") ? ActivationTree::after() : ActivationTree::before();
      },
      "committing activation");
  expect_points(last, true);
}

TEST_F(ActivationCrash, FailingActivationStoppedWhileItRestores) {
  run_matrix(
      activate_args("fail"), [&] { tree.reset(); },
      [](std::size_t, const std::vector<std::string>&) { return ActivationTree::before(); }, "failing activation",
      // Its backups and journal are the committing activation's; its own steps begin here.
      "activation.journal-written");
  expect_points(last, false);
  EXPECT_EQ(index_of(last.points, "restore.target.5") + 1, index_of(last.points, "restore.journal-removed"));
}

TEST_F(ActivationCrash, RecoveryStoppedWhileItRestores) {
  tree.reset();
  tree.interrupt();
  const auto interrupted = kp::tree(tree.root());
  run_matrix(
      {"recover", path_to_utf8(tree.root())}, [&] { tree.load(interrupted); },
      [](std::size_t, const std::vector<std::string>&) { return ActivationTree::before(); }, "recovery");
  for (int i = 0; i < 6; ++i) EXPECT_LT(index_of(last.points, "restore.target." + std::to_string(i)), last.points.size());
}

}  // namespace
