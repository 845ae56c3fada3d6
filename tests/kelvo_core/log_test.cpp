/*
 * Drives the job log inside temporary folders and judges it by the files it leaves behind.
 * Messages go in through line(), event() and error() and are read back with messages_of(), which
 * checks the stamp and job name of a line and hands on the rest. Rotation is tested by planting a
 * log of a chosen size, appending one line, then measuring or reading the log and its numbered
 * copies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "support/links.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace lg = kelvo_core::log;
using kelvo_test::read_file;
using kelvo_test::write_file;

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point at(std::int64_t seconds, std::int64_t millis = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                        std::chrono::milliseconds(millis)));
}

// The fraction is cut, not rounded: 951868799.999 rounded up would read 2000-03-01. Times before
// 1970 are held at the epoch, even one only half a second short of it. 2147483648 is one more than
// a signed 32-bit count can hold.
TEST(Timestamp, FormatsUtcWholeSeconds) {
  struct Case {
    std::int64_t seconds;
    std::int64_t millis;
    const char* expected;
  };
  // Expected texts from Python's datetime.fromtimestamp(s, timezone.utc).
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {951868799, 999, "2000-02-29T23:59:59Z"},  // last second of a leap day; fraction dropped
      {946684799, 0, "1999-12-31T23:59:59Z"},
      {2147483648, 0, "2038-01-19T03:14:08Z"},
      {1709251200, 0, "2024-03-01T00:00:00Z"},
      {4107542400, 0, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {-1, 0, "1970-01-01T00:00:00Z"},          // before 1970
      {0, -500, "1970-01-01T00:00:00Z"},
      {-86400 * 365, 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::timestamp(at(c.seconds, c.millis)), c.expected) << c.seconds;
}

TEST(LogPaths, FoldersAndRotatedCopies) {
  const fs::path root = fs::path("data") / "root";
  EXPECT_EQ(lg::logs_directory(root), root / "logs");
  EXPECT_EQ(lg::preflight_error_path(root), root / "logs" / "preflight-error.json");
  lg::KelvoLog log(root, "install");
  EXPECT_EQ(log.path(), root / "logs" / "kelvo.log");
  EXPECT_EQ(log.job(), "install");
  EXPECT_EQ(lg::rotated(log.path(), 2), root / "logs" / "kelvo.log.2");
  EXPECT_EQ(lg::rotated(log.path(), 3).filename(), "kelvo.log.3");
  // A path that ends in a separator has an empty file name, so the suffix alone becomes the name.
  EXPECT_EQ(lg::rotated(fs::path("logs") / "", 1), fs::path("logs") / ".1");
}

// The line feed that ends the text adds no empty entry: "a\nb\n" gives two lines. A carriage
// return stays in its line, where a comparison will show it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// YYYY-MM-DDTHH:MM:SSZ at the start of the text.
bool looks_like_stamp(const std::string& s) {
  // A 'd' stands for one digit; other characters must match as they are. The form has 20
  // characters, the stamp length that the helpers below count on.
  const std::string form = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    bool ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(s[i])) != 0 : s[i] == form[i];
    if (!ok) return false;
  }
  return true;
}

// The message part of every line, after checking the stamp and the job name.
std::vector<std::string> messages_of(const fs::path& log, const std::string& job) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(read_file(log))) {
    EXPECT_TRUE(looks_like_stamp(line)) << line;
    // The stamp is copied from the line itself, so the next check tests only what follows it. For
    // job "t" the head has 20 + 2 + 1 + 2 = 25 characters.
    std::string head = line.substr(0, 20) + " [" + job + "] ";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    out.push_back(line.substr(head.size()));
  }
  return out;
}

// Gives each test its own data root, with the log expected at logs/kelvo.log below it. Fixing
// USERNAME and clearing USER and LOGNAME keeps the account that runs the tests from changing an
// expected text.
class JobLog : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("USERNAME", "tester").unset("USER").unset("LOGNAME"); }
  fs::path log_path() const { return dir_.path() / "logs" / "kelvo.log"; }

  kelvo_test::ScopedEnv env_;
  kelvo_test::TempDir dir_;
};

TEST_F(JobLog, WritesOneStampedLinePerMessageAndCreatesTheFolder) {
  lg::KelvoLog log(dir_.path(), "install");
  log.line("started");
  log.line("stage verify: Checking...");
  const std::string text = read_file(log_path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(messages_of(log_path(), "install"), (std::vector<std::string>{"started", "stage verify: Checking..."}));
}

// A carriage return and a line feed each become a " | " of their own, so "\r\n" leaves two
// separators. A message that is nothing but a break still takes one line.
TEST_F(JobLog, LineBreaksBecomeSeparatorsOnOneLine) {
  lg::KelvoLog log(dir_.path(), "repair");
  log.line("first\r\nsecond\nthird\rfourth");
  log.line("\n");
  EXPECT_EQ(messages_of(log_path(), "repair"),
            (std::vector<std::string>{"first |  | second | third | fourth", " | "}));
}

// The job name holds the user name that SetUp() sets, in a path that would be masked within a
// message. It comes out whole: masking applies to the message part.
TEST_F(JobLog, JobNameIsWrittenUnchanged) {
  lg::KelvoLog log(dir_.path(), "C:\\Users\\tester");
  log.line("x");
  EXPECT_NE(read_file(log_path()).find("[C:\\Users\\tester] x\n"), std::string::npos);
}

TEST_F(JobLog, TheUserNameNeverReachesTheFile) {
  env_.set("USERNAME", "Alice");
  lg::KelvoLog log(dir_.path(), "install");
  const std::vector<std::string> messages = {
      R"(Cannot read C:\Users\Alice\Downloads\game.3ds: denied)",
      R"(Cannot read C:\users\ALICE\x)",
      "Cannot read C:/Users/alice/x",
      "Cannot read /home/alice/game.3ds",
      "Cannot read /HOME/aLiCe/game.3ds",
      R"(D:\Games\ALICE\saves)",
      "D:/Games/Alice/saves",
      R"(see 'C:\Users\Alice', then retry)",
      "stage verify: /mnt/alice\r\n/mnt/aLIce",
  };
  for (const auto& m : messages) log.line(m);
  std::string text = read_file(log_path());
  // Lower-casing the whole log lets one search find the name in any case. The line count after it
  // shows that the break inside the last message was folded.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(lines_of(text).size(), messages.size());
}

// A line of exactly `bytes` bytes, line feed included, for the job "t".
std::string message_for_line_of(std::size_t bytes) {
  // The overhead is 26 bytes, so a line of 100 gets a message of 74. Callers must ask for at least
  // 26, or the unsigned subtraction wraps round to a huge length.
  const std::size_t overhead = 20 + 2 + 1 + 2 + 1;  // stamp, " [", "t", "] ", LF
  return std::string(bytes - overhead, 'm');
}

TEST_F(JobLog, RotatesOnlyWhenTheAppendWouldPassOneMebibyte) {
  struct Case {
    std::size_t existing;
    std::size_t line;
    bool rotates;
  };
  // The limit applies to the old size plus the new line: 1,048,500 + 100 = 1,048,600 passes
  // 1,048,576 and rotates. An empty log is not rotated, as that would set aside an empty copy and
  // gain no room.
  const Case cases[] = {
      {1'048'500, 100, true},
      {1'048'476, 100, false},  // exactly 1,048,576 after the append
      {1'048'477, 100, true},   // one byte more
      {1'048'476, 101, true},
      {1'048'576, 27, true},    // a full log rotates for any line
      {0, 2 * 1'048'576, false},  // an empty log takes a line of any length
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir dir;
    const fs::path log_file = dir.path() / "logs" / "kelvo.log";
    fs::create_directories(log_file.parent_path());
    write_file(log_file, std::string(c.existing, 'o'));
    lg::KelvoLog(dir.path(), "t").line(message_for_line_of(c.line));
    SCOPED_TRACE(std::to_string(c.existing) + " + " + std::to_string(c.line));
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(lg::rotated(log_file, 1)), c.existing);
      EXPECT_EQ(fs::file_size(log_file), c.line);
    } else {
      EXPECT_FALSE(fs::exists(lg::rotated(log_file, 1)));
      EXPECT_EQ(fs::file_size(log_file), c.existing + c.line);
    }
  }
}

TEST_F(JobLog, NoLogYetMeansNoRotationForALongLine) {
  lg::KelvoLog(dir_.path(), "t").line(message_for_line_of(2 * 1'048'576));
  EXPECT_EQ(fs::file_size(log_path()), 2u * 1'048'576);
  EXPECT_FALSE(fs::exists(lg::rotated(log_path(), 1)));
}

TEST_F(JobLog, RotationShiftsTheCopiesAndDropsTheOldest) {
  fs::create_directories(log_path().parent_path());
  write_file(log_path(), std::string(1'048'576, 'L'));
  // At most four copies are kept. Each moves up by one, so "copy3" ends at number 4 and the text
  // "copy4" is gone. The log is exactly full, so the 29 bytes of the line for "new" are enough to
  // start this.
  for (unsigned n = 1; n <= 4; ++n) write_file(lg::rotated(log_path(), n), "copy" + std::to_string(n));
  lg::KelvoLog(dir_.path(), "t").line("new");
  EXPECT_EQ(messages_of(log_path(), "t"), std::vector<std::string>{"new"});
  EXPECT_EQ(fs::file_size(lg::rotated(log_path(), 1)), 1'048'576u);
  EXPECT_EQ(read_file(lg::rotated(log_path(), 2)), "copy1");
  EXPECT_EQ(read_file(lg::rotated(log_path(), 3)), "copy2");
  EXPECT_EQ(read_file(lg::rotated(log_path(), 4)), "copy3");
  EXPECT_FALSE(fs::exists(lg::rotated(log_path(), 5)));
}

TEST_F(JobLog, RotationSkipsAMissingCopy) {
  fs::create_directories(log_path().parent_path());
  write_file(log_path(), std::string(1'048'576, 'L'));
  write_file(lg::rotated(log_path(), 1), "copy1");
  // Number 2 is left out, and the gap moves up with the rest: 1 goes to 2, 3 goes to 4, and
  // nothing comes to 3. A missing copy does not end the shift.
  write_file(lg::rotated(log_path(), 3), "copy3");
  lg::KelvoLog(dir_.path(), "t").line("new");
  EXPECT_EQ(fs::file_size(lg::rotated(log_path(), 1)), 1'048'576u);
  EXPECT_EQ(read_file(lg::rotated(log_path(), 2)), "copy1");
  EXPECT_FALSE(fs::exists(lg::rotated(log_path(), 3)));
  EXPECT_EQ(read_file(lg::rotated(log_path(), 4)), "copy3");
}

TEST_F(JobLog, AFolderThatCannotBeCreatedLosesTheLineSilently) {
  // The data root is a file, so its "logs" folder cannot exist.
  const fs::path not_a_folder = dir_.path() / "file";
  write_file(not_a_folder, "x");
  lg::KelvoLog log(not_a_folder, "t");
  // An exception here would fail the test, so the failed write has to stay inside line(). The file
  // in the way keeps its content.
  log.line("lost");
  EXPECT_FALSE(fs::exists(log.path()));
  EXPECT_EQ(read_file(not_a_folder), "x");
}

// One JSON event gives at most one log line. Progress, an unknown, missing or non-text event name,
// and JSON that is no object are passed over.
TEST_F(JobLog, EventLines) {
  struct Case {
    const char* event;
    std::optional<std::string> line;  // none: nothing is logged
  };
  // Error fields come out in the fixed order code, stage, operation, subject, reason, os_code,
  // whatever their order in the JSON; null or absent ones are left out. A field that is no string
  // is printed as JSON, but a message, or the stage of a report, becomes empty then: "stage":3
  // gives "report : ". Of the notices only textual outcomes are listed, and with none the line is
  // plain "succeeded".
  const Case cases[] = {
      {R"({"event":"stage","stage":"verify","message":"Verifying..."})", "stage verify: Verifying..."},
      {R"({"event":"report","stage":"verify"})", "report verify: "},
      {R"({"event":"report","stage":3,"message":null})", "report : "},
      {R"({"event":"progress","stage":"verify","done":1,"total":2})", std::nullopt},
      {R"({"event":"succeeded","result":{}})", "succeeded"},
      {R"({"event":"succeeded","notices":[{"outcome":"x"},{"details":"d"},{"outcome":5},{"outcome":"y"}]})",
       "succeeded with notices: x, y"},
      {R"({"event":"succeeded","notices":[{"details":"d"}]})", "succeeded"},
      {R"({"event":"succeeded","notices":"x"})", "succeeded"},
      {R"({"event":"failed","error":{"code":"internal","stage":null,"message":"Kelvo stopped on an internal error",
          "os_code":null,"retryable":false}})",
       "failed code=internal: Kelvo stopped on an internal error"},
      {R"({"event":"failed","error":{"os_code":32,"reason":"file_locked","subject":"package","operation":"install",
          "stage":"activate","code":"busy","message":"held","retryable":true}})",
       "failed code=busy stage=activate operation=install subject=package reason=file_locked os_code=32: held"},
      {R"({"event":"failed","error":{"code":5,"stage":[1,"a"],"os_code":-2.5,"message":7}})",
       R"(failed code=5 stage=[1,"a"] os_code=-2.5: )"},
      {R"({"event":"failed"})", "failed: "},
      {R"({"event":"failed","error":"busy"})", "failed: "},
      {R"({"event":"cancelled","error":{"code":"busy"}})", "cancelled"},
      {R"({"event":"unknown"})", std::nullopt},
      {R"({"event":1})", std::nullopt},
      {R"({"stage":"verify"})", std::nullopt},
      {R"(["stage"])", std::nullopt},
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir dir;
    lg::KelvoLog log(dir.path(), "j");
    auto parsed = kelvo_base::legacy_json::parse(c.event);
    ASSERT_TRUE(parsed) << c.event;
    log.event(parsed->value);
    const fs::path file = dir.path() / "logs" / "kelvo.log";
    if (!c.line) {
      // Building the log makes no file, and neither does an event that is passed over.
      EXPECT_FALSE(fs::exists(file)) << c.event;
      continue;
    }
    EXPECT_EQ(messages_of(file, "j"), std::vector<std::string>{*c.line}) << c.event;
  }
}

TEST_F(JobLog, AnErrorIsLoggedAsItsFinalEvent) {
  lg::KelvoLog log(dir_.path(), "install");
  // The account is "tester" but the path names bob: the folder name after Users is masked even
  // when it is not the current user's.
  auto error = kelvo_base::KelvoError::make(kelvo_base::ErrorKind::StorageFull, "Cannot write C:\\Users\\bob\\x: full")
                   .with_stage("prepare")
                   .with_reason(kelvo_base::ErrorReason::InsufficientSpace);
  error.os_code = 112;
  log.error(error);
  log.error(kelvo_base::KelvoError::cancelled());
  EXPECT_EQ(messages_of(log_path(), "install"),
            (std::vector<std::string>{
                "failed code=storage_full stage=prepare reason=insufficient_space os_code=112: Cannot write "
                "C:\\Users\\<user>\\x: full",
                "cancelled"}));
}

std::string tagged(char who, int i) {
  std::string s(1, who);
  s += std::to_string(i);
  return s;
}

TEST_F(JobLog, ConcurrentAppendsKeepEveryLineWhole) {
  constexpr int kPerThread = 10'000;
  lg::KelvoLog log(dir_.path(), "t");
  auto writer = [&](char who) {
    for (int i = 0; i < kPerThread; ++i) log.line(tagged(who, i));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  const auto messages = messages_of(log_path(), "t");
  ASSERT_EQ(messages.size(), 2u * kPerThread);
  // The line count alone could hide one message lost and another doubled, so the distinct ones
  // must reach 20,000 too. Torn or mixed lines would fail the head check in messages_of().
  std::set<std::string> distinct(messages.begin(), messages.end());
  EXPECT_EQ(distinct.size(), 2u * kPerThread);
  for (int i = 0; i < kPerThread; i += 997) {
    EXPECT_TRUE(distinct.count(tagged('a', i)));
    EXPECT_TRUE(distinct.count(tagged('b', i)));
  }
  // The longest line has 25 + 5 + 1 = 31 bytes, so 20,000 lines come to less than 620,000, well
  // below the limit. A rotation would have moved lines out of the file read above.
  EXPECT_FALSE(fs::exists(lg::rotated(log_path(), 1)));
}

}  // namespace

// A log is appended to only as a regular file of its own name: a FIFO there would hold the job
// until a reader came, and a link would carry the lines into a file elsewhere.
TEST_F(JobLog, NothingButARegularFileIsWritten) {
  fs::create_directories(log_path().parent_path());
  const fs::path elsewhere = dir_.path() / "elsewhere.txt";
  write_file(elsewhere, "not a log\n");
  struct Case {
    const char* name;
    std::string (*make)(const fs::path& log, const fs::path& elsewhere);
  } cases[] = {
      {"a FIFO without a reader", [](const fs::path& log, const fs::path&) { return kelvo_test::make_fifo(log); }},
      {"a link to a file elsewhere",
       [](const fs::path& log, const fs::path& target) { return kelvo_test::make_symlink(target, log); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left. Removing a link takes the link and not its target, and a
    // missing path is no error.
    fs::remove(log_path());
    if (const std::string why = c.make(log_path(), elsewhere); !why.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << why << "\n";
      continue;
    }
    lg::KelvoLog log(dir_.path(), "status");
    log.line("started");  // returns at once, writing nothing
    EXPECT_EQ(read_file(elsewhere), "not a log\n");
    // symlink_status() looks at the link itself; status() would follow it to the regular file
    // elsewhere and fail this check.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(log_path())));
  }
}
