// The install subcommand and the install-worker mode, run in process from a synthetic card
// image or extracted folder to an active title, against a fixture package whose runtime is the
// fake program: progress lines, the job log, worker event lines and the outcome's document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_cli/entry.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "support/installable_package.hpp"
#include "support/scoped_env.hpp"

namespace {

using kelvo_base::JsonObject;
using kelvo_cli_test::argv;
using kelvo_cli_test::CapturingConsole;
namespace os = kelvo_base::os;

using kelvo_cli_test::run_in_process;
using kelvo_cli_test::text_lines;

// The lines that begin with one of the install's own stage words, in order.
std::vector<std::string> install_stage_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& line : text_lines(err))
    for (const char* word : {"[preflight] ", "[extract] ", "[verify] ", "[prepare] ", "[activate] "})
      if (line.starts_with(word) && (out.empty() || !out.back().starts_with(word))) out.push_back(line);
  return out;
}

TEST(InstallCommand, PrintsProgressLogsTheRunAndPrintsItsOutcome) {
  kelvo_test::ScopedEnv env;
  env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  for (const char* option : {"--rom", "--extracted"}) {
  SCOPED_TRACE(option);
  kelvo_test::InstallableSetup s;
  const auto source = s.dumps / (std::string(option) == "--rom" ? "game.3ds" : "extracted");
  auto r = run_in_process({"install", option, os::path_to_utf8(source), "--package-root", os::path_to_utf8(s.package.root),
                    "--data-root", os::path_to_utf8(s.data), "--game-language", "de"});
  EXPECT_EQ(install_stage_lines(r.err),
            (std::vector<std::string>{"[preflight] Checking the playable runtime and precompiled title catalog...",
                                      "[extract] Extracting native title data from the decrypted ROM...",
                                      "[verify] Identifying and verifying the supported game revision...",
                                      "[prepare] Preparing the private local title index...",
                                      "[activate] Installing the verified precompiled title..."}))
      << r.err;
  EXPECT_FALSE(s.staging_left());
  const std::string log = kelvo_test::read_file(kelvo_core::log::logs_directory(s.data) / "kelvo.log");
  const auto log_lines = text_lines(log);
  ASSERT_FALSE(log_lines.empty());
  EXPECT_TRUE(log_lines.front().ends_with("[install] started")) << log;
  EXPECT_NE(log.find("[install] stage extract: Extracting native title data from the decrypted ROM..."), std::string::npos)
      << log;
  // The result document, printed as the operation returned it.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto document = kelvo_base::legacy_json::load_object(r.out);
  ASSERT_TRUE(document.has_value()) << r.out;
  std::vector<std::string> keys;
  for (const auto& member : *document) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "recipe", "prepared", "build", "adaptation", "install_wall_seconds"}));
  EXPECT_EQ(*document->find("status")->as_string(), "ready");
  EXPECT_TRUE(r.out.starts_with("{\n  \"status\": \"ready\",\n  \"recipe\": \"rev-eur\",\n")) << r.out;
  EXPECT_TRUE(text_lines(r.err).back() == "[ready] The title is ready to play.") << r.err;
  EXPECT_NE(log.find("[install] succeeded"), std::string::npos) << log;
  // The title is active, in the language asked for.
  EXPECT_TRUE(std::filesystem::is_regular_file(s.data / "active-title.json"));
  auto language = kelvo_base::legacy_json::load_object(kelvo_test::read_file(s.data / "config" / "game_language.json"));
  ASSERT_TRUE(language.has_value());
  EXPECT_EQ(*language->find("selected")->as_string(), "de");
  }
}

TEST(InstallCommand, FailureBeforeTheFirstStageIsExplained) {
  kelvo_test::InstallableSetup s;
  // A data root that is a file cannot be created.
  kelvo_test::write_file(s.dir / "file", "x");
  auto r = run_in_process({"install", "--rom", os::path_to_utf8(s.dumps / "game.3ds"), "--package-root",
                    os::path_to_utf8(s.package.root), "--data-root", os::path_to_utf8(s.dir / "file" / "data")});
  EXPECT_EQ(r.status, 1);
  auto document = kelvo_base::legacy_json::load_object(r.out);
  ASSERT_TRUE(document.has_value()) << r.out;
  EXPECT_TRUE(document->find("error")->as_string()->starts_with("Cannot create ")) << r.out;
  // No progress: the failure came before the first stage; one explanation line.
  EXPECT_EQ(text_lines(r.err).size(), 1u) << r.err;
}

TEST(InstallWorker, StreamsWorkerLinesAndInstallsFromAFolderGivenAsRom) {
  kelvo_test::InstallableSetup s;
  auto r = run_in_process({"--install-worker", "--rom", os::path_to_utf8(s.dumps / "extracted"), "--data-root",
                    os::path_to_utf8(s.data), "--package-root", os::path_to_utf8(s.package.root)});
  EXPECT_EQ(r.err, "");
  const auto lines = text_lines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines.front(), R"({"kelvo_worker_event": "stage", "payload": ["preflight", )"
                           R"("Checking the playable runtime and precompiled title catalog..."]})");
  // The folder was taken as extracted data: the install got past extraction and verification.
  EXPECT_NE(r.out.find(R"({"kelvo_worker_event": "stage", "payload": ["prepare", )"), std::string::npos) << r.out;
  EXPECT_EQ(lines[lines.size() - 2],
            R"({"kelvo_worker_event": "stage", "payload": ["ready", "The title is ready to play."]})");
  EXPECT_EQ(r.status, 0);
  auto last = kelvo_base::legacy_json::load_object(lines.back());
  ASSERT_TRUE(last.has_value()) << lines.back();
  EXPECT_EQ(*last->find("kelvo_worker_event")->as_string(), "complete") << lines.back();
  EXPECT_EQ(*last->find("payload")->as_object()->find("status")->as_string(), "ready");
  EXPECT_TRUE(lines.back().starts_with(R"({"kelvo_worker_event": "complete", "payload": {"status": "ready", )")) << lines.back();
  // The worker keeps no job log.
  EXPECT_FALSE(std::filesystem::exists(kelvo_core::log::logs_directory(s.data) / "kelvo.log"));
  EXPECT_FALSE(s.staging_left());
}

}  // namespace
