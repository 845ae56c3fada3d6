// The built-in demo as a user runs it, with the programs of this build: make-demo writes a
// synthetic game image and its package, then ostrelin-kelvo answers what it supports,
// recognises the image through the package's runtime and reports the installation's state;
// the tool built with the demo's settings installs the image, and the installation is ready,
// backed up, previewed for a restore and diagnosed. On the Windows build all of it runs under
// Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../kelvo_cli/cli_program.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/build_tree.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::ProgramRun;

fs::path make_demo_program() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tools/make-demo/" + KELVO_MAKE_DEMO_NAME);
}

// The tool built with the demo's settings, which accepts the demo's interface pack.
fs::path demo_cli_program() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tests/" + KELVO_DEMO_CLI_NAME);
}

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

JsonObject parse_object(const std::string& text) {
  auto parsed = kelvo_base::legacy_json::load_object(text);
  if (!parsed) {
    ADD_FAILURE() << "not a JSON object (" << parsed.error() << "): " << text;
    return {};
  }
  return std::move(*parsed);
}

std::string text_of(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v && v->as_string() ? *v->as_string() : std::string("<missing>");
}

std::string describe(const ProgramRun& run) { return "status " + std::to_string(run.status) + "\nout: " + run.out + "\nerr: " + run.err; }

// Every file and folder below the given names, with its contents and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  const auto record = [&](const fs::path& p) {
    const std::string rel = utf8(p.lexically_relative(root));
    const auto time = fs::last_write_time(p).time_since_epoch().count();
    out[rel] = fs::is_directory(p) ? "folder@" + std::to_string(time)
                                   : "file@" + std::to_string(time) + ":" + kelvo_test::read_file(p);
  };
  for (const std::string& name : names) {
    record(root / name);
    if (!fs::is_directory(root / name)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / name)) record(entry.path());
  }
  return out;
}

// One demo for the whole suite: writing it is the slow part under Wine, where the first
// strong random bytes of a process take seconds to gather.
class Demo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kelvo_test::TempDir();
    made_ = new ProgramRun(kelvo_test::run_program(make_demo_program(), {utf8(folder())}));
  }
  static void TearDownTestSuite() {
    delete made_;
    delete dir_;
    made_ = nullptr;
    dir_ = nullptr;
  }
  static fs::path folder() { return dir_->path() / "demo"; }
  static const ProgramRun& made() { return *made_; }

 private:
  static inline kelvo_test::TempDir* dir_ = nullptr;
  static inline ProgramRun* made_ = nullptr;
};

TEST_F(Demo, WrittenDemoIsRecognisedAndReportedNotInstalled) {
  const fs::path demo = folder();
  ASSERT_EQ(made().status, 0) << describe(made());
  // Its standard output is in text mode: lines end in CR LF on Windows.
  std::string printed = made().out;
  std::erase(printed, '\r');
  EXPECT_EQ(printed, utf8(demo / "game.3ds") + "\n" + utf8(demo / "package") + "\n");
  ASSERT_TRUE(fs::is_regular_file(demo / "game.3ds"));
  ASSERT_TRUE(fs::is_directory(demo / "package"));
  // The single-screen pack's resources, at the sizes a package holds them.
  const fs::path topscreen = demo / "package" / "resources" / "topscreen";
  EXPECT_EQ(fs::file_size(topscreen / "rorerureruvi-3.0" / "custom_ui01.ctxb"), 131144u);
  EXPECT_EQ(fs::file_size(topscreen / "rorerureruvi-3.0" / "zelda_link_ext.zar"), 186404u);
  EXPECT_EQ(fs::file_size(topscreen / "rorerureruvi-3.1" / "ltn16.qbf"), 427592u);
  fs::create_directories(demo / "data");

  const ProgramRun capabilities = kelvo_cli_test::run_cli({"capabilities"});
  ASSERT_EQ(capabilities.status, 0) << describe(capabilities);
  const JsonObject document = parse_object(capabilities.out);
  EXPECT_EQ(text_of(document, "format"), "ostrelin_kelvo_capabilities_v1");
  const JsonValue* jobs = document.find("jobs");
  ASSERT_TRUE(jobs && jobs->as_array());
  bool recognises = false;
  for (const JsonValue& job : *jobs->as_array()) recognises |= job.as_string() && *job.as_string() == "rom_recognize";
  EXPECT_TRUE(recognises);

  // The request names its paths as this build spells them (backslashes on Windows), written
  // with the JSON writer so that every character is escaped as JSON wants.
  JsonObject request;
  request.append_new("format", JsonValue("ostrelin_kelvo_request_v1"));
  request.append_new("job", JsonValue("rom_recognize"));
  request.append_new("source", JsonValue(JsonObject{{"path", JsonValue(utf8(demo / "game.3ds"))}}));
  request.append_new("package_root", JsonValue(utf8(demo / "package")));
  request.append_new("data_root", JsonValue(utf8(demo / "data")));
  kelvo_test::write_file(demo / "recognize.json", kelvo_base::legacy_json::pretty_file_bytes(JsonValue(request)));

  const auto before = snapshot(demo, {"game.3ds", "package"});
  const ProgramRun recognised = kelvo_cli_test::run_cli({"run-job", utf8(demo / "recognize.json")});
  ASSERT_EQ(recognised.status, 0) << describe(recognised);
  std::vector<JsonObject> events;
  for (std::size_t at = 0; at < recognised.out.size();) {
    const std::size_t end = recognised.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "an event line lacks its line feed: " << recognised.out;
    events.push_back(parse_object(recognised.out.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_FALSE(events.empty());
  std::vector<std::string> stages;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) stages.push_back(text_of(events[i], "stage"));
  EXPECT_EQ(stages, (std::vector<std::string>{"identify", "verify", "languages"}));
  ASSERT_EQ(text_of(events.back(), "event"), "succeeded") << recognised.out;
  const JsonValue* result = events.back().find("result");
  ASSERT_TRUE(result && result->as_object());
  EXPECT_EQ(text_of(*result->as_object(), "recipe"), "demo-eur");
  // The languages come from the package's runtime: a runtime that could not answer would
  // leave them null and say why in "language_error".
  const JsonValue* language_error = result->as_object()->find("language_error");
  ASSERT_TRUE(language_error);
  EXPECT_TRUE(language_error->is_null()) << recognised.out;
  const JsonValue* languages = result->as_object()->find("languages");
  ASSERT_TRUE(languages && languages->as_object()) << recognised.out;
  const JsonValue* available = languages->as_object()->find("available");
  ASSERT_TRUE(available && available->as_array());
  std::vector<std::string> codes;
  for (const JsonValue& l : *available->as_array())
    if (l.as_object()) codes.push_back(text_of(*l.as_object(), "code"));
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "fr", "de"}));
  EXPECT_TRUE(before == snapshot(demo, {"game.3ds", "package"})) << "the recognition changed the image or the package";

  const ProgramRun status =
      kelvo_cli_test::run_cli({"status", "--package-root", utf8(demo / "package"), "--data-root", utf8(demo / "data")});
  ASSERT_EQ(status.status, 0) << describe(status);
  const JsonObject state = parse_object(status.out);
  EXPECT_EQ(text_of(state, "format"), "ostrelin_installation_state_v1");
  EXPECT_EQ(text_of(state, "status"), "not_installed") << status.out;
}

TEST_F(Demo, FolderThatHoldsADemoIsRefusedAndKept) {
  ASSERT_EQ(made().status, 0) << describe(made());
  const auto before = snapshot(folder(), {"game.3ds", "package"});
  const ProgramRun again = kelvo_test::run_program(make_demo_program(), {utf8(folder())});
  EXPECT_EQ(again.status, 1) << describe(again);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(before == snapshot(folder(), {"game.3ds", "package"}));
}

// The demo as scripts/demo runs it, on a copy of the written demo: installed from its image,
// ready to play, backed up, the backup previewed for a restore, and diagnosed.
TEST_F(Demo, InstalledDemoIsReadyAndIsBackedUpPreviewedAndDiagnosed) {
  ASSERT_EQ(made().status, 0) << describe(made());
  const fs::path demo = folder().parent_path() / "installed";
  fs::copy(folder(), demo, fs::copy_options::recursive);
  const auto run = [&](std::vector<std::string> args) {
    for (const std::string& a : {std::string("--package-root"), utf8(demo / "package"), std::string("--data-root"),
                                 utf8(demo / "data")})
      args.push_back(a);
    return kelvo_test::run_program(demo_cli_program(), args);
  };

  const ProgramRun installed = run({"install", "--rom", utf8(demo / "game.3ds")});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  EXPECT_EQ(text_of(parse_object(installed.out), "status"), "ready") << installed.out;

  const ProgramRun status = run({"status"});
  ASSERT_EQ(status.status, 0) << describe(status);
  const JsonObject state = parse_object(status.out);
  EXPECT_EQ(text_of(state, "status"), "ready") << status.out;
  const JsonValue* can_play = state.find("can_play");
  EXPECT_TRUE(can_play && can_play->is_bool() && *can_play->as_bool()) << status.out;

  const fs::path zip = demo / "backup.zip";
  const ProgramRun backup = run({"backup", utf8(zip)});
  ASSERT_EQ(backup.status, 0) << describe(backup);
  EXPECT_EQ(text_of(parse_object(backup.out), "format"), "ostrelin_backup_result_v1") << backup.out;
  ASSERT_TRUE(fs::is_regular_file(zip));

  const auto data_before = snapshot(demo, {"data"});
  const ProgramRun preview = run({"restore", utf8(zip), "--preview"});
  ASSERT_EQ(preview.status, 0) << describe(preview);
  EXPECT_EQ(text_of(parse_object(preview.out), "format"), "ostrelin_restore_preview_v1") << preview.out;
  EXPECT_TRUE(data_before == snapshot(demo, {"data"})) << "the preview changed the data folder";

  const ProgramRun diagnostics = run({"diagnostics"});
  ASSERT_EQ(diagnostics.status, 0) << describe(diagnostics);
  const JsonObject report = parse_object(diagnostics.out);
  EXPECT_EQ(text_of(report, "format"), "ostrelin_diagnostics_v1") << diagnostics.out;
}

}  // namespace
