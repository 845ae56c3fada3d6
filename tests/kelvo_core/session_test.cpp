/*
 * Exercises the guards that keep a game, another Kelvo and an update from working on one
 * installation at the same time. Each test gets a temporary root, sets up contention by writing an
 * update journal or having a child process hold a lock, then calls the gate and session functions
 * in this process and checks the result. A journal on disk and a held gate are separate signals
 * that give different errors: an interrupted update needs recovery, while a held lock is merely
 * busy. Holds last as long as the object that took them, so scopes and resets in the tests decide
 * when a lock is free again.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "kelvo_core/installation/session.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace gate = kelvo_core::update_gate;
namespace session = kelvo_core::session;
namespace lock = kelvo_core::lock;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_test::TempDir;

namespace {

std::string text(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Another process working on the installation, through the fake.
class Other {
 public:
  // Blocks until the child prints its first line, so the child has reported on its lock before the
  // test goes on. Without that wait, a check could run before the lock was taken and pass or fail
  // by chance.
  Other(const std::string& verb, const fs::path& p)
      : child_(kelvo_test::ChildProcess::start(kelvo_test::fake_program("lock_holder"), {verb, text(p)})) {
    first_ = child_.read_line();
  }
  const std::string& answer() const { return first_; }

 private:
  kelvo_test::ChildProcess child_;
  std::string first_;
};

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; a child
// that fails to lock is reported, yet the test continues. The caller must keep the returned
// pointer for as long as the contention should last.
std::unique_ptr<Other> other(const std::string& verb, const fs::path& p) {
  auto o = std::make_unique<Other>(verb, p);
  EXPECT_EQ(o->answer(), "locked") << verb;
  return o;
}

// Compares the whole error, including the exact message and the single path it names.
void expect_error(const kelvo_base::KelvoError& e, ErrorKind kind, ErrorReason reason, const std::string& message,
                  const fs::path& path, ErrorOperation op) {
  EXPECT_EQ(e.kind, kind);
  EXPECT_EQ(e.reason, reason);
  EXPECT_EQ(e.message, message);
  // Guards the index below. A failure here returns from this helper only, so the calling test
  // carries on and the operation is left unchecked.
  ASSERT_EQ(e.paths.size(), 1u);
  EXPECT_EQ(e.paths[0], path);
  EXPECT_EQ(e.operation, op);
}

// The path helpers ask the code under test for its lock paths; PathsDeriveFromTheStateFolder pins
// those to literal locations, so the other tests can rely on them.
class InstallationTest : public ::testing::Test {
 protected:
  fs::path root() const { return t_.path(); }
  // The desktop layout's state folder, on every host.
  fs::path state() const { return root() / "data"; }
  fs::path gate_lock() const { return gate::gate_path(root()); }
  fs::path installation_lock() const { return session::installation_lock_path(root()); }
  fs::path session_lock() const { return session::session_lock_path(root()); }
  // Creates the update folder first because a fresh root has none. Calling it again puts a new
  // body at the same path, which the table-driven test uses to change the journal on each round.
  void write_journal(const std::string& body) {
    fs::create_directories(gate::update_directory(root()));
    kelvo_test::write_file(gate::journal_path(root()), body);
  }
  std::string game_message() const {
    return "Ostrelin is running from this installation (session lock " + text(session_lock()) + ")";
  }
  std::string kelvo_message(const fs::path& lock_path) const {
    return "Another Kelvo is using this installation (lock " + text(lock_path) + ")";
  }
  TempDir t_;
};

}  // namespace

TEST_F(InstallationTest, PathsDeriveFromTheStateFolder) {
  EXPECT_EQ(gate_lock(), state() / ".kelvo-activation" / "update-gate.lock");
  EXPECT_EQ(installation_lock(), state() / ".kelvo-activation.lock");
  EXPECT_EQ(session_lock(), state() / ".kelvo-activation" / "game-session.lock");
  EXPECT_EQ(session::instance_marker_path(root()), state() / ".kelvo-activation" / "kelvo-instance.lock");
  EXPECT_EQ(gate::journal_path(root()), root() / ".kelvo-update" / "journal.json");
}

TEST_F(InstallationTest, EnterCreatesTheGateAndHoldsItShared) {
  auto g = gate::enter(root(), ErrorOperation::Install);
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_TRUE(g->holds_lock());
  // The lock file holds a single NUL byte. The count-and-character constructor is needed, since a
  // string built from the literal "\0" would be empty.
  EXPECT_EQ(kelvo_test::read_file(gate_lock()), std::string(1, '\0'));
  // Held but not held exclusively: together these two checks show that the gate was taken in
  // shared mode.
  EXPECT_TRUE(lock::is_held(gate_lock()));
  EXPECT_FALSE(lock::is_held_exclusively(gate_lock()));
  // Ordinary operations share the gate.
  EXPECT_TRUE(gate::enter(root(), ErrorOperation::Repair));
}

// While an update's journal exists every changing operation is refused, and nothing is
// created on the way.
TEST_F(InstallationTest, AJournalRefusesEveryChangingOperation) {
  // Only the journal file exists here and no process holds the gate, so the refusals come from the
  // journal alone. Each call passes a different operation to show that the error carries the
  // caller's own.
  write_journal("{\"format\": \"ostrelin_update_journal_v1\", \"id\": \"u1\", \"state\": \"swapping\"}");
  EXPECT_TRUE(gate::pending(root()));
  const std::string message =
      "An update was interrupted; open Kelvo to finish or undo it before changing this installation";
  auto g = gate::enter(root(), ErrorOperation::Backup);
  ASSERT_FALSE(g);
  expect_error(g.error(), ErrorKind::RecoveryRequired, ErrorReason::InterruptedUpdate, message,
               gate::journal_path(root()), ErrorOperation::Backup);
  auto q = session::quiesce(root(), ErrorOperation::Restore);
  ASSERT_FALSE(q);
  expect_error(q.error(), ErrorKind::RecoveryRequired, ErrorReason::InterruptedUpdate, message,
               gate::journal_path(root()), ErrorOperation::Restore);
  auto h = session::hold_game_session(root(), ErrorOperation::Repair);
  ASSERT_FALSE(h);
  expect_error(h.error(), ErrorKind::RecoveryRequired, ErrorReason::InterruptedUpdate, message,
               gate::journal_path(root()), ErrorOperation::Repair);
  EXPECT_FALSE(fs::exists(state() / ".kelvo-activation"));
  // The update's own recovery still takes the gate.
  EXPECT_TRUE(gate::take_for_update(root()));
}

// The text parses as JSON but is an array, with no id or state to read. It must still block
// changes, so a malformed journal is not mistaken for the absence of an update.
TEST_F(InstallationTest, JournalThatIsNotAnObjectStillCountsAsPending) {
  write_journal("[1, 2]");
  EXPECT_TRUE(gate::pending(root()));
  EXPECT_FALSE(gate::enter(root(), ErrorOperation::Install));
}

TEST_F(InstallationTest, AnUpdateHoldingTheGateRefusesOrdinaryOperations) {
  // The child is given the lock file's path directly, so its folder has to exist before the child
  // starts.
  fs::create_directories(gate_lock().parent_path());
  auto update = other("exclusive", gate_lock());
  EXPECT_TRUE(gate::held(root()));
  auto g = gate::enter(root(), ErrorOperation::Install);
  ASSERT_FALSE(g);
  expect_error(g.error(), ErrorKind::Busy, ErrorReason::UpdateInProgress,
               "An update is in progress; wait until it finishes and Kelvo opens again", gate_lock(),
               ErrorOperation::Install);
  // Quiescing meets the same gate, so it reports the update rather than any of the session locks.
  auto q = session::quiesce(root(), ErrorOperation::Backup);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().reason, ErrorReason::UpdateInProgress);
}

TEST_F(InstallationTest, UpdateRefusedWhileAnOrdinaryOperationRuns) {
  fs::create_directories(gate_lock().parent_path());
  auto ordinary = other("shared", gate_lock());
  // A shared holder does not count here: held() answers whether an update has the gate, while
  // take_for_update() is still refused because it cannot share.
  EXPECT_FALSE(gate::held(root()));
  auto u = gate::take_for_update(root());
  ASSERT_FALSE(u);
  expect_error(u.error(), ErrorKind::Busy, ErrorReason::KelvoRunning,
               "Another Kelvo operation is changing this installation; close it, then update again", gate_lock(),
               ErrorOperation::Update);
}

TEST_F(InstallationTest, FreshInstallationActivityAndQuiescence) {
  auto a = session::activity(root());
  EXPECT_FALSE(a.game_running);
  EXPECT_FALSE(a.kelvo_running);
  EXPECT_FALSE(a.busy_error(ErrorOperation::Inspect));
  // Asking for activity must not create lock files or folders, so an inspection leaves a fresh
  // root empty.
  EXPECT_TRUE(fs::is_empty(root()));
  {
    // The inner scope matters: the lock files are read while the guard is alive, and the checks
    // after the block need it destroyed.
    auto q = session::quiesce(root(), ErrorOperation::Backup);
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_TRUE(q->has_gate());
    for (const fs::path& p : {gate_lock(), installation_lock(), session_lock()}) {
      EXPECT_EQ(kelvo_test::read_file(p), std::string(1, '\0')) << p;
    }
  }
  EXPECT_FALSE(lock::is_held(gate_lock()));
  EXPECT_FALSE(lock::is_held(installation_lock()));
  EXPECT_FALSE(lock::is_held(session_lock()));
}

TEST_F(InstallationTest, GameRunning) {
  auto game = other("game", root());
  auto a = session::activity(root());
  EXPECT_TRUE(a.game_running);
  EXPECT_FALSE(a.kelvo_running);
  auto q = session::quiesce(root(), ErrorOperation::Backup);
  ASSERT_FALSE(q);
  expect_error(q.error(), ErrorKind::Busy, ErrorReason::GameRunning, game_message(), session_lock(),
               ErrorOperation::Backup);
  // The failure leaves neither the gate nor the installation lock held.
  EXPECT_FALSE(lock::is_held(gate_lock()));
  EXPECT_FALSE(lock::is_held(installation_lock()));
  auto h = session::hold_game_session(root(), ErrorOperation::Repair);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().reason, ErrorReason::GameRunning);
  // The gate is free again after this refusal too; a leaked hold would block a later update.
  EXPECT_FALSE(lock::is_held(gate_lock()));
}

// Another instance of the tool that holds the installation is never reported as the game,
// whichever guard it holds.
TEST_F(InstallationTest, AnotherInstanceIsNotTheGame) {
  for (const char* verb : {"quiesce", "hold-session"}) {
    SCOPED_TRACE(verb);
    // Declared inside the loop so that the first child is gone before the second verb starts on
    // the same root.
    auto kelvo = other(verb, root());
    auto a = session::activity(root());
    EXPECT_FALSE(a.game_running);
    EXPECT_TRUE(a.kelvo_running);
    auto busy = a.busy_error(ErrorOperation::Update);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->reason, ErrorReason::KelvoRunning);
    // Compares only the start of the message, because the lock path named at the end may differ
    // with the guard the other instance holds.
    EXPECT_EQ(busy->message.rfind("Another Kelvo is using this installation (lock ", 0), 0u) << busy->message;

    auto q = session::quiesce(root(), ErrorOperation::Backup);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().reason, ErrorReason::KelvoRunning) << q.error().message;
    auto h = session::hold_game_session(root(), ErrorOperation::Repair);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().reason, ErrorReason::KelvoRunning) << h.error().message;
    // Here the exact path is known: holding the game session names the instance marker for both
    // verbs.
    EXPECT_EQ(h.error().message, kelvo_message(session::instance_marker_path(root())));
  }
}

TEST_F(InstallationTest, InstallLockHeldElsewhere) {
  fs::create_directories(state());
  auto install = other("exclusive", installation_lock());
  auto a = session::activity(root());
  EXPECT_TRUE(a.kelvo_running);
  EXPECT_FALSE(a.game_running);
  auto busy = a.busy_error(ErrorOperation::Backup);
  ASSERT_TRUE(busy);
  expect_error(*busy, ErrorKind::Busy, ErrorReason::KelvoRunning, kelvo_message(installation_lock()),
               installation_lock(), ErrorOperation::Backup);
  auto q = session::quiesce(root(), ErrorOperation::Backup);
  ASSERT_FALSE(q);
  expect_error(q.error(), ErrorKind::Busy, ErrorReason::KelvoRunning, kelvo_message(installation_lock()),
               installation_lock(), ErrorOperation::Backup);
  // Refresh and repair do not take the installation lock.
  EXPECT_TRUE(session::hold_game_session(root(), ErrorOperation::Repair));

  // With the game running as well, the game is named.
  auto game = other("game", root());
  // The game child could start because the session hold taken just above was a temporary, released
  // at the end of its statement.
  auto both = session::activity(root());
  EXPECT_TRUE(both.game_running);
  EXPECT_TRUE(both.kelvo_running);
  EXPECT_EQ(both.busy_error(ErrorOperation::Inspect)->reason, ErrorReason::GameRunning);
}

// The journal and the gate held by this test would make a plain quiesce fail. This variant takes
// the remaining locks without the gate, so the caller must already hold it, and has_gate() reports
// false.
TEST_F(InstallationTest, QuiesceLocksWorksUnderTheUpdatesOwnGate) {
  auto update = gate::take_for_update(root());
  ASSERT_TRUE(update);
  write_journal("{}");
  auto q = session::quiesce_locks(root(), ErrorOperation::Update);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_FALSE(q->has_gate());
}

namespace {

// Stands in for the process environment, so cases can vary the variable without changing the real
// one. An unset name gives nullopt, which is distinct from a variable set to empty text.
struct EnvTable {
  std::map<std::string, std::string> vars;
  std::optional<std::string> operator()(std::string_view name) const {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace

// The update's own engine runs pass the gate the update holds, and only they, only in the
// states in which the update runs them.
TEST_F(InstallationTest, EngineRunsOfTheUpdatePassTheGate) {
  fs::create_directories(gate_lock().parent_path());
  auto update = other("exclusive", gate_lock());
  // Passing needs a journal object whose text id equals the variable exactly and whose state is
  // validating or rebinding. So "U-17" fails against "u-17" on case, and the number 17 fails
  // against the text "17".
  struct Case {
    const char* journal;
    std::optional<std::string> variable;
    bool passes;
  } cases[] = {
      {R"({"id": "u-17", "state": "validating"})", "u-17", true},
      {R"({"id": "u-17", "state": "rebinding"})", "u-17", true},
      {R"({"id": "u-17", "state": "committed"})", "u-17", false},
      {R"({"id": "u-17", "state": "swapping"})", "u-17", false},
      {R"({"id": "u-17", "state": "validating"})", "u-18", false},
      {R"({"id": "u-17", "state": "validating"})", "U-17", false},
      {R"({"id": "u-17", "state": "validating"})", "", false},
      {R"({"id": "u-17", "state": "validating"})", std::nullopt, false},
      {R"({"id": 17, "state": "validating"})", "17", false},
      {R"({"state": "validating"})", "u-17", false},
      {R"(["u-17", "validating"])", "u-17", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.journal) + " / " + c.variable.value_or("(unset)"));
    write_journal(c.journal);
    EnvTable env;
    if (c.variable) env.vars["OSTRELIN_KELVO_UPDATE_JOURNAL"] = *c.variable;
    EXPECT_EQ(gate::delegated(root(), env), c.passes);
    auto g = gate::enter(root(), ErrorOperation::Repair, env);
    EXPECT_EQ(g.has_value(), c.passes);
    if (g) {
      // A delegated run passes without a lock of its own, since the update's exclusive hold leaves
      // no room for a shared one.
      EXPECT_FALSE(g->holds_lock());
    } else {
      // A journal is present in these cases as well, yet the answer is Busy and not
      // RecoveryRequired: a live update takes precedence over the signs of an interrupted one.
      EXPECT_EQ(g.error().kind, ErrorKind::Busy) << "the update holds the gate";
    }
  }
  // Without a running update, a journal that does not delegate means an interrupted update.
  update.reset();
  // The id matches the variable, but the committed state does not delegate. With the gate now
  // free, the leftover journal decides the error.
  write_journal(R"({"id": "u-17", "state": "committed"})");
  auto g = gate::enter(root(), ErrorOperation::Repair, EnvTable{{{"OSTRELIN_KELVO_UPDATE_JOURNAL", "u-17"}}});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, ErrorKind::RecoveryRequired);
}

TEST_F(InstallationTest, ActivityDocument) {
  // Dereferences the reason, so it suits only errors that carry one, as the busy errors here do.
  auto explain = [](const kelvo_base::KelvoError& e) {
    return kelvo_base::JsonObject{{"id", std::string(kelvo_base::code(*e.reason))}};
  };
  auto idle = session::activity(root());
  // An idle installation has no explanation key at all, rather than a null one; the key appears
  // only once there is a busy error to explain.
  EXPECT_EQ(idle.to_value_for(ErrorOperation::Inspect, explain),
            kelvo_base::JsonValue(kelvo_base::JsonObject{{"game_running", false}, {"kelvo_running", false}}));
  auto game = other("game", root());
  auto busy = session::activity(root()).to_value_for(ErrorOperation::Inspect, explain);
  EXPECT_EQ(busy, kelvo_base::JsonValue(kelvo_base::JsonObject{
                      {"game_running", true},
                      {"kelvo_running", false},
                      {"explanation", kelvo_base::JsonObject{{"id", "game_running"}}}}));
}
