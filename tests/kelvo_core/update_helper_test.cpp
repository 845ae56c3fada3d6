// The update helper: its environment, its proposal checks, its engine runs and the whole
// program on a test package, with the fake runtime as the new tool and as the front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <limits>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "helper_package.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/helper_args.hpp"
#include "kelvo_core/update/helper_engine.hpp"
#include "kelvo_core/update/helper_proposal.hpp"
#include "kelvo_core/update/helper_run.hpp"
#include "kelvo_core/update/helper_transaction.hpp"
#include "kelvo_core/update/recovery.hpp"
#include "kelvo_core/update/update_result.hpp"
#include "support/build_tree.hpp"
#include "support/child_process.hpp"
#include "support/fake_program.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace update_helper_test {

namespace fs = std::filesystem;
namespace uh = kelvo_core::update_helper;
namespace uj = kelvo_core::update_journal;
namespace hp = helper_package;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// The path is built from the build's binary directory and the KELVO_UPDATE_HELPER_NAME macro, so
// the tests run the real helper of this build. run_helper starts it where it lies; the recovery
// test copies it into the package instead, because without a proposal the helper works on the
// installation above its own folder.
fs::path helper_program() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/src/" + KELVO_UPDATE_HELPER_NAME);
}

// Text that does not parse throws instead of returning a value, so a mistyped literal in a table
// ends the test with the text in the message and is not taken for a wrong answer of the helper.
JsonValue parse_json(const std::string& text) {
  auto parsed = kelvo_base::legacy_json::parse(text);
  if (!parsed) throw std::runtime_error("bad JSON in a test: " + text);
  return parsed->value;
}

// The first number may fill a uintptr_t and the second 32 bits: 4294967295 passes as the second,
// 4294967296 does not. A single leading plus sign is allowed on either number, while spaces, a
// minus sign, a hex prefix, a missing number or a second colon make the whole text no parent at
// all.
TEST(UpdateHelperArgs, ParentValuesParseOnlyAsTwoUnsignedNumbers) {
  // Taken from the build's own pointer width, so the two limit checks after the table hold on
  // 32-bit and 64-bit builds alike.
  const std::uint64_t max_handle = std::numeric_limits<std::uintptr_t>::max();
  struct Case {
    const char* text;
    std::optional<uh::ParentHandle> expected;
  } cases[] = {
      {"12:34", uh::ParentHandle{12, 34}},
      {"+12:+34", uh::ParentHandle{12, 34}},
      {"0:4294967295", uh::ParentHandle{0, 4294967295U}},
      {"12", std::nullopt},
      {":34", std::nullopt},
      {"12:", std::nullopt},
      {"12:34:5", std::nullopt},
      {"-1:34", std::nullopt},
      {"0x10:34", std::nullopt},
      {"12:4294967296", std::nullopt},
      {"+:34", std::nullopt},
      {"++1:34", std::nullopt},
      {" 12:34", std::nullopt},
      {"12:34 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(uh::parse_parent(c.text), c.expected) << c.text;
  // Appending the digit 0 makes the maximum about ten times larger, so the first number overflows
  // whatever the pointer width: 4294967295 becomes 42949672950. The check after it uses the
  // maximum itself, which must still parse, so the limit is pinned from both sides.
  const std::string too_big = std::to_string(max_handle) + "0:1";
  EXPECT_EQ(uh::parse_parent(too_big), std::nullopt);
  EXPECT_EQ(uh::parse_parent(std::to_string(max_handle) + ":1"),
            (uh::ParentHandle{static_cast<std::uintptr_t>(max_handle), 1}));
}

// An empty proposal variable counts as no proposal, and a parent that parse_parent refuses, such
// as "12", counts as no parent. Neither spoils the other: the row with the malformed parent still
// yields its proposal.
TEST(UpdateHelperArgs, EnvironmentGivesProposalAndParent) {
  struct Case {
    std::optional<std::string> proposal, parent;
    bool has_proposal, has_parent;
  } cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {"", "12:34", false, true},
      {"/x/proposal.json", "12", true, false},
  };
  for (const auto& c : cases) {
    // from_environment asks for variables through this function, so the rows need no change to the
    // test process's real environment. A name other than the two is answered as unset.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "OSTRELIN_UPDATE_PROPOSAL" ? c.proposal : name == "OSTRELIN_UPDATE_PARENT" ? c.parent : std::nullopt;
    };
    const auto args = uh::HelperArgs::from_environment(env);
    EXPECT_EQ(args.proposal.has_value(), c.has_proposal);
    EXPECT_EQ(args.parent.has_value(), c.has_parent);
  }
}

// A text that is one JSON object as a whole is the answer even when spread over several lines.
// Otherwise the last line that ends in an object counts: text before the object is allowed, as in
// "log line: {"b": 2}", but text after it is not, which is why the "trailing" row falls back to
// the earlier line with "a". An array is no answer.
TEST(UpdateHelperEngine, AnswerIsTheWholeTextOrTheLastLineHoldingAnObject) {
  struct Case {
    const char* out;
    const char* expected;  // nullptr: no answer
  } cases[] = {
      {"progress 1\nprogress 2\n{\"status\": \"updated\"}\n", "{\"status\": \"updated\"}"},
      {"{\n  \"state\": \"ready\",\n  \"n\": 1\n}\n", "{\"state\": \"ready\", \"n\": 1}"},
      {"{\"a\": 1}\r\nplain text at the end\r\n", "{\"a\": 1}"},
      {"{\"a\": 1}\nnote: {\"b\": 2} trailing\n", "{\"a\": 1}"},
      {"log line: {\"b\": 2}\n", "{\"b\": 2}"},
      {"[1, 2]\n", nullptr},
      {"", nullptr},
      {"no json at all\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto answer = uh::find_answer(c.out);
    if (c.expected == nullptr) {
      EXPECT_FALSE(answer.has_value()) << c.out;
    } else {
      ASSERT_TRUE(answer.has_value()) << c.out;
      // Parsed values are compared, not text, so the object printed over several lines matches its
      // one-line form in the table.
      EXPECT_EQ(*answer, parse_json(c.expected)) << c.out;
    }
  }
}

// The tail keeps the last three lines, newest first, joined by " | ": of four lines "one" is
// dropped and the text begins with "four". Exit codes 0 and 1 are shown in decimal and the large
// one in hex. An "error" member counts only when it is a string; the number 3 gives "no result".
TEST(UpdateHelperEngine, ExitStatusAndErrorTail) {
  EXPECT_EQ(uh::exit_status_text(0), "exit code: 0");
  EXPECT_EQ(uh::exit_status_text(1), "exit code: 1");
  EXPECT_EQ(uh::exit_status_text(0xC0000005U), "exit code: 0xc0000005");
  EXPECT_EQ(uh::error_tail("one\ntwo\nthree\nfour\n"), "four | three | two");
  EXPECT_EQ(uh::error_tail("only\r\n"), "only");
  EXPECT_EQ(uh::error_tail(""), "");
  EXPECT_EQ(uh::engine_failure("L", parse_json("{\"error\": \"boom\"}")).message, "L: boom");
  EXPECT_EQ(uh::engine_failure("L", parse_json("{\"error\": 3}")).message, "L: no result");
}

// Staying in the same state is not enough by itself. "update_available" must change, since the
// update was meant to end it, and "incompatible" because of "target_mismatch" must end too, though
// not necessarily in "ready". "incompatible" for another reason, "needs_game_input" and the empty
// state may stay as they were.
TEST(UpdateHelperEngine, StatesAcceptedAfterAnUpdate) {
  struct Case {
    const char* before;
    std::optional<std::string_view> reason;
    const char* after;
    bool accepted;
  } cases[] = {
      {"ready", std::nullopt, "ready", true},
      {"ready", std::nullopt, "update_available", false},
      {"ready", std::nullopt, "repair_needed", false},
      {"update_available", std::nullopt, "ready", true},
      {"update_available", std::nullopt, "update_available", false},
      {"incompatible", "target_mismatch", "update_available", true},
      {"incompatible", "target_mismatch", "not_installed", true},
      {"incompatible", "target_mismatch", "incompatible", false},
      {"incompatible", "other", "incompatible", true},
      {"incompatible", std::nullopt, "ready", false},
      {"needs_game_input", std::nullopt, "needs_game_input", true},
      {"", std::nullopt, "", true},
      {"ready", std::nullopt, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uh::accepted_after_update(c.before, c.reason, c.after), c.accepted) << c.before << " -> " << c.after;
  // This text names the wanted state in the refusal a user sees; the table of exit codes below
  // checks a whole message of that kind, "repair_needed, not ready".
  EXPECT_EQ(uh::expected_after_update("update_available", std::nullopt), "ready");
  EXPECT_EQ(uh::expected_after_update("incompatible", "target_mismatch"), "ready, not_installed or needs_game_input");
  EXPECT_EQ(uh::expected_after_update("ready", std::nullopt), "ready");
}

// The outcomes differ by what the engine printed. An object with exit code 0 is the answer. With
// exit code 1 the object's "error" string is the failure, or "no result" when it has none. Without
// an object the message is made from the exit code and the tail of standard error, even when the
// code is 0.
TEST(UpdateHelperEngine, RunReportsAnswerFailureAndMissingAnswer) {
  kelvo_test::TempDir dir;
  kelvo_test::FakeProgram fake(dir.path(), "engine");
  const uh::HelperProgram program{fake.path(), {"refresh"}};
  struct Case {
    const char* scenario;
    const char* expected;  // the answer, or the failure message after the label
    bool fails;
  } cases[] = {
      {"out working\\n\nout {\"status\": \"updated\"}\\n\n", "{\"status\": \"updated\"}", false},
      {"out {\"error\": \"it broke\"}\\n\nexit 1\n", "L: it broke", true},
      {"out {\"status\": \"x\"}\\n\nexit 1\n", "L: no result", true},
      {"err one\\ntwo\\nthree\\nfour\\n\nexit 0\n", "L (exit exit code: 0): four | three | two", true},
      {"err bad\\n\nexit 1\n", "L (exit exit code: 1): bad", true},
  };
  for (const auto& c : cases) {
    // One fake program serves all rows, so its scenario has to be replaced before each run;
    // otherwise a row would be judged by the script of the row before.
    fake.scenario(c.scenario);
    auto answer = uh::run_engine(program, "id-1", "L");
    if (c.fails) {
      ASSERT_FALSE(answer) << c.scenario;
      EXPECT_EQ(answer.error().message, c.expected);
      EXPECT_EQ(answer.error().kind, kelvo_base::ErrorKind::PreparationFailed);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, parse_json(c.expected));
    }
  }
  // The engine gets the update's id and never the helper's own two variables.
  kelvo_test::ScopedEnv env;
  // All three variables are planted in the test's own environment, which a child would normally
  // inherit. The absence of the first two in the record and the value "id-2" in place of "old"
  // therefore show that run_engine changes the environment it passes on.
  env.set("OSTRELIN_UPDATE_PROPOSAL", "p").set("OSTRELIN_UPDATE_PARENT", "1:2").set("OSTRELIN_KELVO_UPDATE_JOURNAL", "old");
  fake.scenario("out {}\n");
  ASSERT_TRUE(uh::run_engine(program, "id-2", "L"));
  const auto record = fake.record();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->has_env("OSTRELIN_UPDATE_PROPOSAL"));
  EXPECT_FALSE(record->has_env("OSTRELIN_UPDATE_PARENT"));
  EXPECT_NE(std::find(record->env.begin(), record->env.end(), "OSTRELIN_KELVO_UPDATE_JOURNAL=id-2"), record->env.end());

  // Nothing is created under this name, so the start itself fails. The message then speaks of
  // starting and carries no exit code, which tells this case apart from an engine that ran and
  // failed.
  auto missing = uh::run_engine({dir.path() / "absent.exe", {}}, "id", "L");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("L: cannot start ")) << missing.error().message;
}

// A proposal changed by `edit`, checked.
std::optional<std::string> proposal_refusal(const fs::path& root, const std::function<void(JsonObject&)>& edit) {
  // Each call edits a proposal of its own, so a row cannot affect the next one. The result is
  // empty when the proposal is accepted, which is what an empty `refusal` in the table stands for.
  JsonObject p = hp::proposal(root);
  edit(p);
  auto checked = uh::check_proposal(p);
  if (checked) return std::nullopt;
  return checked.error().message;
}

// The staging folder must be a direct child of the root with a name like ".update-1", and each
// program must be the one expected for its role. Paths are refused for containing ".." even where
// they would resolve to an allowed place: ".update-1/../.update-2" ends directly below the root
// and still fails. A relaunch entry that is null or malformed is tolerated, but a well-formed one
// naming another program is not.
TEST(UpdateHelperProposal, OnlyTheInstallationsOwnPathsAndProgramsPass) {
  kelvo_test::TempDir dir;
  const fs::path root = dir.path() / "inst";
  const std::string not_valid(uh::kProposalNotValid);
  // The returned edit holds a copy of the value but only the pointer to the key. The keys must
  // therefore outlive the table, as the string literals used here do.
  const auto set = [](const char* key, JsonValue v) {
    return [key, v](JsonObject& p) { p.insert_or_assign(key, v); };
  };
  // The arguments are the same in every row that uses this, so those rows differ only in the
  // program's path.
  const auto program = [&](const fs::path& p) { return hp::program_value(p, {"status"}); };
  struct Case {
    const char* what;
    std::function<void(JsonObject&)> edit;
    std::optional<std::string> refusal;
  } cases[] = {
      {"as written", [](JsonObject&) {}, std::nullopt},
      {"empty changes", set("changes", JsonValue(kelvo_base::JsonArray{})), std::nullopt},
      {"malformed relaunch", set("relaunch", JsonValue("OstrelinKelvo.exe")), std::nullopt},
      {"no relaunch", set("relaunch", JsonValue(nullptr)), std::nullopt},
      {"other format", set("format", JsonValue("ostrelin_update_proposal_v2")), not_valid},
      {"empty id", set("id", JsonValue("")), not_valid},
      {"no activation", [](JsonObject& p) { p.erase("activation"); }, not_valid},
      {"changes not an array", set("changes", JsonValue(kelvo_base::JsonObject{})), std::string(uh::kProposalNoChanges)},
      {"no changes", [](JsonObject& p) { p.erase("changes"); }, std::string(uh::kProposalNoChanges)},
      {"staging elsewhere", set("staging", JsonValue(hp::utf8(dir.path() / ".update-1"))), not_valid},
      {"staging deeper", set("staging", JsonValue(hp::utf8(root / "data" / ".update-1"))), not_valid},
      {"staging not an update folder", set("staging", JsonValue(hp::utf8(root / "kelvo"))), not_valid},
      {"staging climbing", set("staging", JsonValue(hp::utf8(root / ".update-1" / ".." / ".update-2"))), not_valid},
      {"staging missing", [](JsonObject& p) { p.erase("staging"); }, not_valid},
      {"rebind another program", set("rebind", program(dir.path() / "evil.exe")), not_valid},
      {"rebind the helper", set("rebind", program(root / "kelvo" / "ostrelin-update-helper.exe")), not_valid},
      {"rebind through ..", set("rebind", program(root / "data" / ".." / "kelvo" / "ostrelin-kelvo.exe")), not_valid},
      {"no rebind", [](JsonObject& p) { p.erase("rebind"); }, not_valid},
      {"validate another program", set("validate", program(root / "runtime" / "Ostrelin.exe")), not_valid},
      {"relaunch another program", set("relaunch", program(root / "kelvo" / "ostrelin-kelvo.exe")), not_valid},
      {"relaunch elsewhere", set("relaunch", program(dir.path() / "OstrelinKelvo.exe")), not_valid},
  };
  // Comparing optionals catches both kinds of error at once: a proposal accepted that should be
  // refused, and one refused with the wrong message.
  for (const auto& c : cases) EXPECT_EQ(proposal_refusal(root, c.edit), c.refusal) << c.what;
}

// The helper program run on the test package.
class HelperRun : public ::testing::Test {
 protected:
  // Declared before `root`, whose initializer reads it. Members are destroyed in reverse order, so
  // the folder goes last, after the lock holder and the environment.
  kelvo_test::TempDir dir;
  // Not const, because the test of planted links points it at a new installation for each case.
  // The helpers below read it at each call and follow along.
  fs::path root = dir.path() / "inst";
  kelvo_test::ScopedEnv env;

  kelvo_test::ProgramRun run_helper(const std::optional<fs::path>& proposal, const char* parent = nullptr) {
    // Both variables are set anew on every call, with an absent value where none is given. Without
    // that, the parent "0:1" of one row would reach the next row, and the helper would refuse an
    // update that has to go ahead.
    env.set("OSTRELIN_UPDATE_PROPOSAL", proposal ? std::optional<std::string>(hp::utf8(*proposal)) : std::nullopt);
    env.set("OSTRELIN_UPDATE_PARENT", parent ? std::optional<std::string>(parent) : std::nullopt);
    auto run = kelvo_test::run_program(helper_program(), {});
    // Wine adds notes of its own to standard error; they are not the helper's.
    run.err = kelvo_test::without_wine_notes(run.err);
    return run;
  }

  // What the front end stand-in was started with, waiting for its record (it runs detached).
  std::vector<std::string> front_end_args() const {
    const fs::path front_end = hp::at(root, hp::kFrontEnd);
    std::optional<kelvo_test::FakeRecord> record;
    // The record is polled up to 200 times, 25 ms apart, so for about five seconds. If none
    // appears the result is empty, which callers comparing arguments see as a mismatch and not as
    // a hang.
    for (int i = 0; i < 200 && !(record = kelvo_test::read_record(front_end)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!record || record->args.empty()) return {};
    // The first recorded argument is skipped and callers compare what follows it. The check for an
    // empty list above keeps begin() + 1 within range.
    return {record->args.begin() + 1, record->args.end()};
  }

  // Another process holding a lock of the installation: another tool on the update gate, or
  // the game on its session lock. Held until `release_after` has passed (for ever: until
  // `release`).
  std::optional<kelvo_test::ChildProcess> holder;
  // Destroying a std::thread that is still joinable terminates the process, so each test that
  // starts it must pass through release(), which TearDown guarantees.
  std::thread releaser;

  void hold(const fs::path& lock, std::optional<std::chrono::milliseconds> release_after = std::nullopt) {
    fs::create_directories(lock.parent_path());
    holder.emplace(kelvo_test::ChildProcess::start(kelvo_test::fake_program("lock_holder"), {"exclusive", hp::utf8(lock)}));
    // Reading this line blocks until the child reports the lock as taken. A helper started
    // afterwards is sure to meet a held lock; without the wait it could get there first and the
    // test would prove nothing.
    ASSERT_EQ(holder->read_line(), "locked");
    if (release_after)
      releaser = std::thread([this, after = *release_after] {
        // The countdown starts only once the lock is held and runs beside the helper, which the
        // test starts meanwhile. Closing the child's input is the signal to let go.
        std::this_thread::sleep_for(after);
        holder->close_stdin();
      });
  }
  void release() {
    // The thread uses `holder`, so it must be finished before the holder is destroyed. A second
    // call finds nothing to join and an empty holder, so a test may release early and TearDown may
    // still call this.
    if (releaser.joinable()) releaser.join();
    holder.reset();
  }
  // Runs after a fatal assertion as well, so a lock held without a time limit does not outlive its
  // test.
  void TearDown() override { release(); }

  fs::path gate_lock() const { return kelvo_core::update_gate::gate_path(root); }
  fs::path session_lock() const {
    return kelvo_core::session::session_lock_path(root);
  }

  // The update journal left behind, as a JSON object; none when there is none.
  std::optional<JsonObject> journal() const {
    // A journal that cannot be loaded gives the same empty result as a missing one. Where the file
    // itself matters, the tests look at its existence or its bytes instead.
    auto loaded = kelvo_base::fsutil::load_json_object(root / ".kelvo-update" / "journal.json");
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
  }
  static std::string text_member(const std::optional<JsonObject>& o, std::string_view key) {
    const JsonValue* v = o ? o->find(key) : nullptr;
    return v && v->is_string() ? *v->as_string() : std::string("<none>");
  }

  std::optional<JsonObject> result() const { return kelvo_core::update::read_result(uj::result_path(root)); }
  std::string status_of_result() const {
    auto r = result();
    const JsonValue* s = r ? r->find("status") : nullptr;
    return s && s->is_string() ? *s->as_string() : std::string("<none>");
  }
};

TEST_F(HelperRun, FullUpdateCommitsTheNewPackageAndRelaunches) {
  hp::prepare(root);
  const auto run = run_helper(hp::proposal_path(root));
  EXPECT_EQ(run.status, 0) << run.err;
  // Standard output carries only the acknowledgement, while the outcome goes to standard error.
  // The two can therefore be compared whole, and an extra line on either one fails the test.
  EXPECT_EQ(run.out, "ready " + hp::kId + "\n");
  EXPECT_EQ(run.err, "ostrelin-update-helper: updated\n");
  EXPECT_EQ(hp::digests(hp::installation(root)), hp::digests(hp::after()));
  EXPECT_EQ(status_of_result(), "updated");
  const auto r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->find("id"), JsonValue(hp::kId));
  EXPECT_EQ(*r->find("config_changes"), JsonValue(kelvo_base::JsonArray{}));
  // A journal left standing would make the next update be refused, as the "earlier update pending"
  // row below shows, so a finished update must have removed it together with the files it kept for
  // a rollback.
  for (const char* gone : {"journal.json", "old", "activation"})
    EXPECT_FALSE(fs::exists(root / ".kelvo-update" / gone)) << gone;
  EXPECT_FALSE(fs::exists(root / hp::kStaging / "package"));
  EXPECT_FALSE(fs::exists(hp::proposal_path(root)));
  EXPECT_EQ(front_end_args(),
            (std::vector<std::string>{"--update-result", hp::utf8(uj::result_path(root))}));
}

// Each place is tried with both kinds, eight cases in all. The update must still succeed, and the
// outside folder must stay empty, since a helper following the link would write its files there.
TEST_F(HelperRun, ALinkOrFileAtTheUpdatesOwnFoldersIsMadeAFolderAgainNeverWrittenThrough) {
  const fs::path outside = dir.path() / "outside";
  struct Kind {
    std::string name;
    std::function<std::string(const fs::path&)> plant;
  };
  // `plant` returns an empty string when it succeeded, or the reason why the link could not be
  // made; the case is then skipped and not failed, as some systems do not let every user create
  // links.
  const std::vector<Kind> kinds = {
      {"a file", [](const fs::path& p) {
         hp::put(p, "not a folder");
         return std::string();
       }},
      {"a link to an outside folder", [&](const fs::path& p) { return kelvo_test::make_symlink(outside, p); }},
  };
  // Kept relative to the root, because `root` changes for every case below and an absolute path
  // would still point into the first installation.
  const fs::path state = kelvo_core::session::session_lock_path(root).parent_path().lexically_relative(root);
  int number = 0;
  for (const fs::path& relative : {fs::path(".kelvo-update"), fs::path(".kelvo-update") / "old",
                                    fs::path(".kelvo-update") / "activation", state}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(hp::utf8(relative) + ": " + kind.name);
      // An installation of its own for each case: the front end the helper started last may
      // still run from the one before, which Windows does not let go.
      root = dir.path() / ("inst-" + std::to_string(++number));
      // Emptied for every case, so a file found there at the end can only come from this run.
      kelvo_test::remove_all(outside);
      fs::create_directories(outside);
      hp::prepare(root);
      // The name must be free before something else is planted there. The parent is created
      // afterwards, because "old" and "activation" lie inside a folder that may not exist yet.
      kelvo_test::remove_all(root / relative);
      fs::create_directories((root / relative).parent_path());
      if (const std::string why = kind.plant(root / relative); !why.empty()) {
        std::cout << "[  SKIPPED ] " << kind.name << ": " << why << "\n";
        continue;
      }
      const auto run = run_helper(hp::proposal_path(root));
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(status_of_result(), "updated");
      EXPECT_EQ(hp::digests(hp::installation(root)), hp::digests(hp::after()));
      // A folder of its own again, or gone with the rest of the finished update's files.
      const auto made = fs::symlink_status(root / relative);
      // symlink_status does not follow links, so a link still in place shows up as a link and
      // fails here, even if it leads to a real folder.
      EXPECT_TRUE(!fs::exists(made) || (fs::is_directory(made) && !fs::is_symlink(made)));
      EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
      EXPECT_FALSE(front_end_args().empty()) << "the front end was not started again";
    }
  }
}

TEST_F(HelperRun, ARebindWithNothingToBindKeepsTheRootRuntime) {
  hp::prepare(root);
  // The new tool finds the game bound to the same runtime and places nothing.
  hp::put(hp::at(root, hp::kEngine + ".scenario"), hp::unchanged_engine_scenario());
  const auto run = run_helper(hp::proposal_path(root));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(status_of_result(), "updated");
  EXPECT_EQ(hp::digests(hp::installation(root)), hp::digests(hp::after_unchanged_rebind()));
  EXPECT_FALSE(fs::exists(root / ".kelvo-update" / "old"));
}

// Each row prepares its own installation and states everything the helper leaves behind. Exit code
// 0 means updated, 2 a proposal that could not be used, 3 rolled back, 4 refused and 5 recovery
// required. Only code 2 comes without the "ready" line, since such a proposal is never
// acknowledged.
TEST_F(HelperRun, ExitCodesAndStatusLines) {
  struct Case {
    const char* what;
    std::function<std::optional<fs::path>()> setup;  // the proposal to give
    const char* parent;
    int code;
    const char* err;        // the whole standard error
    bool acknowledged;      // "ready <id>" printed
    const char* result;     // the result file's status afterwards
    std::function<hp::Files()> tree;  // the installation's files afterwards
    // The default does nothing, so rows without further checks can leave this member out and the
    // loop can call it without a test for empty.
    std::function<void()> more = [] {};  // further checks of the row
  };
  // Rows keep only a pointer into this string, so it has to stay alive and unchanged until the
  // loop is done.
  const std::string not_valid = "ostrelin-update-helper: " + std::string(uh::kProposalNotValid) + "\n";
  // The new tool damages the kept previous version of a removed member while it validates, and
  // answers that the installation needs repair: the rollback cannot bring the member back.
  const auto damaging_validation = [&] {
    // Backslashes are doubled because the scenario text has escapes of its own, such as the \n
    // that ends the damaging line. In a Windows path the "\n" of "\notes.txt" would otherwise be
    // read as a line break.
    std::string kept;
    for (const char c : hp::utf8(root / ".kelvo-update" / "old" / "docs" / "legacy" / "notes.txt"))
      kept += c == '\\' ? std::string("\\\\") : std::string(1, c);
    hp::prepare(root, "repair_needed", "on status write-path " + kept + " damaged\\n\n");
    return hp::proposal_path(root);
  };
  const std::string missing_notes = "The previous version of docs/legacy/notes.txt is missing or damaged";
  // Rolled back up to the damaged member: the added file is gone again and the root runtime is
  // the old one, but the tool stays new and the removed member stays missing.
  const auto partly_rolled_back = [] {
    hp::Files f = hp::before();
    f.erase("docs/legacy/notes.txt");
    f[hp::kEngine] = hp::fake_bytes();
    return f;
  };
  const auto journal_failed = [&] {
    // The journal keeps both errors, why the update was refused and why the rollback failed, while
    // the result file checked in the table holds only the second.
    const auto j = journal();
    EXPECT_EQ(text_member(j, "state"), "recovery_failed");
    EXPECT_EQ(text_member(j, "error"), "The updated installation is repair_needed, not ready; the previous version was "
                                       "restored; rollback: " + missing_notes);
  };
  // A folder where the result file goes: no result document can be written.
  const auto block_result = [&] { hp::put(uj::result_path(root) / "keep", "x"); };
  const auto without_front_end = [] {
    hp::Files f = hp::after();
    f.erase(hp::kFrontEnd);
    return f;
  };
  const Case cases[] = {
      {"committed", [&] { hp::prepare(root); return hp::proposal_path(root); }, nullptr, 0,
       "ostrelin-update-helper: updated\n", true, "updated", hp::after},
      {"validation refused", [&] { hp::prepare(root, "repair_needed"); return hp::proposal_path(root); }, nullptr, 3,
       "ostrelin-update-helper: rolled_back\n", true, "rolled_back", hp::before},
      {"validated by an answer naming its \"state\"",
       [&] {
         hp::prepare(root);
         const fs::path scenario = hp::at(root, hp::kEngine + ".scenario");
         std::string text = hp::read_bytes(scenario);
         const std::string document = R"("format": "ostrelin_installation_state_v1", "status")";
         // If the scenario no longer contains this text, find gives npos and replace throws, so
         // the row cannot pass by testing the unchanged answer.
         text.replace(text.find(document), document.size(), R"("state")");
         hp::put(scenario, text);
         return hp::proposal_path(root);
       },
       nullptr, 0, "ostrelin-update-helper: updated\n", true, "updated", hp::after},
      {"invalid proposal",
       [&] {
         hp::prepare(root);
         JsonObject p = hp::proposal(root);
         p.insert_or_assign("staging", JsonValue(hp::utf8(dir.path())));
         hp::write_proposal(root, p);
         return hp::proposal_path(root);
       },
       nullptr, 2, not_valid.c_str(), false, "<none>", hp::before},
      {"proposal missing", [&] { hp::prepare(root); return root / "absent.json"; }, nullptr, 2, nullptr, false,
       "<none>", hp::before},
      {"earlier update pending",
       [&] {
         hp::prepare(root);
         // An empty object is enough: a journal that merely exists blocks the update. Its exact
         // bytes are compared after the run.
         hp::put(root / ".kelvo-update" / "journal.json", "{}\n");
         return hp::proposal_path(root);
       },
       nullptr, 4, "ostrelin-update-helper: refused\n", true, "refused", hp::before},
      {"not started by the tool", [&] { hp::prepare(root); return hp::proposal_path(root); }, "0:1", 4,
       "ostrelin-update-helper: refused\n", true, "<none>", hp::before},
      {"rollback failed", damaging_validation, nullptr, 5, "ostrelin-update-helper: recovery_required\n", true,
       "recovery_required", partly_rolled_back,
       [&] {
         journal_failed();
         EXPECT_EQ(text_member(result(), "error"), missing_notes);
       }},
      {"rollback failed, result not writable",
       [&] {
         const auto proposal = damaging_validation();
         block_result();
         return proposal;
       },
       nullptr, 5, "ostrelin-update-helper: recovery_required\n", true, "<none>", partly_rolled_back, journal_failed},
      {"front end missing",
       [&] {
         hp::prepare(root);
         fs::remove(hp::at(root, hp::kFrontEnd));
         return hp::proposal_path(root);
       },
       nullptr, 0, "ostrelin-update-helper: updated\n", true, "updated", without_front_end,
       [&] {
         const std::string note = text_member(result(), "relaunch_error");
         EXPECT_TRUE(note.starts_with(hp::utf8(hp::at(root, hp::kFrontEnd)) + ": ")) << note;
         // The system's error text differs between platforms, so only its presence is checked: the
         // note must be longer than the path and the two characters ": " together.
         EXPECT_GT(note.size(), hp::utf8(hp::at(root, hp::kFrontEnd)).size() + 2) << "no error text";
       }},
      {"commit clean-up failed",
       [&] {
         hp::prepare(root);
         block_result();
         return hp::proposal_path(root);
       },
       nullptr, 0, "ostrelin-update-helper: updated\n", true, "<none>", hp::after,
       [&] {
         // Committed: the journal stays for a recovery, which finishes the update.
         EXPECT_EQ(text_member(journal(), "state"), "committed");
         // The folder blocking the result file has to go first; the recovery writes the same file
         // and would fail as the helper did.
         kelvo_test::remove_all(uj::result_path(root));
         auto recovered = uj::recover(root);
         ASSERT_TRUE(recovered) << recovered.error().message;
         ASSERT_TRUE(*recovered);
         EXPECT_EQ(status_of_result(), "updated");
         EXPECT_FALSE(journal());
         EXPECT_FALSE(fs::exists(root / ".kelvo-update" / "old"));
         EXPECT_EQ(hp::digests(hp::installation(root)), hp::digests(hp::after()));
       }},
      {"update gate held for a second",
       [&] {
         hp::prepare(root);
         // One second is far below the helper's own wait, so it must sit the lock out and then
         // update as usual. The game session row does the same with the other lock.
         hold(gate_lock(), std::chrono::seconds(1));
         return hp::proposal_path(root);
       },
       nullptr, 0, "ostrelin-update-helper: updated\n", true, "updated", hp::after},
      {"game running for a second",
       [&] {
         hp::prepare(root);
         hold(session_lock(), std::chrono::seconds(1));
         return hp::proposal_path(root);
       },
       nullptr, 0, "ostrelin-update-helper: updated\n", true, "updated", hp::after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The front end of the previous case runs detached and may still be ending; Windows keeps
    // a running program's folder until it has.
    std::error_code removed;
    // The comma runs the removal and then tests the error it left, so the loop repeats while
    // removal fails, for up to about five seconds. The assertion after it reports the last error.
    for (int i = 0; i < 200 && (kelvo_test::remove_all(root, removed), removed); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_FALSE(removed) << removed.message();
    // Called only now, because the setup builds the installation that the lines above have just
    // cleared away.
    const auto proposal = c.setup();
    const auto run = run_helper(proposal, c.parent);
    release();
    EXPECT_EQ(run.status, c.code) << run.err;
    if (c.err != nullptr) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_TRUE(run.err.starts_with("ostrelin-update-helper: ")) << run.err;
    }
    EXPECT_EQ(run.out, c.acknowledged ? "ready " + hp::kId + "\n" : "");
    EXPECT_EQ(status_of_result(), c.result);
    EXPECT_EQ(hp::digests(hp::installation(root)), hp::digests(c.tree()));
    // Two rows end with code 4. The one with a parent value was refused without an earlier
    // journal, so these checks apply only to the pending update.
    if (c.code == 4 && c.parent == nullptr) {
      // A refused transaction drops the staged package; the pending journal stays untouched.
      EXPECT_FALSE(fs::exists(root / hp::kStaging / "package"));
      EXPECT_EQ(hp::read_bytes(root / ".kelvo-update" / "journal.json"), "{}\n");
    }
    if (c.code == 3) {
      auto r = result();
      ASSERT_TRUE(r);
      const JsonValue* error = r->find("error");
      ASSERT_TRUE(error && error->is_string());
      EXPECT_EQ(*error->as_string(),
                "The updated installation is repair_needed, not ready; the previous version was restored");
      EXPECT_TRUE(r->find("explanation") && r->find("explanation")->is_object());
    }
    c.more();
    // The front end is started after every acknowledged proposal (when it is there).
    if (c.acknowledged && fs::exists(hp::at(root, hp::kFrontEnd))) {
      EXPECT_EQ(front_end_args(),
                (std::vector<std::string>{"--update-result", hp::utf8(uj::result_path(root))}));
    }
  }
}

// The helper without a proposal recovers the installation two folders above itself.
TEST_F(HelperRun, WithoutProposalRecoversTheInstallationAboveIt) {
  hp::prepare(root);
  const fs::path copy = root / "kelvo" / "ostrelin-update-helper.exe";
  fs::copy_file(helper_program(), copy);
  // run_helper cannot be used here: it starts the program in the build tree, which does not lie in
  // this installation. Both variables are unset so that the helper takes the recovery path.
  const auto run_copy = [&] {
    env.unset("OSTRELIN_UPDATE_PROPOSAL");
    env.unset("OSTRELIN_UPDATE_PARENT");
    return kelvo_test::run_program(copy, {});
  };
  // Nothing to recover: exit 0, and the front end still starts.
  auto quiet = run_copy();
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(front_end_args(), (std::vector<std::string>{"--update-result", hp::utf8(uj::result_path(root))}));

  // A journal of another folder cannot be recovered here: exit 5 with the message.
  fs::create_directories(root / ".kelvo-update");
  // Complete but for its "activation" path, which points beside this installation and not into it,
  // so the refusal can be traced to that one difference.
  JsonObject moved;
  moved.append_new("format", JsonValue("ostrelin_update_journal_v1"));
  moved.append_new("id", JsonValue(hp::kId));
  moved.append_new("activation", JsonValue(hp::utf8(dir.path() / "elsewhere")));
  moved.append_new("state", JsonValue("replacing"));
  moved.append_new("changes", JsonValue(kelvo_base::JsonArray{}));
  hp::put(root / ".kelvo-update" / "journal.json", kelvo_base::legacy_json::pretty_file_bytes(JsonValue(moved)));
  auto failed = run_copy();
  EXPECT_EQ(failed.status, 5);
  EXPECT_EQ(failed.err, "ostrelin-update-helper: " + std::string(uj::kJournalMoved) + "\n");
}

// A gate or a game session held past the wait is the refusal, before anything changed. The
// waits are shortened here; the helper program waits 30 and 10 seconds.
TEST_F(HelperRun, LockHeldPastTheWaitRefusesBeforeAnythingChanges) {
  struct Case {
    const char* what;
    // Functions, not values, so that the path and the message are worked out from `root` when the
    // row runs.
    std::function<fs::path()> lock;
    std::function<std::string()> message;
  } cases[] = {
      {"update gate", [&] { return gate_lock(); },
       [] { return std::string("Another Kelvo operation is changing this installation; close it, then update again"); }},
      {"game session", [&] { return session_lock(); },
       [&] { return "Ostrelin is running from this installation (session lock " + hp::utf8(session_lock()) + ")"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvo_test::remove_all(root);
    hp::prepare(root);
    hold(c.lock());
    // Called within the test process, since the shortened waits are parameters of run_update and
    // the helper program offers no way here to pass them.
    const auto outcome = uh::run_update(hp::proposal(root), {.gate = std::chrono::milliseconds(600),
                                                             .locks = std::chrono::milliseconds(600)});
    // Released before the checks, because the last of them asks whether the gate is held and must
    // not find this test's own holder.
    release();
    const auto* refused = std::get_if<uh::UpdateOutcome::Refused>(&outcome.value);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error.kind, kelvo_base::ErrorKind::Busy);
    EXPECT_EQ(refused->error.message, c.message());
    EXPECT_FALSE(fs::exists(root / ".kelvo-update"));
    EXPECT_EQ(hp::digests(hp::installation(root)), hp::digests(hp::before()));
    // Nothing is held afterwards: the next update may start.
    EXPECT_FALSE(kelvo_core::update_gate::held(root));
  }
}

// A commit whose clean-up fails stays an update: the result says "updated" and what is left to
// clean. (The helper program cannot write that result here either, since the clean-up that
// fails is the result's own write; the program's exit code is a row of the table above.)
TEST_F(HelperRun, CommitWhoseCleanUpFailsIsUpdatedWithTheCleanUpPending) {
  hp::prepare(root);
  hp::put(uj::result_path(root) / "keep", "x");
  const auto outcome = uh::run_update(hp::proposal(root));
  const auto* completed = std::get_if<uh::UpdateOutcome::Completed>(&outcome.value);
  ASSERT_TRUE(completed);
  // The result is read from the returned outcome, as the file that would normally carry it is the
  // one that cannot be written.
  const JsonObject* result = completed->result.as_object();
  ASSERT_TRUE(result);
  EXPECT_EQ(text_member(*result, "status"), "updated");
  // The pending note has to name the file that stood in the way, so that someone reading the
  // result can tell what is left to remove.
  EXPECT_NE(text_member(*result, "cleanup_pending").find("result.json"), std::string::npos)
      << text_member(*result, "cleanup_pending");
  EXPECT_EQ(text_member(journal(), "state"), "committed");
  EXPECT_EQ(hp::digests(hp::installation(root)), hp::digests(hp::after()));
}

}  // namespace update_helper_test
