// The install-worker mode of the real program, started as a child process with an argument
// list: the forms of its event lines, the refusal of an owner it cannot watch, and its end
// with status 125, its helpers with it, when its owner ends in the middle of an install.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_program.hpp"
#include "cli_test_support.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"
#include "kelvo_cli/entry.hpp"
#include "support/child_process.hpp"
#include "support/fake_program.hpp"
#include "support/installable_package.hpp"
#include "support/run_program.hpp"
#include "support/tree_activity.hpp"

namespace worker_program_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;

std::vector<std::string> worker_args(const kelvo_test::InstallableSetup& s, const fs::path& rom,
                                     std::optional<std::string> owner) {
  std::vector<std::string> args = {"--install-worker",       "--rom",
                                   os::path_to_utf8(rom),    "--data-root",
                                   os::path_to_utf8(s.data), "--package-root",
                                   os::path_to_utf8(s.package.root)};
  if (owner) {
    args.push_back("--owner-pid");
    args.push_back(*owner);
  }
  return args;
}

// What the program wrote on standard error. Under Wine the emulator itself may add a note
// about disk statistics when the program asks for free space: that line is not the program's.
std::string own_stderr(const std::string& err) {
  return kelvo_test::without_wine_notes(err, "NOTE: you should run 'diskperf -y'");
}

std::string error_line(const std::string& message) {
  return R"({"kelvo_worker_event": "error", "payload": )" +
         kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(message), {}) + "}";
}

// A worker line's kind, or "" when the line is not one.
std::string kind_of(const std::string& line) {
  const auto doc = kelvo_base::legacy_json::load_object(line);
  if (!doc || doc->size() != 2 || doc->begin()->first != "kelvo_worker_event" ||
      std::next(doc->begin())->first != "payload" || doc->begin()->second.as_string() == nullptr)
    return "";
  return *doc->begin()->second.as_string();
}

// Starts a fake program that sleeps until it is killed: an owner for a worker.
os::Child start_owner(const kelvo_test::FakeProgram& owner) {
  owner.scenario("sleep 600000\n");
  os::ChildSpec spec;
  spec.args = {owner.path().native()};
  spec.cwd = owner.path().parent_path();
  auto child = os::Child::spawn(spec);
  if (!child) throw std::runtime_error("cannot start the owner");
  return std::move(*child);
}

}  // namespace worker_program_test

using namespace worker_program_test;

// A whole install from a card image with a live owner (this test program): one "stage" line
// per progress report, each [stage word, message], then the "complete" line with the result
// as the last line; nothing on standard error.
TEST(WorkerProgram, StreamsStageLinesThenTheCompleteLine) {
  kelvo_test::InstallableSetup s;
  const auto r = kelvo_cli_test::run_cli(worker_args(s, s.dumps / "game.3ds", std::to_string(os::current_pid())));
  EXPECT_EQ(own_stderr(r.err), "");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  const auto lines = kelvo_cli_test::text_lines(r.out);
  ASSERT_GE(lines.size(), 8u) << r.out;
  std::vector<std::string> words;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(kind_of(lines[i]), "stage") << lines[i];
    const auto doc = kelvo_base::legacy_json::load_object(lines[i]);
    const auto* payload = doc->find("payload")->as_array();
    ASSERT_TRUE(payload != nullptr && payload->size() == 2 && (*payload)[0].as_string() && (*payload)[1].as_string())
        << lines[i];
    // Written in the line form: one line, ", " and ": " as separators.
    EXPECT_EQ(lines[i], R"({"kelvo_worker_event": "stage", "payload": [)" +
                            kelvo_base::legacy_json::dumps((*payload)[0], {}) + ", " +
                            kelvo_base::legacy_json::dumps((*payload)[1], {}) + "]}");
    words.push_back(*(*payload)[0].as_string());
  }
  for (const char* word : {"preflight", "extract", "verify", "prepare", "activate"})
    EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word;
  EXPECT_EQ(words.back(), "ready");
  EXPECT_EQ(kind_of(lines.back()), "complete");
  EXPECT_TRUE(lines.back().starts_with(R"({"kelvo_worker_event": "complete", "payload": {"status": "ready", )"))
      << lines.back();
  EXPECT_TRUE(fs::is_regular_file(s.data / "active-title.json"));
}

// An owner that cannot be watched ends the worker at once with one "error" line and status 1:
// nothing is installed, not even the data folder made.
TEST(WorkerProgram, AnOwnerItCannotWatchIsOneErrorLine) {
  kelvo_test::InstallableSetup s;
  for (const char* owner : {"0", "-7"}) {
    SCOPED_TRACE(owner);
    const auto r = kelvo_cli_test::run_cli(worker_args(s, s.dumps / "game.3ds", owner));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_line("Invalid worker owner PID") + "\n");
    EXPECT_EQ(own_stderr(r.err), "");
    EXPECT_FALSE(fs::exists(s.data));
  }

  // The worker's own id: in process, where the worker is this test program.
  kelvo_cli_test::CapturingConsole console;
  const int status = ostrelin_kelvo::main(
      kelvo_cli_test::argv(worker_args(s, s.dumps / "game.3ds", std::to_string(os::current_pid()))), console);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(console.out_text(), error_line("Invalid worker owner PID") + "\n");
  EXPECT_FALSE(fs::exists(s.data));

  // An owner that has already ended cannot be opened: the OS error is the line's message.
  kelvo_test::FakeProgram gone(s.dir / "owner", "front-end");
  std::uint32_t pid = 0;
  {
    os::Child ended = start_owner(gone);
    pid = ended.pid();
    ended.kill();
    ended.wait();
  }
  // Wine keeps an ended process open to others for a moment.
  for (int i = 0; i < 500 && os::ProcessWatch::open(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto r = kelvo_cli_test::run_cli(worker_args(s, s.dumps / "game.3ds", std::to_string(pid)));
  EXPECT_EQ(r.status, 1);
  const auto lines = kelvo_cli_test::text_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(kind_of(lines[0]), "error") << lines[0];
  EXPECT_FALSE(fs::exists(s.data));
}

// A failing install ends with its "error" line, the error's message alone, after the stage
// lines of what it got through.
TEST(WorkerProgram, AFailingInstallEndsWithItsErrorLine) {
  kelvo_test::InstallableSetup s;
  kelvo_test::write_file(s.dumps / "broken.3ds", std::string(4096, 'x'));
  const auto r = kelvo_cli_test::run_cli(worker_args(s, s.dumps / "broken.3ds", std::nullopt));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(own_stderr(r.err), "");
  const auto lines = kelvo_cli_test::text_lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], R"({"kelvo_worker_event": "stage", "payload": ["preflight", )"
                      R"("Checking the playable runtime and precompiled title catalog..."]})");
  EXPECT_EQ(lines[lines.size() - 2], R"({"kelvo_worker_event": "stage", "payload": ["extract", )"
                                     R"("Extracting native title data from the decrypted ROM..."]})");
  ASSERT_EQ(kind_of(lines.back()), "error") << lines.back();
  const auto doc = kelvo_base::legacy_json::load_object(lines.back());
  const auto* payload = doc->find("payload");
  ASSERT_TRUE(payload->as_string() != nullptr && !payload->as_string()->empty()) << lines.back();
  EXPECT_FALSE(fs::exists(s.data / "active-title.json"));
  EXPECT_FALSE(s.staging_left());
}

// The owner ends while the worker waits on the runtime's game-language answer: the worker
// ends with status 125 and no further line, the runtime and the runtime's own child end with
// it, and the next install into the same folders succeeds.
TEST(WorkerProgram, EndsWith125WhenItsOwnerEndsAndTakesItsHelpersAlong) {
  kelvo_test::InstallableSetup s;
  // The language query hangs, with a child of its own.
  s.runtime->scenario(kelvo_test::runtime_answers_scenario() +
                      "on --game-language-info grandchild 600000\non --game-language-info sleep 600000\n");
  s.runtime->forget();
  kelvo_test::FakeProgram owner_program(s.dir / "owner", "front-end");
  os::Child owner = start_owner(owner_program);

  std::vector<std::string> lines;
  std::optional<kelvo_test::FakeRecord> helper;
  std::optional<std::uint32_t> grandchild;
  int status = -1;
  {
    auto worker = kelvo_test::ChildProcess::start(
        kelvo_cli_test::cli_program(), worker_args(s, s.dumps / "game.3ds", std::to_string(owner.pid())));
    // "verify" is the stage of the language query.
    for (std::string line = worker.read_line(); !line.empty(); line = worker.read_line()) {
      lines.push_back(line);
      if (line.find(R"("payload": ["verify")") != std::string::npos) break;
    }
    // However long a busy machine takes to start the runtime and let it record itself: given up
    // on only once the worker and all it started stood still for two minutes.
    for (kelvo_test::TreeActivity starting(worker.pid()); !starting.still_for(std::chrono::minutes(2));) {
      helper = s.runtime->record();
      grandchild = s.runtime->grandchild_pid();
      const bool asked = helper && std::find(helper->args.begin(), helper->args.end(), "--game-language-info") !=
                                       helper->args.end();
      if (asked && grandchild) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(helper && grandchild) << "the runtime was never asked for the game languages";
    EXPECT_TRUE(os::process_running(helper->pid));

    owner.kill();
    owner.wait();
    for (std::string line = worker.read_line(); !line.empty(); line = worker.read_line()) lines.push_back(line);
    status = worker.wait();
  }
  EXPECT_EQ(status, 125);
  for (const std::string& line : lines) EXPECT_EQ(kind_of(line), "stage") << line;
  EXPECT_TRUE(kelvo_test::process_gone(helper->pid));
  EXPECT_TRUE(kelvo_test::process_gone(*grandchild));
  EXPECT_FALSE(fs::exists(s.data / "active-title.json"));

  // The next install, with the runtime answering again, completes.
  s.runtime->scenario(kelvo_test::runtime_answers_scenario());
  const auto next = kelvo_cli_test::run_cli(worker_args(s, s.dumps / "game.3ds", std::nullopt));
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(kind_of(kelvo_cli_test::text_lines(next.out).back()), "complete");
  EXPECT_TRUE(fs::is_regular_file(s.data / "active-title.json"));
}
