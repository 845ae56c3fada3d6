// The rebuild job and the data jobs through the job protocol: their events and results on a
// title installed end to end, their job logs, and the requests they refuse without starting a
// job.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "installed_title.hpp"
#include "job_runs.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/data/data_jobs.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/scoped_env.hpp"

namespace data_job_tests {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core_test::member_text;
using kelvo_core_test::quoted;
using kelvo_core_test::run_request;

// Builds the request as text, so that a test can put in members of the wrong type. extra is pasted
// unchanged before the closing brace and must start with a comma: for job "backup", package "p"
// and extra `, "destination": 7` the text ends in `"package_root": "p", "destination": 7}`.
std::string request_for(const std::string& job, const fs::path& package, const std::string& extra = "") {
  return R"({"format": "ostrelin_kelvo_request_v1", "job": )" + quoted(job) + R"(, "package_root": )" +
         quoted(kelvo_base::os::path_to_utf8(package)) + extra + "}";
}

// Compact text without spaces, used both for exact comparisons and as the message of a failed
// check.
std::string dumped(const JsonObject& object) { return kelvo_base::legacy_json::dumps(JsonValue(object), {}); }

// A title installed into the package's own data folder, where the installation's generated
// folders are its own to delete.
struct DefaultRootTitle : kelvo_core_test::InstalledTitle {
  fs::path default_data;

  // The request names the dump and the package folder but no data folder, so the place the data
  // went to is looked up afterwards. An ASSERT in here leaves only this function; callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE to stop their test as well.
  void install_default() {
    kelvo_core::install::InstallRequest request{kelvo_core::install::InstallSource::directory(dumps / "extracted"),
                                                package.root, std::nullopt,
                                                kelvo_core::install::InstallTarget::desktop(), std::nullopt};
    auto installed = kelvo_core::install::install_private_title_with(
        std::move(request), kelvo_core::publish::HudLayout::Keep, services, {}, cancel);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    // Kept in resolved form because the tests build expected texts from it and compare them with
    // the paths in job results, where another spelling of the same folder would not match.
    default_data = *kelvo_prepare::paths::resolve(activation_root() / "data");
    ASSERT_TRUE(fs::exists(default_data / "active-title.json"));
  }
};

TEST(RebuildJob, RebuildsThroughARepairWithItsStagesAndItsOwnLogName) {
  kelvo_core_test::InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  // Names the data folder outright, since this title was installed into t.data. The job would
  // otherwise look in the package's own data folder.
  const std::string data = R"(, "data_root": )" + quoted(kelvo_base::os::path_to_utf8(t.data));

  auto rebuilt = run_request(request_for("rebuild_prepared_assets", t.package.root, data));
  ASSERT_EQ(rebuilt.final_kind(), "succeeded") << dumped(rebuilt.final());
  // The opening stage, the status "repaired" and the route "in_place" are those of a repair, which
  // shows what the rebuild job runs underneath.
  EXPECT_EQ(member_text(rebuilt.events.front(), "event"), "stage");
  EXPECT_EQ(member_text(rebuilt.events.front(), "stage"), "preflight");
  EXPECT_EQ(member_text(rebuilt.result(), "status"), "repaired");
  EXPECT_EQ(member_text(rebuilt.result(), "route"), "in_place");
  // The rebuild keeps the HUD layout the user has.
  EXPECT_EQ(member_text(rebuilt.result(), "hud_layout"), "keep");
  // The log lies under the data root of the request. Its name for the job is "rebuild", shorter
  // than the job name "rebuild_prepared_assets".
  const std::string log = kelvo_test::read_file(kelvo_core::log::logs_directory(t.data) / "kelvo.log");
  EXPECT_NE(log.find("[rebuild] started"), std::string::npos) << log;

  // Nothing kept to rebuild from: the repair's own error ends the job.
  kelvo_core_test::InstalledTitle empty;
  // The request itself is well formed, so a job starts and the error arrives as its final event.
  // run_request would report a refused request as a failed expectation.
  auto failed = run_request(request_for("rebuild_prepared_assets", empty.package.root,
                                        R"(, "data_root": )" + quoted(kelvo_base::os::path_to_utf8(empty.data))));
  ASSERT_EQ(failed.final_kind(), "failed");
  EXPECT_EQ(failed.error_message(), "The game data kept from your ROM is missing");
}

// Every data job this build runs, and the rebuild, is offered by the capability document and
// taken by the dispatcher.
TEST(DataJobs, TheCapabilityDocumentOffersThem) {
  // Compares three sources: the names the data actions give, the list in the capability document,
  // and what the dispatcher accepts.
  const JsonValue doc = kelvo_core::jobs::capabilities();
  std::vector<std::string> listed;
  for (const JsonValue& name : *doc.as_object()->find("jobs")->as_array()) listed.push_back(*name.as_string());
  std::vector<std::string> wanted(kelvo_core::data_actions::data_job_names().begin(),
                                  kelvo_core::data_actions::data_job_names().end());
  // Added by hand, so that the rebuild goes through the same two checks as the data jobs.
  wanted.push_back("rebuild_prepared_assets");
  // Spells the names out, because a job that vanished from data_job_names would otherwise drop out
  // of the loop below without a failure.
  for (const char* name : {"data_plan", "backup", "restore_preview", "restore", "restore_recover",
                           "clear_renderer_cache", "remove_prepared_game"})
    EXPECT_NE(std::find(wanted.begin(), wanted.end(), name), wanted.end()) << name;
  for (const std::string& name : wanted) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    // Known to the dispatcher: a malformed member refuses the request, never "Unknown Kelvo job".
    auto refused = kelvo_core::jobs::start(request_for(name, "p", R"(, "android": 1)"));
    // The refusal comes from the malformed member, so the package folder "p" does not have to
    // exist and no job is left running.
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().message, "android must be an object") << name;
  }
}

// Refused requests start no job, so no event can exist; the first member in checking order
// decides the message.
TEST(DataJobs, RequestRefusalsStartNoJob) {
  struct Case {
    std::string job;
    std::string extra;
    std::string message;
  };
  // Cases with two faults fix the checking order: "android" goes before "optional", and "optional"
  // before "units". A backup with a bad "optional" and no destination reports "optional", so the
  // lists are checked before the path. A path that is missing, empty or not a text gets the same
  // message.
  const std::vector<Case> cases = {
      {"data_plan", R"(, "optional": "mods")", "optional must list names"},
      {"data_plan", R"(, "optional": ["mods", 1])", "optional must list names"},
      {"clear_renderer_cache", R"(, "units": {})", "units must list names"},
      {"remove_prepared_game", R"(, "android": 1, "optional": 2)", "android must be an object"},
      {"data_plan", R"(, "optional": 2, "units": 3)", "optional must list names"},
      {"rebuild_prepared_assets", R"(, "android": 1)", "android must be an object"},
      {"backup", "", "destination must be a path"},
      {"backup", R"(, "destination": "")", "destination must be a path"},
      {"backup", R"(, "destination": 7)", "destination must be a path"},
      {"backup", R"(, "optional": "mods")", "optional must list names"},
      {"backup", R"(, "destination": "b.zip", "units": 5)", "units must list names"},
      {"backup", R"(, "destination": "b.zip", "touch_preferences": [])", "touch_preferences must be an object"},
      {"restore", "", "backup must be a path"},
      {"restore_preview", R"(, "backup": "")", "backup must be a path"},
      {"restore", R"(, "backup": "b.zip", "units": "config")", "units must list names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job + c.extra);
    auto job = kelvo_core::jobs::start(request_for(c.job, "p", c.extra));
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().message, c.message);
    // Every refusal is InvalidInput, whichever member caused it, so a caller can tell a bad
    // request from a failed job by the kind alone.
    EXPECT_EQ(job.error().kind, kelvo_base::ErrorKind::InvalidInput);
  }
}

// Calls the readers directly, without a job, to fix how each kind of value is taken.
TEST(DataJobs, FieldReaders) {
  // One member for each kind of value: empty text, text, null, empty list, list of texts, and a
  // list holding something else. "sizes" has a wrong type on purpose for the last check.
  const JsonObject request = *kelvo_base::legacy_json::load_object(
      R"({"a": "", "b": "x", "c": null, "d": [], "e": ["x", "y"], "f": [null], "sizes": "no"})");
  for (const char* key : {"a", "c", "d", "missing"}) {
    auto refused = kelvo_core::data_actions::path_field(request, key);
    ASSERT_FALSE(refused.has_value()) << key;
    EXPECT_EQ(refused.error().message, std::string(key) + " must be a path");
    // The reader leaves the operation unset, as it does not know which job it reads for.
    EXPECT_FALSE(refused.error().operation.has_value());
  }
  EXPECT_EQ(kelvo_core::data_actions::path_field(request, "b").value(), fs::path("x"));

  using Names = std::optional<std::vector<std::string>>;
  // Takes the value without checking for a refusal, so it is only for keys that are expected to be
  // accepted.
  const auto names = [&](const char* key) { return kelvo_core::data_actions::names_field(request, key).value(); };
  // Null and a missing member both mean that no list was given. An empty list is a list with no
  // names in it, and the two results stay apart, so "nothing said" is not mistaken for "none
  // chosen".
  EXPECT_EQ(names("c"), Names());
  EXPECT_EQ(names("missing"), Names());
  EXPECT_EQ(names("d"), Names(std::vector<std::string>{}));
  EXPECT_EQ(names("e"), Names(std::vector<std::string>{"x", "y"}));
  // A lone text is not taken as a list of one, and a single entry that is not a text refuses the
  // whole list.
  for (const char* key : {"b", "f"}) {
    auto refused = kelvo_core::data_actions::names_field(request, key);
    ASSERT_FALSE(refused.has_value()) << key;
    EXPECT_EQ(refused.error().message, std::string(key) + " must list names");
  }
  // The job's own "sizes" member is overwritten, whatever it holds.
  for (bool sizes : {true, false}) {
    // "sizes" holds the text "no" here, yet parsing succeeds both times with the value of the
    // argument: the job decides it, and the request cannot.
    auto parsed = kelvo_core::data_actions::inventory_request(request, sizes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->sizes, sizes);
  }
}

// An inventory that cannot be resolved starts the job all the same, without a log, and the job
// fails with the inventory's error under its own operation. A Flatpak that gives no data home
// is such an installation.
TEST(DataJobs, AnUnresolvableInventoryFailsTheJobWithItsOperation) {
  // On other hosts the variables set below would not make the layout fail, so the jobs would not
  // end in the expected error.
  if (kelvo_core::layout::current_host() != kelvo_core::layout::HostPlatform::Linux)
    GTEST_SKIP() << "only the Linux layouts can fail to resolve for a package folder";
  kelvo_test::TempDir dir;
  kelvo_test::ScopedEnv env;
  // Together these look like a Flatpak without a data home. APPDIR is removed as well, so that a
  // value from the surrounding environment cannot select another layout.
  env.set("FLATPAK_ID", std::string(kelvo_core::layout::kFlatpakAppId)).unset("XDG_DATA_HOME").unset("APPDIR");
  // Pairs a job with the operation its error must carry. The operation differs from the job name:
  // both deleting jobs report "cleanup", and restore_recover reports "restore".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data_plan", "inspect"},
      {"restore_recover", "restore"},
      {"clear_renderer_cache", "cleanup"},
      {"remove_prepared_game", "cleanup"}};
  for (const auto& [job, operation] : cases) {
    SCOPED_TRACE(job);
    auto run = run_request(request_for(job, dir.path()));
    // A single event means that the job failed before any stage was announced.
    ASSERT_EQ(run.events.size(), 1u) << dumped(run.final());
    ASSERT_EQ(run.final_kind(), "failed");
    const JsonObject& error = *run.final().find("error")->as_object();
    EXPECT_EQ(member_text(error, "message"), "Flatpak did not provide an absolute XDG_DATA_HOME");
    EXPECT_EQ(member_text(error, "operation"), operation) << dumped(run.final());
  }
}

TEST(DataJobs, ClearingAndRemovingOnAnInstalledTitle) {
  DefaultRootTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install_default());
  const fs::path& data = t.default_data;
  fs::create_directories(data / "cache" / "renderer");
  // Ten bytes in one file, which come back below as "bytes":10 for the target and for the whole,
  // and as "files":1.
  kelvo_test::write_file(data / "cache" / "renderer" / "pipeline.bin", "0123456789");

  // No data root is given, so the job works on the package's own data folder, whose generated
  // folders it may delete.
  auto cleared = run_request(request_for("clear_renderer_cache", t.package.root));
  ASSERT_EQ(cleared.final_kind(), "succeeded") << dumped(cleared.final());
  EXPECT_EQ(cleared.events.size(), 1u);
  // The renderer cache lies inside "cache", which the inventory measured with it.
  EXPECT_EQ(dumped(cleared.result()),
            R"({"cleared":{"bytes":10,"kept":[],"targets":[{"bytes":10,"files":1,"name":"renderer_cache","path":)" +
                quoted(kelvo_core::inventory::lossy_text(data / "cache" / "renderer")) + "}]}}");
  EXPECT_FALSE(fs::exists(data / "cache" / "renderer"));

  // Read before the removal, because the job deletes this file and the title's folder could not be
  // looked up afterwards.
  const auto active = kelvo_core::active_title::load_active_title(data / "active-title.json");
  ASSERT_TRUE(active.has_value());
  const fs::path title = active->directory;
  auto removed = run_request(request_for("remove_prepared_game", t.package.root));
  ASSERT_EQ(removed.final_kind(), "succeeded") << dumped(removed.final());
  EXPECT_EQ(removed.events.size(), 1u);
  EXPECT_EQ(member_text(removed.result(), "recipe"), "rev-eur");
  std::vector<std::string> names;
  // Collects only the names of the deleted targets. The checks ask for two of them and leave room
  // for others.
  for (const JsonValue& target : *removed.result().find("removed")->as_object()->find("targets")->as_array())
    names.push_back(member_text(*target.as_object(), "name"));
  EXPECT_NE(std::find(names.begin(), names.end(), "titles"), names.end()) << dumped(removed.result());
  EXPECT_NE(std::find(names.begin(), names.end(), "active_title"), names.end()) << dumped(removed.result());
  EXPECT_FALSE(fs::exists(title));
  EXPECT_FALSE(fs::exists(data / "active-title.json"));
  EXPECT_TRUE(fs::exists(data / "savedata")) << "saves are never part of the prepared game";
  // The recipe can still be read although active-title.json is gone, so it must come from
  // something the removal leaves in the data folder.
  EXPECT_EQ(kelvo_core::data_actions::removed_recipe(data), "rev-eur");

  // Both jobs write to the same log under their own names. It is read after the removal, so this
  // also shows that the log outlives the prepared game.
  const std::string log = kelvo_test::read_file(kelvo_core::log::logs_directory(data) / "kelvo.log");
  for (const char* line : {"[clear_renderer_cache] started", "[remove_prepared_game] started"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The package folder is empty and no title is installed. Having nothing to recover is a success
// with a null result, not an error.
TEST(DataJobs, RecoveryWithNothingUnfinishedRecoversNothing) {
  kelvo_test::TempDir dir;
  fs::create_directories(dir / "package");
  auto run = run_request(request_for("restore_recover", dir / "package"));
  ASSERT_EQ(run.final_kind(), "succeeded") << dumped(run.final());
  EXPECT_EQ(run.events.size(), 1u);
  EXPECT_EQ(dumped(run.result()), R"({"recovered":null})");
}

// Plan, backup, preview and restore run in turn on one installation. The order matters: the
// preview and the restore read the archive that the backup wrote, and the restore has to undo a
// change made after it.
TEST(DataJobs, DataPlanBackupAndRestoreOnAnInstalledTitle) {
  DefaultRootTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install_default());
  const fs::path& data = t.default_data;
  fs::create_directories(data / "mods");
  // Gives the optional "mods" unit something to hold, so the plan can list it as chosen and the
  // uninstall part can list it as kept.
  kelvo_test::write_file(data / "mods" / "m.bin", "mod");

  auto planned = run_request(request_for("data_plan", t.package.root, R"(, "optional": ["mods"])"));
  ASSERT_EQ(planned.final_kind(), "succeeded") << dumped(planned.final());
  EXPECT_EQ(planned.events.size(), 1u);
  const JsonObject& doc = planned.result();
  std::vector<std::string> keys;
  // Collected from the object because the order of the members is part of the check.
  for (const auto& member : doc) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "backup", "renderer_cache", "prepared_game", "rebuild",
                                            "uninstall", "pending_restore"}));
  EXPECT_EQ(member_text(doc, "format"), "ostrelin_data_actions_v1");
  const JsonObject& plan = *doc.find("backup")->as_object();
  EXPECT_EQ(member_text(plan, "format"), "ostrelin_backup_plan_v1");
  // Stays false if no item is named "mods" or if that item is not chosen, so one check covers
  // both.
  bool mods_chosen = false;
  for (const JsonValue& item : *plan.find("optional")->as_array())
    if (member_text(*item.as_object(), "name") == "mods") mods_chosen = item.as_object()->find("chosen")->as_bool() == true;
  EXPECT_TRUE(mods_chosen) << dumped(plan);
  EXPECT_EQ(member_text(*doc.find("prepared_game")->as_object(), "recipe"), "rev-eur");
  const JsonObject& rebuild = *doc.find("rebuild")->as_object();
  EXPECT_FALSE(member_text(rebuild, "source").empty()) << dumped(rebuild);
  // A missing or unreadable count becomes 0 and fails the comparison, where using the empty value
  // would not give a plain test failure.
  EXPECT_GT(rebuild.find("bytes")->as_u64().value_or(0), 0u);
  const JsonObject& uninstall = *doc.find("uninstall")->as_object();
  EXPECT_EQ(member_text(uninstall, "data"), kelvo_core::inventory::lossy_text(data));
  // dumped takes an object, so the list is wrapped in one with the single member "keep" before it
  // is compared.
  EXPECT_EQ(dumped(JsonObject{{"keep", *uninstall.find("keep")}}),
            R"({"keep":[{"name":"mods","path":)" + quoted(kelvo_core::inventory::lossy_text(data / "mods")) + "}]}");
  EXPECT_TRUE(doc.find("pending_restore")->is_null());

  // The backup forwards the writer's byte counts unchanged: the save files come first, so the
  // first counts are the running sums 4, 8 and 10 MiB, and the last is the planned total.
  constexpr std::uint64_t kMiB = 1024 * 1024;
  fs::create_directories(data / "savedata");
  kelvo_test::write_file(data / "savedata" / "a.sav", std::string(4 * kMiB, 'a'));
  kelvo_test::write_file(data / "savedata" / "b.sav", std::string(4 * kMiB, 'b'));
  kelvo_test::write_file(data / "savedata" / "c.sav", std::string(2 * kMiB, 'c'));
  // Outside the data folder, so the archive is not itself among the files being backed up.
  const fs::path destination = t.dir / "backup.zip";
  // A null "touch_preferences" counts as not given, although a list in its place is refused.
  auto backed_up = run_request(request_for(
      "backup", t.package.root,
      R"(, "destination": )" + quoted(kelvo_base::os::path_to_utf8(destination)) +
          R"(, "units": ["config"], "touch_preferences": null)"));
  ASSERT_EQ(backed_up.final_kind(), "succeeded") << dumped(backed_up.final());
  EXPECT_EQ(dumped(backed_up.events.front()), R"({"event":"stage","message":"Backing up your files...","stage":"backup"})");
  std::vector<std::uint64_t> done;
  std::vector<std::uint64_t> totals;
  for (const JsonObject& event : backed_up.events) {
    if (member_text(event, "event") != "progress") continue;
    EXPECT_EQ(member_text(event, "stage"), "backup");
    // A count that cannot be read becomes 0 and then fails the comparison with the expected sums.
    done.push_back(event.find("done")->as_u64().value_or(0));
    totals.push_back(event.find("total")->as_u64().value_or(0));
  }
  // Has to stop the test, because the next check reads three elements from the start of the
  // vector.
  ASSERT_GE(done.size(), 3u);
  EXPECT_EQ((std::vector<std::uint64_t>(done.begin(), done.begin() + 3)),
            (std::vector<std::uint64_t>{4 * kMiB, 8 * kMiB, 10 * kMiB}));
  EXPECT_EQ(done.back(), totals.front());
  // As many totals equal the first one as there are totals, so the planned size stays the same
  // from the first progress event to the last.
  EXPECT_EQ(std::count(totals.begin(), totals.end(), totals.front()), static_cast<long>(totals.size()));
  EXPECT_EQ(member_text(backed_up.result(), "format"), "ostrelin_backup_result_v1");
  EXPECT_TRUE(fs::exists(destination));
  // "units" is a restore's choice: every save file is in the backup all the same.
  EXPECT_GE(fs::file_size(destination), 10u * 1024);

  // The preview and the restore of the saves alone, read from that backup.
  const std::string from_backup =
      R"(, "backup": )" + quoted(kelvo_base::os::path_to_utf8(destination)) + R"(, "units": ["save_data"])";
  auto previewed = run_request(request_for("restore_preview", t.package.root, from_backup));
  ASSERT_EQ(previewed.final_kind(), "succeeded") << dumped(previewed.final());
  EXPECT_EQ(dumped(previewed.events.front()), R"({"event":"stage","message":"Checking the backup...","stage":"verify"})");
  // One stage event and the final one: a preview reports no progress.
  EXPECT_EQ(previewed.events.size(), 2u);
  EXPECT_EQ(member_text(previewed.result(), "format"), "ostrelin_restore_preview_v1");

  // Changed only after the preview, so the restore meets a file that differs from the backup and
  // has to replace it.
  kelvo_test::write_file(data / "savedata" / "c.sav", "changed since");
  auto restored = run_request(request_for("restore", t.package.root, from_backup));
  ASSERT_EQ(restored.final_kind(), "succeeded") << dumped(restored.final());
  EXPECT_EQ(dumped(restored.events.front()), R"({"event":"stage","message":"Restoring your files...","stage":"restore"})");
  // Keeps a stage only when it differs from the one before: snapshot, snapshot, staging gives
  // snapshot, staging. A return to an earlier stage would add a third entry and fail the check.
  std::vector<std::string> stages;
  for (const JsonObject& event : restored.events)
    if (member_text(event, "event") == "progress" && (stages.empty() || stages.back() != member_text(event, "stage")))
      stages.push_back(member_text(event, "stage"));
  EXPECT_EQ(stages, (std::vector<std::string>{"snapshot", "staging"}));
  EXPECT_EQ(member_text(restored.result(), "format"), "ostrelin_restore_result_v1");
  // Compares the whole content, 2 MiB of 'c', so neither the short text written above nor a partly
  // restored file can pass.
  EXPECT_EQ(kelvo_test::read_file(data / "savedata" / "c.sav"), std::string(2 * kMiB, 'c'));
}

// A data root of the caller's makes every data folder the user's choice: nothing is deleted.
TEST(DataJobs, AnExplicitDataRootKeepsThePreparedGame) {
  // install() puts the data into t.data, and the request names that folder, unlike the removal
  // test above, which gives no data root.
  kelvo_core_test::InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  auto removed = run_request(request_for("remove_prepared_game", t.package.root,
                                         R"(, "data_root": )" + quoted(kelvo_base::os::path_to_utf8(t.data))));
  ASSERT_EQ(removed.final_kind(), "succeeded") << dumped(removed.final());
  const JsonObject& deletion = *removed.result().find("removed")->as_object();
  // The job still succeeds; it just has no targets. What it left alone is listed under "kept", so
  // a caller can tell a refusal to delete from an empty installation.
  EXPECT_EQ(deletion.find("targets")->as_array()->size(), 0u) << dumped(deletion);
  EXPECT_FALSE(deletion.find("kept")->as_array()->empty());
  EXPECT_TRUE(fs::exists(t.data / "active-title.json"));
}

}  // namespace data_job_tests
