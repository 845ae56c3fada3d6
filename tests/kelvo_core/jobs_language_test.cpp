/*
 * Sends game_language requests through the job protocol and checks the refusals, the home folder
 * and a selection that cannot be made. A bad request is refused by start and yields an error
 * instead of a job. An accepted job is moved into run_job, whose recorded events give the final
 * kind and the result.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "job_runs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(GameLanguageJob, Refusals) {
  // The object is left open so that each case can append its own members and the closing brace.
  const std::string head = R"({"format": "ostrelin_kelvo_request_v1", "job": "game_language")";
  EXPECT_EQ(kelvo_core::jobs::start(head + "}").error().message, "game_language needs a data_root");
  // A data_root of the wrong type gets the same message as an absent one.
  EXPECT_EQ(kelvo_core::jobs::start(head + R"(, "data_root": 5})").error().message, "game_language needs a data_root");
  EXPECT_EQ(kelvo_core::jobs::start(head + R"(, "data_root": "d", "select": ""})").error().message,
            "select must be a nonempty string");
}

// "~" is the user's folder before any folder is made from the data root: nothing lands in a
// folder named "~" under the working folder.
TEST(GameLanguageJob, ExpandsTheHomeFolderAndReportsNoFile) {
  kelvo_test::TempDir dir;
  kelvo_test::ScopedEnv env;
  // Both variables name the temporary folder, so "~" leads there whichever one the platform reads.
  env.set("HOME", dir.path().string()).set("USERPROFILE", dir.path().string());
  const fs::path cwd = fs::current_path();
  auto job = kelvo_core::jobs::start(
      R"({"format": "ostrelin_kelvo_request_v1", "job": "game_language", "data_root": "~/kelvo-data"})");
  ASSERT_TRUE(job.has_value());
  auto run = kelvo_core_test::run_job(std::move(*job));
  ASSERT_EQ(run.final_kind(), "succeeded");
  // The final event is the only one: finding no language file is a success with a null language,
  // not a failure.
  EXPECT_EQ(run.events.size(), 1u);
  EXPECT_TRUE(run.result().find("language")->is_null());
  EXPECT_TRUE(fs::exists(dir / "kelvo-data" / "logs" / "kelvo.log"));
  EXPECT_FALSE(fs::exists(cwd / "~"));
}

TEST(GameLanguageJob, SelectingWithoutADocumentFails) {
  kelvo_test::TempDir dir;
  // The folder goes through quoted because a raw path may hold backslashes, which JSON reads as
  // escapes.
  auto job = kelvo_core::jobs::start(R"({"format": "ostrelin_kelvo_request_v1", "job": "game_language", "data_root": )" +
                                     kelvo_core_test::quoted(dir.path().string()) + R"(, "select": "fr"})");
  ASSERT_TRUE(job.has_value());
  auto run = kelvo_core_test::run_job(std::move(*job));
  EXPECT_EQ(run.final_kind(), "failed");
}

}  // namespace
