// One installation, one state folder: what another program holds on an installation (the
// update helper, its gate alone while the new tool's engine runs, an install's activation, a
// repair's game session, the running game), each taken by the lock_holder fake through the same
// calls as that program, against what the tool's own commands then do: status, the inventory's
// activity, backup, restore, a data job, install, and the update helper's transaction. The
// commands run in this process, through the command line's own entry; the holders are other
// processes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli_program.hpp"
#include "cli_test_support.hpp"
#include "kelvo_base/file_holders.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/helper_package.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/update/helper_transaction.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/child_process.hpp"
#include "support/installed_package_suite.hpp"
#include "support/runtime_answers.hpp"
#include "support/temp_dir.hpp"

namespace installation_locks_test {

namespace fs = std::filesystem;
namespace hp = helper_package;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

std::string member(const JsonObject& o, std::string_view dotted) {
  const JsonObject* at = &o;
  std::string_view rest = dotted;
  for (;;) {
    const auto dot = rest.find('.');
    const JsonValue* v = at->find(rest.substr(0, dot));
    if (v == nullptr) return "<missing>";
    if (dot == std::string_view::npos) return v->as_string() ? *v->as_string() : kelvo_base::legacy_json::dumps(*v, {});
    if (!v->as_object()) return "<missing>";
    at = v->as_object();
    rest.remove_prefix(dot + 1);
  }
}

// Another program holding locks of installations until it is dropped.
class Holder {
 public:
  Holder(const std::string& verb, const std::vector<fs::path>& roots)
      : child_(kelvo_test::ChildProcess::start(kelvo_test::fake_program("lock_holder"), arguments(verb, roots))) {
    answer_ = child_.read_line();
  }
  const std::string& answer() const { return answer_; }

 private:
  static std::vector<std::string> arguments(const std::string& verb, const std::vector<fs::path>& roots) {
    std::vector<std::string> out = {verb};
    for (const fs::path& r : roots) out.push_back(utf8(r));
    return out;
  }
  kelvo_test::ChildProcess child_;
  std::string answer_;
};

// Why a change was refused, and the message that says so for an installation whose state
// folder is given.
enum class Refusal { UpdateRunning, KelvoInInstallation, KelvoInSession, Game, GateTaken };

std::string message(Refusal r, const fs::path& state) {
  switch (r) {
    case Refusal::UpdateRunning:
      return "An update is in progress; wait until it finishes and Kelvo opens again";
    case Refusal::KelvoInInstallation:
      return "Another Kelvo is using this installation (lock " + utf8(state / ".kelvo-activation.lock") + ")";
    case Refusal::KelvoInSession:
      return "Another Kelvo is using this installation (lock " +
             utf8(state / ".kelvo-activation" / "kelvo-instance.lock") + ")";
    case Refusal::Game:
      return "Ostrelin is running from this installation (session lock " +
             utf8(state / ".kelvo-activation" / "game-session.lock") + ")";
    case Refusal::GateTaken:
      return "Another Kelvo operation is changing this installation; close it, then update again";
  }
  return {};
}

class InstallationLocks : public kelvo_test::InstalledPackageSuite<InstallationLocks> {};

struct Run {
  int status = -1;
  std::string out;
  JsonObject doc;  // the printed document, or the last event line of run-job
};

Run run(const std::vector<std::string>& args, const std::string& stdin_bytes = "") {
  kelvo_cli_test::CapturingConsole console(stdin_bytes);
  Run r;
  r.status = ostrelin_kelvo::main(kelvo_cli_test::argv(args), console);
  r.out = console.out_text();
  std::string last = r.out;
  if (const auto end = last.rfind('\n', last.size() - 2); args.front() == "run-job" && end != std::string::npos)
    last = last.substr(end + 1);
  if (auto o = kelvo_base::legacy_json::load_object(last)) r.doc = std::move(*o);
  return r;
}

TEST_F(InstallationLocks, EveryHolderIsSeenByEveryObserverInTheOneStateFolder) {
  const fs::path package = *kelvo_prepare::paths::resolve(setup_->package.root);
  const std::string package_text = utf8(package);
  // The one state folder of the installation, on every host.
  const fs::path state = package / "data";

  // A backup made while nobody holds anything, for the restores below.
  kelvo_test::TempDir out;
  const std::string zip = utf8(out.path() / "b.zip");
  const auto written = run({"backup", zip, "--package-root", package_text});
  ASSERT_EQ(written.status, 0) << written.out;

  struct Case {
    const char* label;
    const char* holder;  // the lock_holder verb
    const char* status;
    bool game_running, kelvo_running;
    Refusal changes;                       // backup, restore and the data job
    std::optional<Refusal> install;        // refused in its set-up
    Refusal helper;                        // the update helper's transaction
  };
  const Case cases[] = {
      {"update helper", "update", "preparing", false, true, Refusal::UpdateRunning, Refusal::UpdateRunning,
       Refusal::GateTaken},
      // While the new tool's engine runs, the update helper holds the gate and nothing else:
      // only the gate itself tells that an update is running.
      {"update gate held alone", "update-gate", "preparing", false, false, Refusal::UpdateRunning,
       Refusal::UpdateRunning, Refusal::GateTaken},
      {"install's activation", "activation", "preparing", false, true, Refusal::KelvoInInstallation, std::nullopt,
       Refusal::KelvoInInstallation},
      {"repair's game session", "hold-session", "ready", false, true, Refusal::KelvoInSession, std::nullopt,
       Refusal::GateTaken},
      {"running game", "game", "ready", true, false, Refusal::Game, std::nullopt, Refusal::Game},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same holder on the installed package and on an installation the update helper is
    // about to update.
    kelvo_test::TempDir helper_dir;
    const fs::path updated = *kelvo_prepare::paths::resolve(helper_dir.path() / "inst");
    hp::prepare(updated);
    const Holder holder(c.holder, {package, updated});
    ASSERT_EQ(holder.answer(), "locked");

    const auto status = run({"status", "--package-root", package_text});
    EXPECT_EQ(member(status.doc, "status"), c.status) << status.out;

    const auto inventory = run({"inventory", "--package-root", package_text, "--no-sizes"});
    EXPECT_EQ(member(inventory.doc, "activity.game_running"), c.game_running ? "true" : "false");
    EXPECT_EQ(member(inventory.doc, "activity.kelvo_running"), c.kelvo_running ? "true" : "false");
    EXPECT_EQ(member(inventory.doc, "roots.state"), utf8(state));

    const auto backup = run({"backup", utf8(out.path() / "refused.zip"), "--package-root", package_text});
    EXPECT_EQ(backup.status, 1);
    EXPECT_EQ(member(backup.doc, "error"), message(c.changes, state)) << backup.out;
    EXPECT_FALSE(fs::exists(out.path() / "refused.zip"));

    const auto restore = run({"restore", zip, "--package-root", package_text});
    EXPECT_EQ(restore.status, 1);
    EXPECT_EQ(member(restore.doc, "error"), message(c.changes, state)) << restore.out;

    const auto job = run({"run-job", "-"}, R"({"format": "ostrelin_kelvo_request_v1", "job": "clear_renderer_cache", )"
                                           R"("package_root": )" +
                                               kelvo_base::legacy_json::dumps(JsonValue(package_text), {}) + "}");
    EXPECT_EQ(member(job.doc, "event"), "failed") << job.out;
    EXPECT_EQ(member(job.doc, "error.code"), "busy") << job.out;
    EXPECT_EQ(member(job.doc, "error.message"), message(c.changes, state)) << job.out;

    if (c.install) {
      const fs::path fresh = out.path() / "fresh-data";
      const auto install = run({"install", "--rom", utf8(setup_->dumps / "game.3ds"), "--package-root", package_text,
                                "--data-root", utf8(fresh)});
      EXPECT_EQ(install.status, 1);
      EXPECT_EQ(member(install.doc, "error"), message(*c.install, state)) << install.out;
      // Only the command's job log is there: the install made no folder of its own.
      std::vector<std::string> made;
      if (fs::exists(fresh))
        for (const auto& e : fs::directory_iterator(fresh)) made.push_back(utf8(e.path().filename()));
      EXPECT_EQ(made, std::vector<std::string>{"logs"});
    }

    // The update helper's transaction, without its waits: refused, nothing changed, no journal.
    const auto outcome = kelvo_core::update_helper::run_update(
        hp::proposal(updated),
        kelvo_core::update_helper::BusyWaits{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    const auto* refused = std::get_if<kelvo_core::update_helper::UpdateOutcome::Refused>(&outcome.value);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->error.message, message(c.helper, updated / "data"));
    EXPECT_EQ(hp::digests(hp::installation(updated)), hp::digests(hp::before()));
    EXPECT_FALSE(fs::exists(updated / ".kelvo-update" / "journal.json"));
  }

  // Nothing held any more: the installation is idle again.
  const auto idle = run({"inventory", "--package-root", package_text, "--no-sizes"});
  EXPECT_EQ(member(idle.doc, "activity.game_running"), "false");
  EXPECT_EQ(member(idle.doc, "activity.kelvo_running"), "false");
  EXPECT_EQ(member(run({"status", "--package-root", package_text}).doc, "status"), "ready");
}


// A scenario's text for a path: its backslashes doubled.
std::string scenario_text(const fs::path& p) {
  std::string out;
  for (char c : utf8(p)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// Another Kelvo run in the middle of its install, held while the runtime answers its first
// query: the runtime is then a running process of this installation, yet no game runs. Every
// command that refuses while the game runs must tell the user that another Kelvo is at work.
TEST_F(InstallationLocks, AnotherKelvoRunsQueryOfTheRuntimeIsNeverTakenForTheGame) {
  const fs::path package = *kelvo_prepare::paths::resolve(setup_->package.root);
  const std::string package_text = utf8(package);
  kelvo_test::TempDir marks;
  const fs::path asked = marks.path() / "asked";
  const fs::path released = marks.path() / "released";

  // Whichever runtime file the install asks reads the scenario beside it: both hold the first
  // product query until the test lets it go.
  const fs::path runtime = kelvo_core::layout::installed_runtime_path(package, kelvo_core::layout::host_release());
  const fs::path playable =
      package / kelvo_base::os::path_from_utf8(std::string(kelvo_core::layout::host_release().playable_title));
  const std::string held = "once on --product-info write-path " + scenario_text(asked) + " x\n" +
                           "once on --product-info wait-path " + scenario_text(released) + "\n" +
                           kelvo_test::runtime_answers_scenario();
  for (const fs::path& program : {runtime, playable}) {
    if (!fs::exists(program)) continue;
    kelvo_test::write_file(fs::path(program).concat(".scenario"), held);
  }
  struct Restore {
    fs::path runtime, playable, released;
    ~Restore() {
      kelvo_test::write_file(released, "");
      for (const fs::path& program : {runtime, playable})
        if (fs::exists(program)) kelvo_test::write_file(fs::path(program).concat(".scenario"),
                                                        kelvo_test::runtime_answers_scenario());
      std::error_code ec;
      fs::remove(fs::path(runtime).concat(".once"), ec);
      fs::remove(fs::path(playable).concat(".once"), ec);
    }
  } restore{runtime, playable, released};

  // The first run: the real program, reading its output to its end on a thread of its own.
  auto first = kelvo_test::ChildProcess::start(
      kelvo_cli_test::cli_program(),
      {"install", "--rom", utf8(setup_->dumps / "game.3ds"), "--package-root", package_text});
  std::atomic<bool> first_ended{false};
  int first_status = -1;
  std::string first_out;
  std::thread reader([&] {
    for (std::string line; !(line = first.read_line()).empty();) first_out += line + "\n";
    first_status = first.wait();
    first_ended = true;
  });
  struct Join {
    std::thread& t;
    fs::path released;
    ~Join() {
      kelvo_test::write_file(released, "");
      t.join();
    }
  } join{reader, released};
  // Until its runtime query starts, or it ends without one.
  while (!fs::exists(asked) && !first_ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(asked)) << first_out;
  if (kelvo_base::file_holders::processes_using(fs::exists(playable) ? playable : runtime).names.empty() &&
      kelvo_test::running_under_wine())
    GTEST_SKIP() << "Wine's Restart Manager names no process holding a running program's file";

  const std::string kelvo_refusal =
      "Another Kelvo is using this installation (lock " + utf8(kelvo_core::session::runtime_query_lock_path(package)) + ")";
  const std::vector<std::vector<std::string>> commands = {
      {"install", "--rom", utf8(setup_->dumps / "game.3ds"), "--package-root", package_text},
      {"repair", "--package-root", package_text},
      {"refresh", "--package-root", package_text},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    const auto second = kelvo_cli_test::run_cli_document(command);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_EQ(member(second.doc, "error"), kelvo_refusal) << second.out;
    EXPECT_EQ(second.out.find("Ostrelin is running"), std::string::npos) << second.out;
  }

  // Let go, the first run ends as it would have alone.
  kelvo_test::write_file(released, "");
  while (!first_ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(first_status, 0) << first_out;
  EXPECT_EQ(member(run({"status", "--package-root", package_text}).doc, "status"), "ready");
}

}  // namespace installation_locks_test
