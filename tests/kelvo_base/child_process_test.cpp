// The OS layer's child processes: command-line quoting, environment blocks, real children (the
// fake outside program) started, waited for and killed, and on Linux the kernel's stat lines.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "kelvo_base/os/process.hpp"
#include "support/fake_program.hpp"
#include "support/child_process.hpp"
#include "support/links.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "support/volume_tools.hpp"
#endif

namespace os = kelvo_base::os;
using kelvo_test::FakeProgram;
using kelvo_test::TempDir;

namespace {

os::OsString S(const std::string& utf8) { return os::os_string_from_utf8(utf8); }

std::vector<os::OsString> argv_of(const FakeProgram& fake, const std::vector<std::string>& rest) {
  std::vector<os::OsString> args{fake.path().native()};
  for (const auto& a : rest) args.push_back(S(a));
  return args;
}

std::string drain(os::PipeReader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

TEST(WindowsCommandLine, QuotesEachArgumentSoItArrivesUnchanged) {
  struct Case {
    std::vector<std::u16string> args;
    std::u16string line;
  };
  const std::vector<Case> cases = {
      {{u"C:\\a\\prog.exe"}, u"C:\\a\\prog.exe"},
      {{u"C:\\Program Files\\r.exe", u"x"}, u"\"C:\\Program Files\\r.exe\" x"},
      {{u"p", u""}, u"p \"\""},
      {{u"p", u"a b", u"c\td"}, u"p \"a b\" \"c\td\""},
      {{u"p", u"say \"hi\""}, u"p \"say \\\"hi\\\"\""},
      {{u"p", u"a\\\"b"}, u"p \"a\\\\\\\"b\""},
      // Backslashes are literal unless a quotation mark follows, the closing one included.
      {{u"p", u"C:\\dir\\"}, u"p C:\\dir\\"},
      {{u"p", u"C:\\my dir\\"}, u"p \"C:\\my dir\\\\\""},
      {{u"p", u"a\\\\b"}, u"p a\\\\b"},
      {{u"p", u"\""}, u"p \"\\\"\""},
      {{u"p", u"new\nline"}, u"p \"new\nline\""},
      {{u"p", u"--flag=v"}, u"p --flag=v"},
      {{u"", u"x"}, u"\"\" x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::windows_command_line(c.args), c.line);
  }
}

TEST(WindowsEnvironmentBlock, SortsByNameWithoutRegardToCase) {
  using namespace std::string_literals;
  EXPECT_EQ(os::windows_environment_block({}), u"\0\0"s);
  const std::u16string block =
      os::windows_environment_block({{u"b", u"2"}, {u"A", u"1"}, {u"=C:", u"C:\\x"}, {u"a_", u"3"}});
  EXPECT_EQ(block, u"=C:=C:\\x\0A=1\0a_=3\0b=2\0\0"s);
}

// Only Wine's internal error is tried again, up to twice; any other refusal is given at once.
TEST(StartRetry, OnlyTheInternalErrorIsTriedAgainUpToTwice) {
  struct Row {
    std::uint32_t error;
    int failures;  // the tries that fail before one starts
    int tries;
    std::uint32_t answer;
  };
  for (const Row& row : {Row{os::kStartInternalError, 1, 2, 0}, Row{os::kStartInternalError, 2, 3, 0},
                         Row{os::kStartInternalError, 5, 3, os::kStartInternalError}, Row{2, 1, 1, 2}}) {
    SCOPED_TRACE(std::to_string(row.error) + " failing " + std::to_string(row.failures));
    int tries = 0;
    EXPECT_EQ(os::start_retrying_internal_error([&]() -> std::uint32_t { return tries++ < row.failures ? row.error : 0; }),
              row.answer);
    EXPECT_EQ(tries, row.tries);
  }
}

TEST(MergedEnvironment, LaterPairReplacesEarlierOneInPlace) {
  const os::EnvironmentPairs merged = os::merged_environment(
      {{S("ONE"), S("1")}, {S("TWO"), S("2")}, {S("ONE"), S("one")}, {S("two"), S("zwei")}});
#ifdef _WIN32
  const os::EnvironmentPairs expected{{S("ONE"), S("one")}, {S("TWO"), S("zwei")}};
#else
  const os::EnvironmentPairs expected{{S("ONE"), S("one")}, {S("TWO"), S("2")}, {S("two"), S("zwei")}};
#endif
  EXPECT_EQ(merged, expected);
}

TEST(EnvironmentPairs, ListsThisProcessesVariables) {
  const auto pairs = os::environment_pairs();
  bool found_path = false;
  for (const auto& [name, value] : pairs) {
    EXPECT_FALSE(name.empty());
    if (os::os_string_to_utf8(name) == "PATH" || os::os_string_to_utf8(name) == "Path") found_path = true;
  }
  EXPECT_TRUE(found_path);
}

TEST(ChildProcess, ArgumentsEnvironmentAndFolderReachTheChildUnchanged) {
  TempDir tmp;
  FakeProgram fake(tmp.path() / "bin dir", "tool");
  const std::vector<std::string> awkward = {"plain", "",          "two words", "quote\"inside", "trail\\",
                                            "tab\there", "a\\\"b", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "--x=y",
                                            "C:\\dir with space\\"};
  os::ChildSpec spec;
  spec.args = argv_of(fake, awkward);
  spec.cwd = tmp.path();
  spec.env = os::EnvironmentPairs{{S("KELVO_A"), S("1")}, {S("KELVO_B"), S("x y")}, {S("KELVO_A"), S("2")}};
  auto child = os::Child::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(child->wait(), 0u);
  const auto rec = fake.record();
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->args.size(), awkward.size() + 1);
  for (std::size_t i = 0; i < awkward.size(); ++i) EXPECT_EQ(rec->args[i + 1], awkward[i]) << i;
  EXPECT_EQ(std::filesystem::path(rec->cwd), tmp.path());
  // Exactly the variables given, the later value of a repeated name.
  std::vector<std::string> kelvo_vars;
  for (const auto& e : rec->env) {
    if (e.rfind("KELVO_", 0) == 0) kelvo_vars.push_back(e);
  }
  EXPECT_EQ(kelvo_vars, (std::vector<std::string>{"KELVO_A=2", "KELVO_B=x y"}));
#ifndef _WIN32
  // Windows adds a few variables of its own to every process; elsewhere nothing is added.
  EXPECT_EQ(rec->env.size(), 2u);
#endif
}

TEST(ChildProcess, InheritsTheEnvironmentWhenNoneIsGiven) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  os::ChildSpec spec;
  spec.args = argv_of(fake, {});
  spec.cwd = tmp.path();
  auto child = os::Child::spawn(spec);
  ASSERT_TRUE(child.has_value());
  child->wait();
  const auto rec = fake.record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->has_env("PATH") || rec->has_env("Path"));
}

TEST(ChildProcess, ReportsExitCodesInEveryForm) {
  struct Case {
    std::string step;
    std::uint32_t code;
  };
  std::vector<Case> cases = {{"exit 0", 0}, {"exit 1", 1}, {"exit 3", 3}, {"exit 255", 255}, {"", 0}};
#ifdef _WIN32
  cases.push_back({"exit 3221225477", 3221225477u});
  cases.push_back({"exit 3221225781", 3221225781u});
  cases.push_back({"exit 4294967295", 4294967295u});
  cases.push_back({"exit 259", 259});  // the value that also means "still active"
#else
  cases.push_back({"die", 128 + 9});  // killed by a signal: 128 + its number
  cases.push_back({"exit 256", 0});   // only eight bits reach a parent here
#endif
  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  for (const auto& c : cases) {
    fake.scenario(c.step + "\n");
    os::ChildSpec spec;
    spec.args = argv_of(fake, {});
    spec.cwd = tmp.path();
    auto child = os::Child::spawn(spec);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->wait(), c.code) << c.step;
  }
}

TEST(ChildProcess, MissingProgramFailsAtStartWithNotFound) {
  TempDir tmp;
  os::ChildSpec spec;
  spec.args = {(tmp.path() / "absent.exe").native()};
  spec.cwd = tmp.path();
  auto child = os::Child::spawn(spec);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().klass, os::IoClass::NotFound);
  EXPECT_EQ(child.error().code, 2);
}

TEST(ChildProcess, MissingWorkingFolderFailsAtStart) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  os::ChildSpec spec;
  spec.args = argv_of(fake, {});
  spec.cwd = tmp.path() / "no such folder";
  auto child = os::Child::spawn(spec);
  ASSERT_FALSE(child.has_value());
  EXPECT_TRUE(child.error().has_code());
}

TEST(ChildProcess, PipesCarryBothStreamsApart) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  fake.scenario("out to out\\r\\n\nerr to err\nout \\xff\\x00end\n");
  os::ChildSpec spec;
  spec.args = argv_of(fake, {});
  spec.cwd = tmp.path();
  spec.stdout_mode = os::ChildOutput::Pipe;
  spec.stderr_mode = os::ChildOutput::Pipe;
  auto child = os::Child::spawn(spec);
  ASSERT_TRUE(child.has_value());
  os::PipeReader out = child->take_stdout();
  os::PipeReader err = child->take_stderr();
  EXPECT_EQ(drain(out), std::string("to out\r\n\xff\0end", 13));
  EXPECT_EQ(drain(err), "to err");
  EXPECT_EQ(child->wait(), 0u);
}

TEST(ChildProcess, TryWaitSeesTheEndWithoutReaping) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  fake.scenario("sleep 200\nexit 7\n");
  os::ChildSpec spec;
  spec.args = argv_of(fake, {});
  spec.cwd = tmp.path();
  auto child = os::Child::spawn(spec);
  ASSERT_TRUE(child.has_value());
  std::optional<std::uint32_t> code;
  while (!code) {
    auto r = child->try_wait();
    ASSERT_TRUE(r.has_value());
    code = *r;
  }
  EXPECT_EQ(*code, 7u);
  EXPECT_EQ(child->try_wait().value(), 7u);
  EXPECT_EQ(child->wait(), 7u);
}

TEST(ChildProcess, KillEndsTheChildAndWhatItStarted) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  fake.scenario("grandchild 600000\nsleep 600000\n");
  os::ChildSpec spec;
  spec.args = argv_of(fake, {});
  spec.cwd = tmp.path();
  auto child = os::Child::spawn(spec);
  ASSERT_TRUE(child.has_value());
  const auto grandchild = fake.grandchild_pid();
  ASSERT_TRUE(grandchild.has_value());
  const auto pid = child->pid();
  EXPECT_TRUE(os::process_running(pid));
  child->kill();
  child->wait();
  EXPECT_TRUE(kelvo_test::process_gone(*grandchild));
}

TEST(ChildProcess, DiscardingAStartedChildKillsIt) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  fake.scenario("sleep 600000\n");
  std::uint32_t pid = 0;
  {
    os::ChildSpec spec;
    spec.args = argv_of(fake, {});
    spec.cwd = tmp.path();
    auto child = os::Child::spawn(spec);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  EXPECT_TRUE(kelvo_test::process_gone(pid));
}

TEST(ProgramFile, WhatRunsIsTheFileThatWasOpened) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  auto program = os::ProgramFile::open(fake.path());
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(program->path().is_absolute());
  const auto swapped = tmp.path() / "swapped";
  kelvo_test::write_file(swapped, "not a program");
  std::error_code ec;
  std::filesystem::rename(swapped, fake.path(), ec);
#ifdef _WIN32
  // The open program may not be replaced, renamed or written.
  EXPECT_TRUE(ec);
  {
    std::ofstream writer(fake.path(), std::ios::binary | std::ios::app);
    EXPECT_FALSE(writer.is_open());
  }
#else
  ASSERT_FALSE(ec);
#endif
  os::ChildSpec spec;
  spec.args = argv_of(fake, {"ran"});
  spec.program = &*program;
  spec.cwd = tmp.path();
  fake.scenario("exit 5\n");
  auto child = os::Child::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(child->wait(), 5u);
}

TEST(ProgramFile, ReadingItGivesTheProgramsBytes) {
  TempDir tmp;
  kelvo_test::write_file(tmp / "p", "0123456789");
  auto program = os::ProgramFile::open(tmp / "p");
  ASSERT_TRUE(program.has_value());
  char buf[4];
  std::string all;
  for (;;) {
    auto n = program->read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    all.append(buf, *n);
  }
  EXPECT_EQ(all, "0123456789");
  EXPECT_FALSE(os::ProgramFile::open(tmp / "absent").has_value());
}

// Only a regular file can run: a FIFO without a writer or a link to an endless device at the
// program's name is refused at its opening, never waited on or read (a hash of it would never
// end). A guard that is missing makes the FIFO's open wait for ever.
TEST(ProgramFile, AFifoOrADeviceIsRefusedAtOnce) {
  TempDir tmp;
  const std::vector<std::pair<std::filesystem::path, std::string>> planted = {
      {tmp / "fifo", kelvo_test::make_fifo(tmp / "fifo")},
#ifdef _WIN32
      {tmp / "zero", "Windows has no /dev/zero"},
#else
      {tmp / "zero", kelvo_test::make_symlink("/dev/zero", tmp / "zero")},
#endif
  };
  std::string skipped;
  for (const auto& [path, why_not] : planted) {
    if (!why_not.empty()) {
      skipped = why_not;
      continue;
    }
    SCOPED_TRACE(os::path_to_utf8(path));
    auto program = os::ProgramFile::open(path);
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error().text, os::not_regular_file(path).text);
  }
  if (!skipped.empty()) GTEST_SKIP() << "this system cannot make the case: " << skipped;
}

TEST(Pipes, WriterAndReaderMeet) {
  auto pipe = os::PipePair::create();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_TRUE(pipe->writer.write_all("abc", 3).has_value());
  pipe->writer.close();
  EXPECT_EQ(drain(pipe->reader), "abc");
}

TEST(ProcessRunning, UnknownAndEndedProcessesAreNotRunning) {
  EXPECT_TRUE(os::process_running(kelvo_base::os::current_pid()));
  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  os::ChildSpec spec;
  spec.args = argv_of(fake, {});
  spec.cwd = tmp.path();
  auto child = os::Child::spawn(spec);
  ASSERT_TRUE(child.has_value());
  const auto pid = child->pid();
  child->wait();
  EXPECT_TRUE(kelvo_test::process_gone(pid));
}

#ifndef _WIN32
namespace kelvo_base::os {
void PrintTo(const ProcessStat& s, std::ostream* out) {
  *out << "state " << s.state << ", parent " << s.parent << ", group " << s.group << ", times " << s.user_ticks << " "
       << s.system_ticks << " " << s.waited_user_ticks << " " << s.waited_system_ticks << ", start " << s.start_ticks;
}
}  // namespace kelvo_base::os

namespace process_stat_test {

// The fields of a stat line as the kernel writes it (52 of them), the name in parentheses
// second; every field the layer reads holds a value of its own, so that one read from another
// place shows.
std::vector<std::string> stat_fields(const std::string& name) {
  std::vector<std::string> f = {"4242", "(" + name + ")", "S", "17", "4240", "4240", "34817", "4240", "4194560", "1000",
                                "0", "2000", "0", "11", "22", "33", "44", "20", "0", "1", "0", "987654"};
  for (int i = 23; i <= 52; ++i) f.push_back(std::to_string(100 + i));
  return f;
}

std::string stat_line(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& f : fields) line += (line.empty() ? "" : " ") + f;
  return line + "\n";
}

const os::ProcessStat kStatFields{'S', 17, 4240, 11, 22, 33, 44, 987654};

TEST(ProcessStatLine, TheFieldsAreReadAfterTheNamesLastParenthesis) {
  // Names a process may give itself: with parentheses, spaces and what looks like fields, which
  // read after the first ")" would give another state, parent and group.
  for (const std::string name : {"kelvo", "", "a) (b", "x) Z 7 7 (y", "))", "(", "a\nb) R 1 1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(os::parse_process_stat(stat_line(stat_fields(name))), kStatFields);
  }
}

TEST(ProcessStatLine, ALineCutShortOrAFieldThatIsNoNumberGivesNothing) {
  // Cut at every length: nothing until the line goes on past the start time (the 22nd field).
  const std::string line = stat_line(stat_fields("a) (b c"));
  const std::size_t after_start = line.find(" 987654 ") + 8;
  for (std::size_t length = 0; length <= line.size(); ++length) {
    SCOPED_TRACE(length);
    const auto parsed = os::parse_process_stat(std::string_view(line).substr(0, length));
    if (length < after_start) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      EXPECT_EQ(parsed, kStatFields);
    }
  }
  // Each field read, holding something else than a number of its size.
  struct Case {
    int field;  // as the kernel numbers them, from 1
    const char* value;
  } cases[] = {{3, "SS"},  {4, "x"},         {4, "-1"},         {4, "4294967296"}, {5, "1x"},
               {14, "+1"}, {15, "0x10"},     {16, "1.5"},       {17, "18446744073709551616"},
               {22, "-"},  {22, "98765a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.field) + ": " + c.value);
    auto fields = stat_fields("a) (b c");
    fields[static_cast<std::size_t>(c.field - 1)] = c.value;
    EXPECT_FALSE(os::parse_process_stat(stat_line(fields)).has_value());
  }
  EXPECT_FALSE(os::parse_process_stat("4242 no name at all S 17 4240").has_value());
}

// The kernel's own lines: this process's, while its name holds parentheses and what looks like
// fields, and a child's, running and then ended but not yet waited for.
TEST(ProcessStatLine, TheKernelsLinesOfThisProcessAndOfAChildAreRead) {
  if (::gettid() != ::getpid()) GTEST_SKIP() << "the cases do not run on the main thread, whose name the line shows";
  std::string own_name;
  std::getline(std::ifstream("/proc/self/comm"), own_name);
  os::set_current_thread_name("x) Z 7 7 (y");
  const auto self = os::process_stat(os::current_pid());
  os::set_current_thread_name(own_name);
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->state, 'R');
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(self->group, static_cast<std::uint32_t>(::getpgrp()));
  EXPECT_EQ(os::process_stat(os::current_pid())->start_ticks, self->start_ticks);

  TempDir tmp;
  FakeProgram fake(tmp.path(), "tool");
  fake.scenario("sleep 600000\n");
  os::ChildSpec spec;
  spec.args = argv_of(fake, {});
  spec.cwd = tmp.path();
  auto child = os::Child::spawn(spec);
  ASSERT_TRUE(child.has_value());
  const auto running = os::process_stat(child->pid());
  ASSERT_TRUE(running.has_value());
  EXPECT_NE(running->state, 'Z');
  EXPECT_EQ(running->parent, os::current_pid());
  EXPECT_EQ(running->group, child->pid());  // a process group of its own
  EXPECT_GE(running->start_ticks, self->start_ticks);
  child->kill();
  ASSERT_TRUE(kelvo_test::process_gone(child->pid()));
  const auto ended = os::process_stat(child->pid());
  ASSERT_TRUE(ended.has_value()) << "reaped before its wait";
  EXPECT_EQ(ended->state, 'Z');
  EXPECT_EQ(ended->start_ticks, running->start_ticks);
  EXPECT_FALSE(os::process_running(child->pid()));
  child->wait();
}

}  // namespace process_stat_test
#endif

// Under Wine a run that stopped because Wine could not start a process ("[WinError 1359]") is
// run again; a run that failed otherwise, and every run outside Wine, is answered as it ended.
// The fake stands for such a program: it fails in the given way at its first start only.
TEST(RunProgram, ARunStoppedByWinesStartFailureIsRunAgainUnderWineOnly) {
  struct Row {
    const char* failure;
    bool again;
  };
  for (const Row& row : {Row{"[WinError 1359]", kelvo_test::running_under_wine()}, Row{"[WinError 5]", false}}) {
    SCOPED_TRACE(row.failure);
    TempDir dir;
    const FakeProgram fake(dir.path(), "stand_in");
    fake.scenario(std::string("once out Cannot query: ") + row.failure + " Internal error\\n\nonce exit 1\nout ran again\\n\n");
    const auto run = kelvo_test::run_program(fake.path(), {});
    if (row.again) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out, "ran again\n");
    } else {
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(run.out, std::string("Cannot query: ") + row.failure + " Internal error\n");
    }
  }
}

// A time limit bounds how long a program may stand still, not how long it runs: a program that
// keeps using the processor or writing, or waits on a child of its own (in a process group of
// its own, as the tool's children are) that keeps working, is waited for past the limit
// whatever the machine's load; one blocked for good, or waiting on a child that is, is killed
// with all it started and reported as timed out. The working fakes do a fixed amount of work
// that outlasts the limit on any machine: more processor time than the limit, or writes much
// closer together than it.
TEST(RunProgram, ATimeLimitEndsOnlyAProgramThatStoodStillForAllOfIt) {
  constexpr std::chrono::milliseconds kLimit{1000};
  struct Row {
    std::string what;
    std::string scenario;  // "@" stands for a FIFO nobody reads
    bool killed;
    bool by_processor_time = false;  // only its processor time shows its work
  };
  const std::vector<Row> rows = {
      {"uses the processor", "spin 2000\nout done\n", false, true},
      {"writes now and then", "trickle 20 100\nout done\n", false},
      {"waits on its working child", "child spin 2000\nout done\n", false, true},
      {"sleeps", "sleep 600000\nout done\n", true},
      {"opens a FIFO nobody reads", "write-path @ x\nout done\n", true},
      {"waits on its sleeping child", "child sleep 600000\nout done\n", true},
  };
  std::string skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.by_processor_time && kelvo_test::running_under_wine()) {
      skipped = "Wine tells neither a job's nor another process's processor time";
      continue;
    }
    TempDir dir;
    const FakeProgram fake(dir.path(), "stand_in");
    std::string scenario = row.scenario;
    if (const auto at = scenario.find('@'); at != std::string::npos) {
      const std::string why_not = kelvo_test::make_fifo(dir / "fifo");
      if (!why_not.empty()) continue;  // Windows has no FIFO; the sleeping rows stand for a block there
      scenario.replace(at, 1, os::path_to_utf8(dir / "fifo"));
    }
    fake.scenario(scenario);
    const auto run = kelvo_test::run_program(fake.path(), {}, "", kLimit);
    EXPECT_EQ(run.timed_out, row.killed) << run.out << run.err;
    if (!row.killed) {
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(run.out.ends_with("done")) << run.out;
    }
    if (row.scenario.starts_with("child")) {
      const auto child = fake.grandchild_pid();
      ASSERT_TRUE(child.has_value());
      EXPECT_TRUE(kelvo_test::process_gone(*child));
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "the rows of work shown by processor time alone: " << skipped;
}

#ifndef _WIN32
namespace {

// A file a test has open without close-on-exec at the moment it starts a program, as any other
// thread of a test program may have (a package file it reads).
class OpenWithoutCloseOnExec {
 public:
  explicit OpenWithoutCloseOnExec(const std::filesystem::path& path) {
    { std::ofstream(path) << "held"; }
    fd_ = ::open(path.c_str(), O_RDONLY);
  }
  ~OpenWithoutCloseOnExec() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

// Each way the tests start a program hands it standard input and output alone: a program that
// kept a file another thread of the test had open would hold it for its whole run, and the
// tool's check for a running game would take that program for the game.
TEST(TestPrograms, AProgramATestStartsHoldsNoFileTheTestHadOpen) {
  TempDir dir;
  const OpenWithoutCloseOnExec held(dir / "package-file");
  ASSERT_GE(held.fd(), 3);
  const std::string probe = "/proc/self/fd/" + std::to_string(held.fd());

  const auto run = kelvo_test::run_program("/bin/readlink", {probe}, "", std::chrono::minutes(2));
  EXPECT_EQ(run.out, "") << "run_program";
  EXPECT_NE(run.status, 0) << "run_program";

  auto child = kelvo_test::ChildProcess::start("/bin/readlink", {probe});
  EXPECT_EQ(child.read_line(), "") << "ChildProcess";
  EXPECT_NE(child.wait(), 0) << "ChildProcess";

  const auto log = dir / "daemon.log";
  const pid_t daemon = kelvo_test::spawn_program({"/bin/readlink", probe}, false, log);
  ASSERT_GT(daemon, 0);
  int status = 0;
  while (::waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("package-file"), std::string::npos) << "spawn_program: " << logged;
  EXPECT_NE(WEXITSTATUS(status), 0) << "spawn_program";
}
#endif
