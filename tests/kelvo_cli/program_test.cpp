// The real ostrelin-kelvo program, started as a child process with an argument list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_program.hpp"
#include "kelvo_cli/grammar.hpp"
#include "support/remove_all.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Pins down what the program promises its callers: the exit status and what lands on each output
// stream. Status 0 means success, 1 a request that was understood but refused or failed, and 2 a
// missing or malformed command line. Nearly all tests go through run_cli and compare status, out
// and err; job requests are JSON, passed as text with "-" or as a file's path. Tests that touch
// the disk work in a TempDir of their own, so they need no order. The closed pipe test spawns the
// program itself, handing it this environment, because it needs a stdout with no reader.
extern char** environ;
#endif

namespace {

using kelvo_cli_test::cli_program;
using kelvo_cli_test::run_cli;

TEST(Program, NoArgumentsShowsHelpOnStderrWithStatus2) {
  auto r = run_cli({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, ostrelin_kelvo::grammar::top_help());
}

TEST(Program, HelpOnStdoutWithStatus0) {
  auto top = run_cli({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.out, ostrelin_kelvo::grammar::top_help());
  EXPECT_EQ(top.err, "");
  auto install = run_cli({"help", "install"});
  EXPECT_EQ(install.status, 0);
  EXPECT_TRUE(install.out.starts_with("Import a decrypted ROM (or extracted data) and install its precompiled title\n"));
  EXPECT_EQ(install.err, "");
}

TEST(Program, MalformedCommandLinesEndWithStatus2AndNothingOnStdout) {
  // The rows cover a missing source, two sources at once, an empty data root, run-job without its
  // request, and an option status does not take. Two of these appear in both the "--name value"
  // and "--name=value" spellings, so both must be refused alike.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"install"},
           {"install", "--rom", "a.3ds", "--extracted", "b"},
           {"install", "--rom=a.3ds", "--extracted=b"},
           {"status", "--data-root", ""},
           {"status", "--data-root="},
           {"run-job"},
           {"status", "--install-worker"},
       }) {
    auto r = run_cli(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("For more information, try '--help'.\n")) << r.err;
  }
}

TEST(Program, RunJobRefusalFromStdin) {
  // The request also lacks the job's other members, yet the answer speaks of the format, so the
  // format has to be judged first.
  auto r = run_cli({"run-job", "-"}, R"({"format": "wrong", "job": "spool_copy"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"status\": \"error\",\n  \"error\": \"Kelvo request format must be ostrelin_kelvo_request_v1\"\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Program, RunJobFailureExplainsOnStderrAndEndsWithStatus1) {
  kelvo_test::ScopedEnv env;
  env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  kelvo_test::TempDir dir;
  const auto missing = dir / "missing.bin";
  // generic_string() writes forward slashes, so a Windows path needs no backslash escapes inside
  // the JSON.
  const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": "spool_copy", "max_bytes": 10,)"
                              R"( "destination": "out.bin", "source": {"path": ")" +
                              missing.generic_string() + "\"}}";
  auto r = run_cli({"run-job", "-"}, request);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  // The first newline must be the last character, which means exactly one line. Empty text would
  // pass here too, since npos equals size() - 1 when the size is 0; the check above rules that
  // out.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  // Starts before the closing newline to find the one ahead of the last line. For "a\nb\n" the
  // size is 4, the search runs back from index 2 and finds 1, and the line is "b\n". Output of a
  // single line gives npos and is taken from 0.
  const auto last = r.out.rfind("\n", r.out.size() - 2);
  const std::string final_line = r.out.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_TRUE(final_line.starts_with("{\"error\":{\"code\":")) << r.out;
  EXPECT_NE(final_line.find("\"event\":\"failed\""), std::string::npos);
}

TEST(Program, RunJobFromAFileSucceedsWithStatus0) {
  kelvo_test::TempDir dir;
  // The source is exactly as long as max_bytes, so the limit must be inclusive.
  kelvo_test::write_file(dir / "in.bin", std::string(1000, 'x'));
  const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": "spool_copy", "max_bytes": 1000,)"
                              R"( "destination": ")" + (dir / "out.bin").generic_string() +
                              R"(", "source": {"path": ")" + (dir / "in.bin").generic_string() + "\"}}";
  kelvo_test::write_file(dir / "request.json", request);
  auto r = run_cli({"run-job", (dir / "request.json").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"event\":\"succeeded\""), std::string::npos);
  EXPECT_EQ(kelvo_test::read_file(dir / "out.bin"), std::string(1000, 'x'));
}

TEST(Program, RefreshOfADeveloperTreeAndRepairWithADowngrade) {
  kelvo_test::TempDir dir;
  std::filesystem::create_directories(dir / "package");
  const std::vector<std::string> roots = {"--package-root", (dir / "package").string(), "--data-root",
                                          (dir / "data").string()};
  std::vector<std::string> refresh = {"refresh"};
  refresh.insert(refresh.end(), roots.begin(), roots.end());
  auto r = run_cli(refresh);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"status\": \"unchanged\",\n  \"reason\": \"developer\"\n}\n");
  EXPECT_EQ(r.err, "");

  std::vector<std::string> repair = {"repair", "--allow-downgrade"};
  repair.insert(repair.end(), roots.begin(), roots.end());
  std::error_code ec;
  // Clears whatever the refresh left, so that the last check speaks of the repair alone.
  kelvo_test::remove_all(dir / "data", ec);
  auto refused = run_cli(repair);
  // Status 1 and a JSON answer, not 2 and a usage error: the option parses, and the command then
  // refuses it.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "{\n  \"status\": \"error\",\n  \"error\": \"--allow-downgrade belongs to refresh\"\n}\n");
  EXPECT_EQ(refused.err, "");
  // Refused before the job log was opened.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// A data job through the real program: the renderer cache of a bare package's own data folder
// is cleared, and the job logs under its own name.
TEST(Program, RunJobClearsTheRendererCache) {
  kelvo_test::TempDir dir;
  const auto package = dir / "package";
  // The request names no data root, so the job must find this folder from the package root alone.
  const auto cache = package / "data" / "cache" / "renderer";
  std::filesystem::create_directories(cache);
  kelvo_test::write_file(cache / "pipeline.bin", "12345");
  const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": "clear_renderer_cache", )"
                              R"("package_root": ")" + package.generic_string() + "\"}";
  auto r = run_cli({"run-job", "-"}, request);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("event":"succeeded")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("name":"renderer_cache")"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(cache));
  const std::string log = kelvo_test::read_file(package / "data" / "logs" / "kelvo.log");
  EXPECT_NE(log.find("[clear_renderer_cache] started"), std::string::npos) << log;
}

// The rebuild job through the real program: with no kept game data it fails, and its log is
// named "rebuild".
TEST(Program, RunJobRebuildLogsAsRebuild) {
  kelvo_test::TempDir dir;
  std::filesystem::create_directories(dir / "package");
  const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": "rebuild_prepared_assets", )"
                              R"("package_root": ")" + (dir / "package").generic_string() +
                              R"(", "data_root": ")" + (dir / "data").generic_string() + "\"}";
  auto r = run_cli({"run-job", "-"}, request);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("event":"failed")"), std::string::npos) << r.out;
  const std::string log = kelvo_test::read_file(dir / "data" / "logs" / "kelvo.log");
  EXPECT_NE(log.find("[rebuild] started"), std::string::npos) << log;
}

#ifndef _WIN32
// A reader that went away must not kill the program: its writes fail and it ends normally.
TEST(Program, ClosedStdoutPipeDoesNotEndTheProgram) {
  // fds[0] is the read end and fds[1] the write end. The read end is closed before the spawn;
  // otherwise the child would inherit a copy and its writes would still have a reader.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path = cli_program().native();
  std::string arg = "capabilities";
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, so 0 is success.
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by SIGPIPE, the default result of writing to a pipe without a reader, fails
  // here and its signal is named.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
