// The repair and refresh jobs through the job protocol, on a title installed end to end: their
// public stage events, their results with the configuration changes, the job log, and the
// requests they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installed_title.hpp"
#include "job_runs.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/jobs/log.hpp"

namespace maintenance_job_tests {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core_test::member_text;
using kelvo_core_test::quoted;
using kelvo_core_test::run_request;


TEST(MaintenanceJobs, RepairAndRefreshRunThroughPublicStagesWithTheirChangeReports) {
  kelvo_core_test::InstalledTitle t;
  // A fatal failure inside install() only leaves install() itself; this wrapper ends the test too,
  // so no job runs on a half-installed title.
  ASSERT_NO_FATAL_FAILURE(t.install());

  // A null allow_downgrade is accepted for a repair, although RequestRefusals shows that false is
  // refused.
  auto repaired = run_request(t.job_request("repair", R"(, "hud_layout": "standard", "allow_downgrade": null)"));
  ASSERT_EQ(repaired.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(repaired.final(), {});
  // Every public stage change is a "stage" event; the repair's own reports come first and last.
  std::vector<std::string> stages;
  // The last event is the job's final one, so the loop stops before it. Writing i + 1 < size()
  // rather than i < size() - 1 also keeps an empty list from wrapping around to a huge bound.
  for (std::size_t i = 0; i + 1 < repaired.events.size(); ++i)
    if (member_text(repaired.events[i], "event") == "stage")
      stages.push_back(member_text(repaired.events[i], "stage"));
  // Must hold before begin() + 3 is formed below. With four entries, the first three and the
  // closing "ready" are separate events, and further stages may come between them.
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(stages.begin(), stages.begin() + 3)),
            (std::vector<std::string>{"preflight", "verify", "activate"}));
  EXPECT_EQ(stages.back(), "ready");
  EXPECT_EQ(member_text(repaired.events.front(), "message"), "Checking the installation...");
  const JsonObject& result = repaired.result();
  EXPECT_EQ(member_text(result, "status"), "repaired");
  EXPECT_EQ(member_text(result, "route"), "in_place");
  EXPECT_EQ(member_text(result, "hud_layout"), "standard");
  // find gives a pointer that is null for an absent member, so it is tested before as_array is
  // called. The content of the changes is left open.
  ASSERT_TRUE(result.find("config_changes") && result.find("config_changes")->as_array());

  // Runs on the title that was just repaired, so the package is already current and even an
  // allowed downgrade changes nothing.
  auto refreshed = run_request(t.job_request("refresh", R"(, "allow_downgrade": true)"));
  ASSERT_EQ(refreshed.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(refreshed.final(), {});
  EXPECT_EQ(member_text(refreshed.events.front(), "event"), "stage");
  EXPECT_EQ(member_text(refreshed.events.front(), "message"), "Checking the updated package...");
  // Comparing the whole serialized result also catches an additional member, which single lookups
  // would miss.
  EXPECT_EQ(kelvo_base::legacy_json::dumps(JsonValue(refreshed.result()), {}), R"({"reason":"current","status":"unchanged"})");

  // Read after both jobs: the refresh must add to the same log and keep the repair's lines.
  const std::string log = kelvo_test::read_file(kelvo_core::log::logs_directory(t.data) / "kelvo.log");
  EXPECT_NE(log.find("[repair] started"), std::string::npos) << log;
  EXPECT_NE(log.find("[refresh] started"), std::string::npos) << log;
}

TEST(MaintenanceJobs, AFailedRepairEndsTheJobFailedWithItsError) {
  kelvo_core_test::InstalledTitle t;  // nothing installed, nothing kept
  // The request itself is valid, so the job starts and the error arrives in its final event, not
  // from start as in RequestRefusals.
  auto failed = run_request(t.job_request("repair"));
  ASSERT_EQ(failed.final_kind(), "failed");
  EXPECT_EQ(failed.error_message(), "The game data kept from your ROM is missing");
}

TEST(MaintenanceJobs, RequestRefusals) {
  struct Case {
    std::string job;
    std::string extra;
    std::string message;
  };
  const std::string downgrade = "allow_downgrade must be a boolean (refresh only)";
  // For a repair either boolean is refused; for a refresh only a value that is not a boolean is,
  // and 1 does not pass for true.
  const std::vector<Case> cases = {
      {"repair", R"(, "allow_downgrade": false)", downgrade},
      {"repair", R"(, "allow_downgrade": true)", downgrade},
      {"refresh", R"(, "allow_downgrade": "yes")", downgrade},
      {"refresh", R"(, "allow_downgrade": 1)", downgrade},
      {"repair", R"(, "hud_layout": "wide")", R"(hud_layout must be "keep" or "standard")"},
      {"refresh", R"(, "android": 1)", "android must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job + c.extra);
    // The expected messages name the bad member and not the folder "p", so members are checked
    // before the package folder is.
    auto job = kelvo_core::jobs::start(R"({"format": "ostrelin_kelvo_request_v1", "job": )" + quoted(c.job) +
                                       R"(, "package_root": "p")" + c.extra + "}");
    // Stops at the first request that is accepted, since error() may only be read when there is no
    // job; the trace above tells which case it was.
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().message, c.message);
    EXPECT_EQ(job.error().operation, kelvo_base::ErrorOperation::RequestValidation);
  }
  // Here android is an object with its members filled in, so it passes the type check that refused
  // 1 above and is turned down as an incompatible target instead.
  auto android = kelvo_core::jobs::start(
      R"({"format": "ostrelin_kelvo_request_v1", "job": "repair", "package_root": "p", )"
      R"("android": {"native_library_dir": "a", "profile_root": "b", "cache_dir": "c"}})");
  ASSERT_FALSE(android.has_value());
  EXPECT_EQ(android.error().kind, kelvo_base::ErrorKind::IncompatibleTarget);
}

}  // namespace maintenance_job_tests
