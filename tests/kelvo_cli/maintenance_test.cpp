// The repair and refresh subcommands, run in process on a title installed end to end: progress
// lines, the job log, the printed outcome and an explained failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cli_test_support.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_cli/entry.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "support/child_process.hpp"
#include "support/installable_package.hpp"
#include "support/kill_points.hpp"
#include "support/scoped_env.hpp"
#include "support/unanswered_reads.hpp"

namespace maintenance_command_tests {

using kelvo_cli_test::argv;
using kelvo_cli_test::CapturingConsole;
namespace os = kelvo_base::os;

struct MaintenanceRun {
  int status;
  std::string out, err;
};

MaintenanceRun run_kelvo(const std::vector<std::string>& args) {
  CapturingConsole console;
  const int status = ostrelin_kelvo::main(argv(args), console);
  return {status, console.out_text(), console.err_text()};
}

std::vector<std::string> roots_of(const kelvo_test::InstallableSetup& s) {
  return {"--package-root", os::path_to_utf8(s.package.root), "--data-root", os::path_to_utf8(s.data)};
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(MaintenanceCommands, RepairAndRefreshPrintProgressLogAndPrintTheirOutcome) {
  kelvo_test::ScopedEnv env;
  env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  kelvo_test::InstallableSetup s;
  auto installed = run_kelvo(with({"install", "--extracted", os::path_to_utf8(s.dumps / "extracted")}, roots_of(s)));
  ASSERT_EQ(installed.status, 0) << installed.out;

  auto repaired = run_kelvo(with({"repair", "--standard-hud-layout"}, roots_of(s)));
  ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_TRUE(repaired.out.starts_with(
      "{\n  \"status\": \"repaired\",\n  \"recipe\": \"rev-eur\",\n  \"route\": \"in_place\",\n"
      "  \"recovered_activation\": false,\n  \"hud_layout\": \"standard\",\n  \"config_changes\": "))
      << repaired.out;
  EXPECT_TRUE(repaired.err.starts_with("[preflight] Checking the installation...\n"
                                       "[verify] Checking the game data kept from your ROM...\n"
                                       "[activate] Installing the verified precompiled title again...\n"))
      << repaired.err;
  EXPECT_TRUE(repaired.err.ends_with("[ready] The installation is repaired. Your saves and settings were kept.\n"))
      << repaired.err;

  auto refreshed = run_kelvo(with({"refresh", "--allow-downgrade"}, roots_of(s)));
  EXPECT_EQ(refreshed.status, 0);
  EXPECT_EQ(refreshed.out, "{\n  \"status\": \"unchanged\",\n  \"reason\": \"current\"\n}\n");
  EXPECT_EQ(refreshed.err, "[preflight] Checking the updated package...\n");

  const std::string log = kelvo_test::read_file(kelvo_core::log::logs_directory(s.data) / "kelvo.log");
  for (const char* line : {"[repair] started", "[repair] stage verify: Checking the game data kept from your ROM...",
                           "[repair] succeeded", "[refresh] started", "[refresh] succeeded"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(MaintenanceCommands, FailedRepairIsExplainedAndPrintedAsAnErrorDocument) {
  kelvo_test::ScopedEnv env;
  env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  kelvo_test::InstallableSetup s;  // nothing installed, nothing kept
  auto r = run_kelvo(with({"repair"}, roots_of(s)));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"status\": \"error\",\n  \"error\": \"The game data kept from your ROM is missing\"\n}\n");
  // The two progress lines, then one explanation line.
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < r.err.size(); start = end + 1) {
    end = r.err.find('\n', start);
    lines.push_back(r.err.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[1], "[verify] Checking the game data kept from your ROM...");
  EXPECT_FALSE(lines[2].starts_with("[")) << r.err;
  const std::string log = kelvo_test::read_file(kelvo_core::log::logs_directory(s.data) / "kelvo.log");
  EXPECT_NE(log.find("[repair] failed"), std::string::npos) << log;
}

// The search of the running programs for the game's runtime cannot finish: another program's
// reads stop answering, as those of a program stuck on a file system that stopped answering do,
// so the game cannot be known to be closed. Install, repair and refresh each refuse, saying which
// program could not be looked at and what to do, and change nothing; once every read answers
// again the same repair works.
TEST(MaintenanceCommands, AHolderScanThatCannotFinishRefusesInstallRepairAndRefreshAndChangesNothing) {
  kelvo_test::ScopedEnv env;
  env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  kelvo_test::InstallableSetup s;
  const std::string extracted = os::path_to_utf8(s.dumps / "extracted");
  ASSERT_EQ(run_kelvo(with({"install", "--extracted", extracted}, roots_of(s))).status, 0);

  // A refused command writes its job log and leaves the lock files it took, nothing else.
  const std::string logs = kelvo_core::log::logs_directory(s.data).lexically_relative(s.dir.path()).generic_string();
  const auto activation_root =
      kelvo_core::layout::for_package(s.package.root, os::EnvLookup::process(), kelvo_core::layout::current_host());
  ASSERT_TRUE(activation_root) << activation_root.error().message;
  const auto left_out = [&](const std::string& p) {
    return p == logs || p.starts_with(logs + "/") || p.ends_with(".lock");
  };
  const auto everything = [&] {
    return std::pair(kelvo_test::kill_points::tree(s.dir.path(), left_out),
                     kelvo_test::kill_points::tree(activation_root->activation_root, left_out));
  };
  const auto before = everything();

  kelvo_test::TempDir elsewhere;
  kelvo_test::write_file(elsewhere / "other", "x");
  auto other = kelvo_test::ChildProcess::start(kelvo_test::fake_program("file_holder"),
                                               {"open", os::path_to_utf8(elsewhere / "other")});
  ASSERT_EQ(other.read_line(), "ready");
  const bool windows = os::host_family() == os::HostFamily::Windows;
  {
    const kelvo_test::UnansweredReads stuck(windows ? 0 : other.pid(), windows ? 0 : 6);
    const std::string stuck_named =
        windows ? "Try again; if the game is running, close it first." : "file_holder (process " + std::to_string(other.pid()) + ")";
    for (const auto& args : {with({"install", "--extracted", extracted}, roots_of(s)), with({"repair"}, roots_of(s)),
                             with({"refresh"}, roots_of(s))}) {
      // A read that runs, or waits for a processor on a busy machine, is never given up on; one
      // whose program holds its tables (that program's own memory work) can still wait in the
      // kernel past the shortened wait of this test and be named first, the scan then ending
      // before it reaches the stuck one. Such a refusal is as true, and changes nothing either;
      // the command is asked again until the stuck program is the one named (a few times at most).
      auto run = run_kelvo(args);
      for (int again = 0; again < 8 && run.status == 1 && run.out.find(stuck_named) == std::string::npos; ++again)
        run = run_kelvo(args);
      EXPECT_EQ(run.status, 1) << args[0] << "\n" << run.out << run.err;
      EXPECT_NE(run.out.find("Kelvo could not check whether Ostrelin is running from this installation"),
                std::string::npos)
          << args[0] << "\n" << run.out;
      // The stuck program is named as one that did not answer. On a loaded machine another
      // program's tables may be slow to answer as well and be named beside it ("..., file_holder
      // (process N) each did not answer"), which is as true.
      EXPECT_NE(run.out.find(stuck_named), std::string::npos)
          << args[0] << "\n" << run.out;
      if (!windows)
        EXPECT_NE(run.out.find(" did not answer when asked which files it has open"), std::string::npos)
            << args[0] << "\n" << run.out;
    }
  }
  const auto after = everything();
  std::string changed;
  for (const auto* trees : {&before.first, &after.first, &before.second, &after.second})
    for (const auto& [path, bytes] : *trees) {
      const auto& other = trees == &before.first    ? after.first
                          : trees == &after.first   ? before.first
                          : trees == &before.second ? after.second
                                                    : before.second;
      const auto found = other.find(path);
      if ((found == other.end() || found->second != bytes) && changed.find(path + "\n") == std::string::npos)
        changed += path + "\n";
    }
  EXPECT_EQ(changed, "") << "changed on a scan that did not finish";
  const auto repaired = run_kelvo(with({"repair"}, roots_of(s)));
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
}

}  // namespace maintenance_command_tests
