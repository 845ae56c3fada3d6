// The update subcommand and the update jobs through the real ostrelin-kelvo, with a stub as
// the package's update helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/update/developer_override.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "cli_program.hpp"
#include "support/fake_program.hpp"
#include "support/json_print.hpp"
#include "support/kill_points.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "kelvo_core/update_package.hpp"

namespace update_program_test {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_cli_test::run_cli;

std::string text_of(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// The installation and a package whose update helper is the stub, which acknowledges.
struct ProgramSetup : update_package::UpdateSetup {
  kelvo_test::ScopedEnv env;
  ProgramSetup() {
    core_test::write(package / "kelvo" / "ostrelin-update-helper.exe",
                     kelvo_test::read_file(kelvo_test::built_fake("update_helper_stub")));
    relist();
    env.set(std::string(kelvo_core::update::kUnsignedUpdateVariable),
            std::string(kelvo_core::update::kUnsignedUpdateConfirmation));
    env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  }
  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(install))
      if (text_of(e.path().filename()).starts_with(".update-")) out.push_back(e.path());
    return out;
  }
};

// Updates install the Windows release and hand over to its update helper: elsewhere they are
// refused before anything is read or staged (see RefusedUpFrontOffWindows).
bool updates_run_here() { return kelvo_core::layout::current_host() == kelvo_core::layout::HostPlatform::Windows; }
#define SKIP_UNLESS_UPDATES_RUN_HERE() \
  if (!updates_run_here()) GTEST_SKIP() << "updates run only on Windows; elsewhere they are refused up front"

JsonObject document(const std::string& out) {
  auto o = kelvo_base::legacy_json::load_object(out);
  if (!o) throw std::runtime_error("not a JSON object: " + out);
  return *o;
}

TEST(UpdateProgram, PlanThenUpdateThenResultThenRecover) {
  SKIP_UNLESS_UPDATES_RUN_HERE();
  ProgramSetup s;
  const auto before = s.installation_files();
  const std::vector<std::string> target = {"--package-root", text_of(s.install), "--allow-unsigned-developer-package"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), target.begin(), target.end());
    return head;
  };

  auto planned = run_cli(with({"update", "--plan", text_of(s.package)}));
  ASSERT_EQ(planned.status, 0) << planned.out << planned.err;
  EXPECT_EQ(core_test::member(document(planned.out), "status"), "ready");
  EXPECT_EQ(core_test::member(document(planned.out), "version"), "1.1.0");
  EXPECT_EQ(planned.err, "");
  EXPECT_TRUE(s.staging_folders().empty());

  auto updated = run_cli(with({"update", text_of(s.package)}));
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  const JsonObject handed = document(updated.out);
  std::vector<std::string> keys;
  for (const auto& m : handed) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "helper_pid", "proposal", "version", "authenticity",
                                            "previous_version"}));
  EXPECT_EQ(core_test::member(handed, "status"), "handed_off");
  EXPECT_EQ(core_test::member(handed, "previous_version"), "1.0.0");
  EXPECT_EQ(core_test::member(handed, "authenticity.status"), "unsigned_developer_override");
  EXPECT_EQ(kelvo_test::without_wine_notes(updated.err),
            "[preflight] Checking the update package...\n[verify] Verifying the new files...\n"
            "[activate] Handing over to the updater...\n");
  const auto staged = s.staging_folders();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(fs::exists(staged[0] / "proposal.json"));
  // Only the helper changes the installation; the stub does not.
  EXPECT_EQ(s.installation_files(), before);

  auto result = run_cli({"update", "--result", "--package-root", text_of(s.install)});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\n  \"result\": null\n}\n");

  // Without an interrupted update, recovery only removes what earlier updates left.
  auto recovered = run_cli({"update", "--recover", "--package-root", text_of(s.install)});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "{\n  \"recovered\": null\n}\n");
  EXPECT_EQ(recovered.err, "");
  EXPECT_TRUE(s.staging_folders().empty());
}

// No source and no installation named: nothing is planned, in any mode. This is decided before
// the host is looked at, so every build answers the same.
TEST(UpdateProgram, WithoutASourceNothingIsPlanned) {
  kelvo_test::ScopedEnv env;
  env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  const std::vector<std::vector<std::string>> commands = {{"update"}, {"update", "--plan"}, {"update", "--relaunch"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.back());
    auto nothing = run_cli(args);
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.out, "{\n  \"status\": \"error\",\n  \"error\": \"Choose the downloaded Ostrelin ZIP (or use "
                           "--update-target from a new package)\"\n}\n");
    EXPECT_EQ(nothing.err, "");
  }
}

// The refusals and answers that come from reading the package: only where updates run.
TEST(UpdateProgram, RefusalsAndAnswers) {
  SKIP_UNLESS_UPDATES_RUN_HERE();
  ProgramSetup s;
  // An unsigned package without the override: one explanation line, then the error document.
  auto unsigned_package = run_cli({"update", text_of(s.package), "--package-root", text_of(s.install)});
  EXPECT_EQ(unsigned_package.status, 1);
  EXPECT_EQ(core_test::member(document(unsigned_package.out), "status"), "error");
  EXPECT_TRUE(unsigned_package.err.starts_with("[preflight] Checking the update package...\n")) << unsigned_package.err;
  const std::string notes_removed = kelvo_test::without_wine_notes(unsigned_package.err);
  const std::string after_progress = notes_removed.substr(notes_removed.find('\n') + 1);
  EXPECT_EQ(std::count(after_progress.begin(), after_progress.end(), '\n'), 1) << unsigned_package.err;
  EXPECT_TRUE(s.staging_folders().empty());

  // A downgrade asks for confirmation in both modes and stages nothing.
  update_package::write_manifest(s.install, {.version = "9.0"});
  for (const char* mode : {"--plan", "--relaunch"}) {
    auto answer = run_cli({"update", mode, text_of(s.package), "--package-root", text_of(s.install),
                         "--allow-unsigned-developer-package"});
    EXPECT_EQ(answer.status, 0) << mode << answer.err;
    EXPECT_EQ(document(answer.out), kelvo_test::object(R"({"status": "confirmation_required", "reason": "downgrade",
        "installed_version": "9.0", "present_version": "1.1.0"})")) << mode;
  }
  EXPECT_TRUE(s.staging_folders().empty());
}

std::string request(const std::string& job, const std::string& members) {
  return R"({"format": "ostrelin_kelvo_request_v1", "job": ")" + job + "\"" + members + "}";
}

std::string json_text(const fs::path& p) {
  return kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(text_of(p)), {});
}

// The last line of the event stream.
JsonObject final_event(const std::string& out) {
  const auto last = out.rfind('\n', out.size() - 2);
  return document(out.substr(last == std::string::npos ? 0 : last + 1));
}

TEST(UpdateProgram, TheUpdateJobsThroughRunJob) {
  SKIP_UNLESS_UPDATES_RUN_HERE();
  ProgramSetup s;
  const std::string common = R"(, "package_root": )" + json_text(s.install) + R"(, "source": {"path": )" +
                             json_text(s.package) + R"(}, "allow_unsigned": true)";

  auto planned = run_cli({"run-job", "-"}, request("update_plan", common));
  ASSERT_EQ(planned.status, 0) << planned.out << planned.err;
  EXPECT_EQ(planned.out.find("\"event\":\"stage\""), std::string::npos) << planned.out;
  const JsonObject plan_event = final_event(planned.out);
  EXPECT_EQ(core_test::member(plan_event, "event"), "succeeded");
  EXPECT_EQ(core_test::member(plan_event, "result.status"), "ready");
  EXPECT_TRUE(s.staging_folders().empty());

  auto updated = run_cli({"run-job", "-"}, request("update", common + R"(, "relaunch": false)"));
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  for (const char* stage : {"\"preflight\"", "\"verify\"", "\"activate\""})
    EXPECT_NE(updated.out.find(stage), std::string::npos) << stage << updated.out;
  const JsonObject update_event = final_event(updated.out);
  EXPECT_EQ(core_test::member(update_event, "event"), "succeeded");
  EXPECT_EQ(core_test::member(update_event, "result.status"), "handed_off");
  const auto staged = s.staging_folders();
  ASSERT_EQ(staged.size(), 1u);
  const JsonObject proposal = document(kelvo_test::read_file(staged[0] / "proposal.json"));
  EXPECT_EQ(core_test::member(proposal, "relaunch"), "null");
  EXPECT_EQ(core_test::member(proposal, "format"), "ostrelin_update_proposal_v1");

  // Recovery needs nothing but the installation; it removes the staging folder left behind.
  auto recovered = run_cli({"run-job", "-"}, request("update_recover", R"(, "package_root": )" + json_text(s.install)));
  ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  const JsonObject recover_event = final_event(recovered.out);
  EXPECT_EQ(core_test::member(recover_event, "event"), "succeeded");
  EXPECT_EQ(core_test::member(recover_event, "result"), R"({"recovered":null})");
  EXPECT_TRUE(s.staging_folders().empty());

  // The capability document offers all three.
  auto caps = run_cli({"capabilities"});
  for (const char* job : {"\"update_plan\"", "\"update\"", "\"update_recover\""})
    EXPECT_NE(caps.out.find(job), std::string::npos) << job;
}

// A journal that names a data root of its own, or an activation file outside the installation,
// is refused as unreadable by the recovery option and the recovery job alike; the folder
// outside and the journal stay as they were.
TEST(UpdateProgram, ForgedJournalsAreRefusedByBothRecoveries) {
  ProgramSetup s;
  const fs::path activation = kelvo_core::layout::for_package(s.install, kelvo_base::os::EnvLookup::process(),
                                                              kelvo_core::layout::current_host())
                                  ->activation_root;
  const fs::path outside = s.dir / "outside";
  core_test::write(outside / "victim.txt", "keep\n");
  core_test::write(outside / "sub" / "other.bin", "other\n");
  auto journal_for = [&](const fs::path& data_root) {
    kelvo_base::JsonObject o;
    o.append_new("format", "ostrelin_update_journal_v1");
    o.append_new("id", "0123456789abcdef01234567");
    o.append_new("activation", text_of(activation));
    o.append_new("data_root", text_of(data_root));
    o.append_new("staging", text_of(activation / ".update-1.1.0-1"));
    o.append_new("state", "replacing");
    o.append_new("changes", kelvo_base::JsonArray{});
    o.append_new("activation_targets",
                 kelvo_base::JsonArray{JsonObject{{"target", text_of(outside / "victim.txt")}, {"sha256", nullptr}}});
    return kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(std::move(o)));
  };
  const fs::path journal = activation / ".kelvo-update" / "journal.json";
  const std::string outside_digest = kelvo_test::kill_points::tree_sha256(outside);
  const std::string refusal = kelvo_base::legacy_json::dumps(
      kelvo_base::JsonValue(std::string(kelvo_core::update_journal::kUnreadable)), {});
  for (const fs::path& data_root : {outside, activation / "data"}) {
    SCOPED_TRACE(text_of(data_root));
    const std::string bytes = journal_for(data_root);
    core_test::write(journal, bytes);
    auto command = run_cli({"update", "--recover", "--package-root", text_of(s.install)});
    EXPECT_EQ(command.status, 1) << command.out << command.err;
    EXPECT_NE(command.out.find(refusal), std::string::npos) << command.out;
    auto job = run_cli({"run-job", "-"}, request("update_recover", R"(, "package_root": )" + json_text(s.install)));
    const JsonObject event = final_event(job.out);
    EXPECT_EQ(core_test::member(event, "event"), "failed") << job.out;
    EXPECT_NE(job.out.find(refusal), std::string::npos) << job.out;
    EXPECT_EQ(kelvo_test::kill_points::tree_sha256(outside), outside_digest);
    EXPECT_EQ(kelvo_test::read_file(journal), bytes);
  }
}

// Off Windows the update, its plan and both update jobs end at once with the one message that
// says what to do instead; nothing is staged and the installation is untouched. Reading the
// last result and recovering stay available.
TEST(UpdateProgram, RefusedUpFrontOffWindows) {
  if (updates_run_here()) GTEST_SKIP() << "updates run here";
  ProgramSetup s;
  const auto before = s.installation_files();
  const std::string refusal =
      "Updates are for the Windows release only; on this system, extract the new package into a new folder and use "
      "it in place of this one";
  for (const char* mode : {"--plan", "--relaunch"}) {
    SCOPED_TRACE(mode);
    auto refused = run_cli({"update", mode, text_of(s.package), "--package-root", text_of(s.install),
                            "--allow-unsigned-developer-package"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(document(refused.out), kelvo_test::object(R"({"status": "error", "error": )" +
                                                        kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(refusal), {}) +
                                                        "}"));
    // One explanation line and no progress: nothing was checked.
    EXPECT_EQ(refused.err.find("[preflight]"), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  }
  const std::string common = R"(, "package_root": )" + json_text(s.install) + R"(, "source": {"path": )" +
                             json_text(s.package) + R"(}, "allow_unsigned": true)";
  for (const char* job : {"update_plan", "update"}) {
    SCOPED_TRACE(job);
    auto refused = run_cli({"run-job", "-"}, request(job, common));
    EXPECT_EQ(refused.out.find("\"event\":\"stage\""), std::string::npos) << refused.out;
    const JsonObject ended = final_event(refused.out);
    EXPECT_EQ(core_test::member(ended, "event"), "failed");
    EXPECT_EQ(core_test::member(ended, "error.message"), refusal);
    EXPECT_EQ(core_test::member(ended, "error.code"), "incompatible_target");
  }
  EXPECT_TRUE(s.staging_folders().empty());
  EXPECT_FALSE(fs::exists(s.install / ".kelvo-update"));
  // The jobs' log is the only file written.
  auto after = s.installation_files();
  after.erase("data/logs/kelvo.log");
  EXPECT_EQ(after, before);

  auto result = run_cli({"update", "--result", "--package-root", text_of(s.install)});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\n  \"result\": null\n}\n");
}

}  // namespace update_program_test
