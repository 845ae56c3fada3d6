/*
 * Checks the exact text the command line prints, and on which stream, by calling the output
 * functions directly with a console that captures both. Results, error documents and worker lines
 * are expected on stdout, while maintenance progress and explanations go to stderr. Explanations
 * depend on four environment variables, so the tests that print one set or clear them first. Their
 * wording is not spelled out here; the language cases compare it with the English line instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli_test_support.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_cli/output.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_cli_test::CapturingConsole;
namespace cli = ostrelin_kelvo;

TEST(Output, ResultsAreIndentedInInsertionOrderWithAsciiEscapes) {
  CapturingConsole console;
  JsonObject doc;
  doc.append_new("zeta", 1);
  doc.append_new("alpha", JsonArray{JsonValue("é"), JsonValue(JsonObject{})});
  EXPECT_EQ(cli::print_result(console, doc), 0);
  EXPECT_EQ(console.out_text(), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"\\u00e9\",\n    {}\n  ]\n}\n");
  EXPECT_EQ(console.err_text(), "");
}

TEST(Output, ErrorDocumentHasStatusThenError) {
  CapturingConsole console;
  // The space after \xa9 ends that escape; a hex digit in its place would be read as part of it.
  // The returned 1 is the failure counterpart of print_result's 0.
  EXPECT_EQ(cli::print_error(console, "Caf\xc3\xa9 failed"), 1);
  EXPECT_EQ(console.out_text(), "{\n  \"status\": \"error\",\n  \"error\": \"Caf\\u00e9 failed\"\n}\n");
}

// Each event is one compact object on its own line, so a reader can split the stream at newlines.
// A stage carries an array of stage and message, while the completion carries an object.
TEST(Output, WorkerLinesAreSpacedInInsertionOrder) {
  CapturingConsole console;
  cli::worker_progress(console)("extract", "Extracting native title data from the decrypted ROM...");
  cli::emit(console, "complete", JsonObject{{"status", "ready"}, {"b", true}});
  EXPECT_EQ(console.out_text(),
            "{\"kelvo_worker_event\": \"stage\", \"payload\": [\"extract\", \"Extracting native title data from the "
            "decrypted ROM...\"]}\n"
            "{\"kelvo_worker_event\": \"complete\", \"payload\": {\"status\": \"ready\", \"b\": true}}\n");
}

TEST(Output, MaintenanceProgressGoesToStderrAndTheLog) {
  kelvo_test::TempDir dir;
  kelvo_core::log::KelvoLog log(dir.path(), "install");
  CapturingConsole console;
  cli::maintenance_progress(console, &log)("extract", "Extracting native title data from the decrypted ROM...");
  EXPECT_EQ(console.err_text(), "[extract] Extracting native title data from the decrypted ROM...\n");
  EXPECT_EQ(console.out_text(), "");
  const std::string logged = kelvo_test::read_file(log.path());
  // The log line is tagged with the job name given to the log, the console line with the stage. A
  // search is used because the log may hold more than this text.
  EXPECT_NE(logged.find("[install] stage extract: Extracting native title data from the decrypted ROM...\n"),
            std::string::npos)
      << logged;
  // A null log is allowed and leaves just the console line.
  CapturingConsole without_log;
  cli::maintenance_progress(without_log, nullptr)("verify", "Checking...");
  EXPECT_EQ(without_log.err_text(), "[verify] Checking...\n");
}

// The first usable variable decides the language of the explanation line.
struct LanguageCase {
  // Listed in order of precedence; kelvo is OSTRELIN_KELVO_LANGUAGE. An empty string is a
  // different case from nullopt.
  std::optional<std::string> kelvo, lc_all, lc_messages, lang;
  bool english;
};

class ExplanationLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(ExplanationLanguage, FollowsTheEnvironment) {
  const auto& c = GetParam();
  const KelvoError error = KelvoError::make(ErrorKind::Busy, "The installation is in use");
  std::string english;
  {
    // The English reference is made with all four variables cleared. The block ends this
    // environment before the case's own is set.
    kelvo_test::ScopedEnv env;
    env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
    CapturingConsole console;
    cli::explained(console, error);
    english = console.err_text();
  }
  kelvo_test::ScopedEnv env;
  env.set("OSTRELIN_KELVO_LANGUAGE", c.kelvo).set("LC_ALL", c.lc_all).set("LC_MESSAGES", c.lc_messages).set("LANG", c.lang);
  CapturingConsole console;
  EXPECT_EQ(cli::explained(console, error), "The installation is in use");
  EXPECT_EQ(console.out_text(), "");
  ASSERT_TRUE(console.err_text().ends_with("\n"));
  EXPECT_NE(console.err_text().find(": "), std::string::npos);
  // Works both ways: an English case must match the reference exactly, any other must differ from
  // it. Which other language was chosen is not checked.
  EXPECT_EQ(console.err_text() == english, c.english) << console.err_text();
}

// In the first case "C" is passed over and fr_FR decides; in the third "" and "POSIX" are passed
// over and de_DE decides. In the second "ja" gives English although LANG is de_DE, so the search
// does not move on to a later variable.
INSTANTIATE_TEST_SUITE_P(
    Output, ExplanationLanguage,
    ::testing::Values(LanguageCase{std::nullopt, "C", std::nullopt, "fr_FR.UTF-8", false},
                      LanguageCase{"ja", std::nullopt, std::nullopt, "de_DE", true},
                      LanguageCase{"", "POSIX", "de_DE.UTF-8", "it_IT", false},
                      LanguageCase{std::nullopt, std::nullopt, std::nullopt, "en_GB", true}));

TEST(Output, FailedWritesTheExplanationLineThenTheErrorDocument) {
  kelvo_test::ScopedEnv env;
  env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  CapturingConsole console;
  EXPECT_EQ(cli::failed(console, KelvoError::make(ErrorKind::StorageFull, "No space left")), 1);
  EXPECT_EQ(console.out_text(), "{\n  \"status\": \"error\",\n  \"error\": \"No space left\"\n}\n");
  EXPECT_NE(console.err_text(), "");
  CapturingConsole nothing;
  // A stage event has nothing to explain, so stderr stays empty.
  cli::explain_on_stderr(nothing, JsonObject{{"event", "stage"}});
  EXPECT_EQ(nothing.err_text(), "");
}

}  // namespace
