// Crash tests of the update helper: its transaction runs in a child stopped at every kill point
// it reaches, the new tool's runs included; afterwards the gate refuses ordinary changes while
// the journal stands, and a recovery (the helper started without a proposal, or the recovery
// job) leaves exactly the old installation or exactly the new one. A second recovery changes
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper_package.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/recovery.hpp"
#include "support/build_tree.hpp"
#include "support/child_process.hpp"
#include "support/fake_program.hpp"
#include "support/kill_points.hpp"
#include "support/remove_all.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace update_helper_kill_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
namespace hp = helper_package;

std::size_t helper_kill_index(const std::vector<std::string>& points, const std::string& name) {
  return static_cast<std::size_t>(std::find(points.begin(), points.end(), name) - points.begin());
}

class HelperCrash : public ::testing::Test {
 protected:
  kp::ScratchDir dir;
  fs::path root = dir / "inst";
  fs::path helper_copy = dir / "ostrelin-update-helper.exe";
  const fs::path program = kelvo_test::fake_program("crash_scenario");
  kelvo_test::ScopedEnv env;
  bool rebind_places_nothing = false;

  void SetUp() override {
    fs::copy_file(kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/src/" + KELVO_UPDATE_HELPER_NAME),
                  helper_copy);
    env.unset("OSTRELIN_UPDATE_PROPOSAL").unset("OSTRELIN_UPDATE_PARENT").unset("OSTRELIN_KELVO_UPDATE_JOURNAL");
  }

  // The helper that recovers lies in the installation's "kelvo" folder, as the package's own.
  void fresh(const std::string& state, const std::string& extra = "") {
    // On Windows a program that has just ended (the helper a check ran from this installation)
    // keeps its file in use for a moment, so the folder cannot be removed at once. The new tool
    // the helper started after its commit may still be writing its record here.
    for (int attempt = 0;; ++attempt) {
      std::error_code ec;
      kelvo_test::remove_all(root, ec);
      if (!ec) break;
      if (attempt == 100) throw fs::filesystem_error("cannot remove the installation", root, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    hp::prepare(root, state, extra);
    if (rebind_places_nothing) hp::put(hp::at(root, hp::kEngine + ".scenario"), hp::unchanged_engine_scenario());
    const fs::path placed = root / "kelvo" / "ostrelin-update-helper.exe";
    std::error_code ec;
    fs::create_hard_link(helper_copy, placed, ec);
    if (ec) fs::copy_file(helper_copy, placed);
  }

  // The placed helper is the sanitized build's program, tens of megabytes: it is left out of
  // the trees compared (reading and copying it cost most of this suite's time) and checked by
  // its size and time of change instead.
  static constexpr const char* kPlacedHelper = "kelvo/ostrelin-update-helper.exe";
  hp::Files installation() const {
    return hp::installation(root, [](const std::string& path) { return path == kPlacedHelper; });
  }
  std::pair<std::uintmax_t, fs::file_time_type> placed_helper() const {
    const fs::path placed = hp::at(root, kPlacedHelper);
    return {fs::file_size(placed), fs::last_write_time(placed)};
  }

  // Refused by the gate while a journal stands; then recovered once by the helper or by the
  // recovery job, and once more by the other, which must change nothing.
  void recover_and_check(std::size_t i, const hp::Files& expected) {
    namespace txn = kelvo_core::transaction;
    if (fs::exists(root / ".kelvo-update" / "journal.json")) {
      EXPECT_FALSE(kelvo_core::update_gate::enter(root, kelvo_base::ErrorOperation::Repair));
    }
    const auto by_helper = [&] {
      const auto run = kelvo_test::run_program(root / "kelvo" / "ostrelin-update-helper.exe", {});
      EXPECT_TRUE(run.status == 0 || run.status == 3) << run.status << " " << run.err;
      EXPECT_EQ(run.out, "");
    };
    const auto by_job = [&] {
      auto recovered = kelvo_core::update::recover_installation(root);
      EXPECT_TRUE(recovered) << recovered.error().message;
    };
    if (i % 2 == 0) by_helper(); else by_job();
    EXPECT_EQ(hp::digests(installation()), hp::digests(expected));
    EXPECT_FALSE(fs::exists(root / ".kelvo-update" / "journal.json"));
    const auto settled = installation();
    const auto helper = placed_helper();
    if (i % 2 == 0) by_job(); else by_helper();
    EXPECT_EQ(installation(), settled);
    EXPECT_TRUE(placed_helper() == helper);
  }

  // The helper's own steps are each stopped at, and the first steps of the swap, the rollback
  // and the discard (their every step is stopped at by update_kill_test); of the many atomic
  // writes inside them only the one that commits (the first rename after the last engine
  // output). Each run starts several sanitized programs, so the choice is kept small. The index of that rename is handed to `expected`.
  kp::Matrix run(const std::string& state,
                 const std::function<hp::Files(std::size_t, std::size_t)>& expected, const char* label) {
    const std::vector<std::string> args = {"helper", hp::utf8(hp::proposal_path(root))};
    fresh(state);
    const auto full = kp::run_child(program, args, std::nullopt);
    EXPECT_EQ(full.exit_code, 0);
    std::size_t last_engine = 0;
    for (std::size_t i = 0; i < full.points.size(); ++i)
      if (full.points[i] == "helper.engine-output") last_engine = i;
    std::size_t commit_rename = full.points.size();
    for (std::size_t i = last_engine; i < full.points.size(); ++i)
      if (full.points[i] == "renamed-before-folder-flush") {
        commit_rename = i;
        break;
      }
    const std::size_t every = kelvo_test::running_under_wine() ? 3 : 1;
    std::size_t chosen = 0;
    auto matrix = kp::run_matrix_at(
        program, args, [&] { fresh(state); },
        [&](std::size_t i, const std::vector<std::string>& points) {
          SCOPED_TRACE(points[i] + " (" + std::to_string(i) + ")");
          recover_and_check(i, expected(i, commit_rename));
        },
        [&](std::size_t i, const std::string& name) {
          static const std::set<std::string> swap_points = {
              "update.root-aside",  "update.old-kept.0",   "update.replaced.0",           "update.replaced.2",
              "rollback.target.0",  "rollback.member.0",   "rollback.root-runtime",       "discard.old-removed",
              "discard.activation-removed", "update.root-kept"};
          const bool step = i == commit_rename || name.starts_with("helper.") || swap_points.contains(name);
          return step && chosen++ % every == 0;
        });
    std::cout << "[ kill points ] " << label << ": " << matrix.points.size() << " points, stopped at "
              << matrix.stopped << ", " << matrix.runs << " child runs\n";
    return matrix;
  }
};

TEST_F(HelperCrash, CommittingUpdateEndsOldBeforeTheCommitAndNewFromIt) {
  const auto m = run("ready",
                     [](std::size_t i, std::size_t commit) { return i >= commit ? hp::after() : hp::before(); },
                     "helper update");
  for (const char* point : {"helper.journal-created", "update.root-aside", "update.replaced.0", "update.replaced.2",
                            "helper.replaced", "helper.rebinding", "helper.engine-output",
                            "helper.validating", "helper.committed", "discard.old-removed"})
    EXPECT_LT(helper_kill_index(m.points, point), m.points.size()) << point;
}

TEST_F(HelperCrash, RefusedValidationAlwaysEndsOld) {
  const auto m = run("repair_needed", [](std::size_t, std::size_t) { return hp::before(); }, "helper rollback");
  for (const char* point : {"rollback.target.0", "rollback.root-runtime", "rollback.member.0", "discard.old-removed"})
    EXPECT_LT(helper_kill_index(m.points, point), m.points.size()) << point;
}

// The root runtime put back after a rebind that placed none is undone with the rest.
TEST_F(HelperCrash, UpdateKeepingTheRootRuntimeEndsOldBeforeTheCommitAndNewFromIt) {
  rebind_places_nothing = true;
  const auto m = run("ready",
                     [](std::size_t i, std::size_t commit) {
                       return i >= commit ? hp::after_unchanged_rebind() : hp::before();
                     },
                     "helper update keeping the root runtime");
  for (const char* point : {"update.root-aside", "helper.engine-output", "update.root-kept", "helper.committed"})
    EXPECT_LT(helper_kill_index(m.points, point), m.points.size()) << point;
}

// A helper ended while the new tool rebinds takes the tool with it.
TEST_F(HelperCrash, EngineDiesWithTheHelper) {
  const std::vector<std::string> args = {"helper", hp::utf8(hp::proposal_path(root))};
  fresh("ready");
  const auto full = kp::run_child(program, args, std::nullopt);
  const std::size_t engine = helper_kill_index(full.points, "helper.engine-output");
  ASSERT_LT(engine, full.points.size());
  fresh("ready", "on refresh out started\\n\non refresh sleep 60000\n");
  const fs::path record = hp::at(root, hp::kEngine + ".record");
  ASSERT_EQ(kp::run_child(program, args, engine).exit_code, kp::kStoppedExit);
  // The engine had written its first line, so its record, which names it, exists.
  std::uint32_t pid = 0;
  std::istringstream lines(hp::read_bytes(record));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("pid ")) pid = static_cast<std::uint32_t>(std::stoul(line.substr(4)));
  ASSERT_NE(pid, 0U);
  EXPECT_TRUE(kelvo_test::process_gone(pid));
  recover_and_check(0, hp::before());
}

}  // namespace update_helper_kill_test
