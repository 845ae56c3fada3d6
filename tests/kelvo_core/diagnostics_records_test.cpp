// The records a game run leaves, the wording of exit codes, the notices, and the log tails of a
// run: what diagnostics read of the last game run and the last display recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_test_helpers.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/diagnostics/game_run.hpp"
#include "kelvo_core/diagnostics/redactor.hpp"
#include "kelvo_core/diagnostics/sources.hpp"
#include "support/file_times.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace diagnostics_records_test {

namespace fs = std::filesystem;
namespace dg = kelvo_core::diagnostics;
using core_test::write;
using std::chrono::system_clock;

// Sets paths but creates nothing on disk. The data root lies inside the package root, and
// activation and package are the same folder. The optional sources stay unset.
dg::Sources sources_in(const fs::path& root) {
  dg::Sources s;
  s.package_root = root / "pkg";
  s.activation_root = root / "pkg";
  s.data_root = root / "pkg" / "data";
  s.game_logs = root / "pkg" / "logs";
  s.kelvo_logs = root / "pkg" / "data" / "logs";
  s.platform = "linux_portable";
  return s;
}

// Turns Unix seconds into a clock time; system_clock counts from 1970-01-01 UTC, so no offset is
// needed.
system_clock::time_point at(std::int64_t seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); }

// Checks the two functions side by side: code_text gives the number as shown to the user, and
// exit_meaning gives the words. For a code without words of its own the meaning repeats the number
// in the same form.
TEST(DiagnosticsRecords, ExitCodeWordsAndTexts) {
  struct Case {
    std::int64_t code;
    const char* text;
    const char* meaning;
  };
  // Negative codes and those up to 65535 are shown in decimal. From 65536 on they are shown as
  // hexadecimal with at least eight digits, so 3221225477 becomes 0xC0000005 and 65536 becomes
  // 0x00010000. The small negative codes are signal numbers with a minus sign, so -11 is SIGSEGV.
  const Case cases[] = {
      {0, "0", "normal exit"},
      {1, "1", "the game stopped with an error"},
      {2, "2", "the game was started with invalid arguments"},
      {3, "3", "the game aborted"},
      {1073741845, "0x40000015", "the game aborted"},
      {3221225477, "0xC0000005", "the game crashed (access violation)"},
      {3221225501, "0xC000001D", "the game crashed (illegal instruction)"},
      {3221225595, "0xC000007B", "Windows could not load a library the game needs"},
      {3221225781, "0xC0000135", "Windows could not load a library the game needs"},
      {3221225725, "0xC00000FD", "the game crashed (stack overflow)"},
      {3221226356, "0xC0000374", "the game crashed (heap corruption)"},
      {3221226505, "0xC0000409", "the game crashed (fail-fast exit, often an uncaught error)"},
      {-15, "-15", "the game was asked to stop (SIGTERM)"},
      {-11, "-11", "the game crashed (SIGSEGV)"},
      {-9, "-9", "the game was killed (SIGKILL)"},
      {-8, "-8", "the game crashed (SIGFPE)"},
      {-7, "-7", "the game crashed (SIGBUS)"},
      {-6, "-6", "the game crashed (SIGABRT)"},
      {-4, "-4", "the game crashed (SIGILL)"},
      // The same status read as a negative 32-bit number is not a crash.
      {-1073741819, "-1073741819", "the game ended with code -1073741819"},
      {65535, "65535", "the game ended with code 65535"},
      {65536, "0x00010000", "the game ended with status 0x00010000"},
      {INT64_MAX, "0x7FFFFFFFFFFFFFFF", "the game ended with status 0x7FFFFFFFFFFFFFFF"},
      {INT64_MIN, "-9223372036854775808", "the game ended with code -9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dg::code_text(c.code), c.text) << c.code;
    EXPECT_EQ(dg::exit_meaning(c.code), c.meaning) << c.code;
  }
}

// One bad member refuses the whole record, so a GameRun that exists has a usable start, duration
// and exit code and later code need not check them again.
TEST(DiagnosticsRecords, GameRunIsTakenWholeOrNotAtAll) {
  // Supplies the rest of the record, so the cases that use it differ just in format or start. The
  // additional member shows that unknown ones are tolerated.
  const std::string good_tail = R"(, "duration_seconds": 5, "exit_code": -11, "extra": [1]})";
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Numbers have to be integers in the JSON itself: 1.0 is refused although its value is whole.
  // The two large numbers are 2^64 - 1, far beyond what the clock can hold, and 2^63, one more
  // than a signed 64-bit exit code can be.
  const std::vector<Case> cases = {
      {"valid", R"({"format": "ostrelin_game_run_v1", "started_unix": 1700000000)" + good_tail, true},
      {"other format", R"({"format": "ostrelin_game_run_v2", "started_unix": 1)" + good_tail, false},
      {"negative start", R"({"format": "ostrelin_game_run_v1", "started_unix": -1)" + good_tail, false},
      {"float start", R"({"format": "ostrelin_game_run_v1", "started_unix": 1.0)" + good_tail, false},
      {"start beyond the clock", R"({"format": "ostrelin_game_run_v1", "started_unix": 18446744073709551615)" +
                                     good_tail, false},
      {"float exit code",
       R"({"format": "ostrelin_game_run_v1", "started_unix": 1, "duration_seconds": 5, "exit_code": 1.0})", false},
      {"exit code beyond 64 bits",
       R"({"format": "ostrelin_game_run_v1", "started_unix": 1, "duration_seconds": 5, "exit_code": 9223372036854775808})",
       false},
      {"negative duration",
       R"({"format": "ostrelin_game_run_v1", "started_unix": 1, "duration_seconds": -5, "exit_code": 0})", false},
      {"missing exit code", R"({"format": "ostrelin_game_run_v1", "started_unix": 1, "duration_seconds": 5})", false},
      {"text number", R"({"format": "ostrelin_game_run_v1", "started_unix": "1", "duration_seconds": 5, "exit_code": 0})",
       false},
  };
  for (const Case& c : cases) {
    auto run = dg::GameRun::from_value(kelvo_test::object(c.text));
    EXPECT_EQ(run.has_value(), c.accepted) << c.what;
  }
  // Relies on the valid record staying first in the table.
  auto run = dg::GameRun::from_value(kelvo_test::object(cases[0].text));
  ASSERT_TRUE(run);
  // The value written back gains the start as text and the meaning of the exit code, and loses the
  // unknown member. The raw string needs its own delimiter, because the text contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(run->to_value(), kelvo_test::json(R"j({"format": "ostrelin_game_run_v1", "started": "2023-11-14T22:13:20Z",
      "started_unix": 1700000000, "duration_seconds": 5, "exit_code": -11, "meaning": "the game crashed (SIGSEGV)"})j"));
}

// Unlike a game run, a recovery record is read leniently: with the right format, members that are
// missing or of the wrong type count as empty and the notice is still made.
TEST(DiagnosticsRecords, RecoveryRecordAndItsNotice) {
  kelvo_test::TempDir dir;
  const dg::Sources s = sources_in(dir.path());
  const fs::path file = s.game_logs / "last-recovery.json";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> details;
  };
  // An empty optional means that the record is refused. In the second case "fields" is a text and
  // not an array, so nothing is taken from it and the notice says "none", while the number given
  // as time becomes an empty text.
  const std::vector<Case> cases = {
      {"fields skip non-texts",
       R"({"format": "ostrelin_display_recovery_v1", "fields": [1, "width", null, "height"], "time": "t1", "reason": "r"})",
       "When: t1\nWhy: r\nReset: width, height"},
      {"missing members are empty", R"({"format": "ostrelin_display_recovery_v1", "fields": "width", "time": 3})",
       "When: \nWhy: \nReset: none"},
      {"other format", R"({"format": "ostrelin_display_recovery_v2"})", std::nullopt},
      {"not an object", "[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    write(file, c.text);
    auto recovery = dg::last_recovery(s);
    // Stops on a mismatch, because the code below reads the recovery and the expected details
    // together.
    ASSERT_EQ(recovery.has_value(), c.details.has_value()) << c.what;
    if (!recovery) continue;
    EXPECT_EQ(dg::recovery_notice(*recovery),
              kelvo_base::JsonValue(kelvo_base::JsonObject{{"outcome", "display_settings_reset"}, {"details", *c.details}}))
        << c.what;
  }
}

// The window is the newest 131072 bytes of the file. Lines are cut from it first and the wanted
// count is applied to what remains, so a long file can give fewer lines than asked for.
TEST(DiagnosticsRecords, TailLinesReadTheNewestWindow) {
  kelvo_test::TempDir dir;
  const fs::path log = dir / "x.log";
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t count;
    std::vector<std::string> expected;
  };
  const std::string first(131072 - 3, 'a');  // with "\nb\n": exactly the window
  // With one byte more, the window starts inside the first line, which is dropped because its
  // beginning is missing, and "b" alone remains. A carriage return is removed before a line feed
  // but kept elsewhere. The byte FF is not valid UTF-8 and becomes U+FFFD, so a line can be put in
  // JSON.
  const std::vector<Case> cases = {
      {"CRLF ends", "a\r\nb\r\n", 10, {"a", "b"}},
      {"empty file", "", 10, {}},
      {"last line without LF, lone CR kept", "x\ry\nz", 10, {"x\ry", "z"}},
      {"only the newest lines", "1\n2\n3\n4\n", 2, {"3", "4"}},
      {"exactly the window keeps its first line", first + "\nb\n", 10, {first, "b"}},
      {"one byte more drops it", "z" + first + "\nb\n", 10, {"b"}},
      {"invalid UTF-8 replaced", "a\xff\n", 10, {"a\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    kelvo_test::write_file(log, c.bytes);
    auto lines = dg::tail_lines(log, c.count);
    ASSERT_TRUE(lines) << c.what;
    EXPECT_EQ(*lines, c.expected) << c.what;
  }
  // A missing file is an error, while an empty one, tested above, gives an empty list.
  EXPECT_FALSE(dg::tail_lines(dir / "missing.log", 10));
}

// A log counts for a run if it was written at or after the start, with a small allowance for file
// times. The functions that read tails and fatal messages have to skip older logs, which belong to
// an earlier run.
TEST(DiagnosticsRecords, RunTailsAndFatalMessagesFollowTheRunsStart) {
  kelvo_test::TempDir dir;
  const dg::Sources s = sources_in(dir.path());
  const fs::path game_err = s.kelvo_logs / "game-stderr.log";
  const fs::path native_err = s.game_logs / "native-stderr.log";
  write(game_err, "OSTRELIN_FATAL first\nx\nOSTRELIN_FATAL second in a\ny\n");
  write(native_err, "OSTRELIN_FATAL other file\n");
  const std::int64_t start = 1'700'000'000;
  // One second before the start still counts and three seconds before does not, so the allowance
  // has to lie between the two.
  ASSERT_EQ(kelvo_test::set_last_write_time(game_err, start - 1, 0), "");
  ASSERT_EQ(kelvo_test::set_last_write_time(native_err, start - 3, 0), "");

  EXPECT_TRUE(dg::written_since(game_err, at(start)));
  EXPECT_FALSE(dg::written_since(native_err, at(start)));
  // Without a start there is nothing to compare, so the answer is true even for a file that does
  // not exist. With a start, a missing file has no time and counts as not written.
  EXPECT_TRUE(dg::written_since(dir / "missing", std::nullopt));
  EXPECT_FALSE(dg::written_since(dir / "missing", at(start)));

  // The first error output in order wins, and within it the newest fatal line.
  EXPECT_EQ(dg::fatal_message(s, at(start)), "second in a");
  EXPECT_EQ(dg::fatal_message(s, std::nullopt), "second in a");
  // With the first file gone the second is consulted. Its old time does not matter without a
  // start, but with one it is three seconds too old and no message is left.
  fs::remove(game_err);
  EXPECT_EQ(dg::fatal_message(s, std::nullopt), "other file");
  EXPECT_EQ(dg::fatal_message(s, at(start)), std::nullopt);

  const dg::Redactor redactor({{s.package_root, "<package>"}}, std::nullopt);
  write(game_err, kelvo_base::os::path_to_utf8(s.package_root / "f") + "\n");
  // Writing the file again gave it the current time, so it is set once more, now exactly to the
  // start, which has to count.
  ASSERT_EQ(kelvo_test::set_last_write_time(game_err, start, 0), "");
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(dg::run_tail(game_err, at(start), redactor), std::vector<std::string>{"<package>" + sep + "f"});
  // A log that is too old gives no value at all and not an empty list.
  EXPECT_EQ(dg::run_tail(native_err, at(start), redactor), std::nullopt);
  write(s.game_logs / "empty.log", "");
  // An empty log is treated the same way, unlike in tail_lines, so a caller can tell from the
  // missing value that there is nothing to show under a heading.
  EXPECT_EQ(dg::run_tail(s.game_logs / "empty.log", std::nullopt, redactor), std::nullopt);
}

// The same run is tried with exit code 0 and with a crash code, so the exit code alone decides
// whether there is a notice.
TEST(DiagnosticsRecords, GameExitNoticeOnlyForFailedRuns) {
  kelvo_test::TempDir dir;
  const dg::Sources s = sources_in(dir.path());
  // The file gets the current time, which is after the run's start in 2023, so its lines count as
  // part of the run. No error output exists here, so the notice takes its last lines from this
  // log.
  write(s.game_logs / "dir3o_native_game.log", "booting\nlast words\n");
  // The values are the start, the exit code and the duration in seconds; the 12 comes back below
  // as "ran for 12 s".
  dg::GameRun run{at(1'700'000'000), 0, 12};
  EXPECT_EQ(dg::game_exit_notice(s, run), std::nullopt);
  run.exit_code = 3221225477;
  auto notice = dg::game_exit_notice(s, run);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice->as_object()->find("details"),
            kelvo_base::JsonValue("Exit code: 0xC0000005 (the game crashed (access violation))\n"
                                  "Started: 2023-11-14T22:13:20Z, ran for 12 s\n\n"
                                  "Last lines of dir3o_native_game.log:\nbooting\nlast words"));
}

// The report may grow to 16384 bytes, less the reserve. Lines are chosen from the newest backwards
// but written in their old order, and the heading needs room for itself and at least one line.
TEST(DiagnosticsRecords, PushTailKeepsTheNewestLinesThatFit) {
  const std::vector<std::string> lines = {"old", "mid", "new"};
  struct Case {
    const char* what;
    std::size_t before;  // bytes already in the report
    // Bytes to keep free for text that is added after this tail; they count as if already used.
    std::size_t reserve;
    std::string appended;
  };
  // Heading block "\nH\n" is 3 bytes, each line 6.
  const std::vector<Case> cases = {
      {"all fit", 0, 0, "\nH\n  old\n  mid\n  new\n"},
      {"all fit exactly", 16384 - 21, 0, "\nH\n  old\n  mid\n  new\n"},
      {"oldest dropped", 16384 - 20, 0, "\nH\n  mid\n  new\n"},
      {"the reserve counts", 16384 - 100 - 15, 100, "\nH\n  mid\n  new\n"},
      {"only the newest", 16384 - 9, 0, "\nH\n  new\n"},
      {"nothing, not even the heading", 16384 - 8, 0, ""},
  };
  // All three lines need 3 + 18 = 21 bytes. With 20 left the oldest goes and 15 are used; with 115
  // left and 100 reserved the result is the same. With 9 left the heading and one line just fit,
  // and with 8 the report stays unchanged.
  for (const Case& c : cases) {
    std::string report(c.before, 'r');
    dg::push_tail(report, "H", lines, c.reserve);
    EXPECT_EQ(report.substr(c.before), c.appended) << c.what;
  }
  std::string report = "r";
  // No lines means no heading either, even with plenty of room.
  dg::push_tail(report, "H", {}, 0);
  EXPECT_EQ(report, "r");
}

}  // namespace diagnostics_records_test
