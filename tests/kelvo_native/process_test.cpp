// Captured runs of native programs (the fake outside program): every way a run ends, and
// nothing left running afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_native/process.hpp"
#include "kelvo_native/pyerr.hpp"
#include "support/child_process.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace os = kelvo_base::os;
namespace proc = kelvo_native::process;
using kelvo_base::ErrorKind;
using kelvo_test::FakeProgram;
using kelvo_test::TempDir;

namespace {

proc::Args args_of(const FakeProgram& fake, std::vector<std::string> rest = {}) {
  proc::Args a{fake.path().native()};
  for (auto& r : rest) a.push_back(os::os_string_from_utf8(r));
  return a;
}

// The time-out is in seconds. The default of 60 is for tests where it should not strike; the
// time-out tests pass their own.
proc::RunOptions options_in(const std::filesystem::path& cwd, double timeout = 60) {
  proc::RunOptions o;
  o.cwd = cwd;
  o.timeout = timeout;
  return o;
}

bool windows() { return os::host_family() == os::HostFamily::Windows; }

}  // namespace

TEST(RunNative, EveryWayARunEnds) {
  // A case with an error is checked against error and kind, one without against out, err and code.
  // The defaults let each row name just the fields that matter to it.
  struct Case {
    std::string name = "";
    std::string scenario = "";
    double timeout = 60;
    bool cancel = false;           // a set token is passed
    bool missing_program = false;  // the program file does not exist
    // Expected: an error message part with its kind, or the captured output and exit code.
    std::optional<std::string> error = std::nullopt;
    ErrorKind kind = ErrorKind::PreparationFailed;
    std::string out = "", err = "";
    std::int64_t code = 0;
    bool grandchild = false;
    // The deadline must come after the child has started its grandchild, or the case proves
    // nothing about a grandchild holding the pipes. A child that a loaded machine starts too
    // slowly for that is run again with a deadline four times as long, and the expected text
    // follows the deadline.
    bool deadline_after_start = false;
  };
  const std::string not_found =
      kelvo_native::pyerr::os_error(windows() ? os::OsError::windows(2) : os::OsError::from_errno(2));
  // 73400320 is 70 * 1024 * 1024, more than the capture budget, and the sleep after the flood
  // keeps the child alive, so that the budget and not an exit ends the run. The string with a zero
  // byte is given its length of 3, because a plain literal would be cut off at the zero. In the
  // last row the child exits while its grandchild keeps the pipes for 300 ms, and the run must
  // still return the child's own output and code 4.
  const std::vector<Case> cases = {
      {.name = "both streams", .scenario = "out hello\\r\\n\nerr warn\nexit 3\n", .out = "hello\r\n", .err = "warn",
       .code = 3},
      {.name = "stderr only", .scenario = "err only here\\n\n", .err = "only here\n"},
      {.name = "bytes kept as they are", .scenario = "out \\xff\\x00\\r\n", .out = std::string("\xff\0\r", 3)},
      {.name = "missing program", .missing_program = true, .error = not_found, .kind = ErrorKind::InvalidInput},
      {.name = "time-out 0 while running", .scenario = "sleep 600000\n", .timeout = 0,
       .error = "timed out after 0 seconds"},
      {.name = "time-out with a fraction", .scenario = "sleep 600000\n", .timeout = 0.25,
       .error = "timed out after 0.25 seconds"},
      {.name = "cancelled", .scenario = "sleep 600000\n", .cancel = true, .error = "The operation was cancelled",
       .kind = ErrorKind::Cancelled},
      {.name = "output over budget", .scenario = "flood out 73400320\nsleep 600000\n", .timeout = 600,
       .error = "Native helper output exceeded its diagnostic budget"},
      {.name = "stderr over budget", .scenario = "flood err 73400320\nsleep 600000\n", .timeout = 600,
       .error = "Native helper output exceeded its diagnostic budget"},
      {.name = "grandchild holds the pipes past the deadline", .scenario = "grandchild 600000\nexit 0\n",
       .timeout = 1, .error = "timed out after 1 seconds", .grandchild = true, .deadline_after_start = true},
      {.name = "grandchild that lets go in time", .scenario = "grandchild 300\nout done\nexit 4\n", .timeout = 600,
       .out = "done", .code = 4, .grandchild = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakeProgram fake(tmp.path(), "helper");
    fake.scenario(c.scenario);
    proc::Args args = args_of(fake, {"--mode"});
    if (c.missing_program) args.front() = (tmp / "absent-program").native();
    kelvo_base::CancelToken token;
    if (c.cancel) token.cancel();
    double timeout = c.timeout;
    std::optional<std::string> error = c.error;
    auto result = proc::run_native(args, options_in(tmp.path(), timeout), c.cancel ? &token : nullptr);
    // Runs again while no grandchild has been recorded: from 1 second the deadline goes to 4, 16,
    // 64, 256 and 1024, where the loop gives up. The ASSERT on the grandchild's pid below then
    // reports a child that still did not start one.
    while (c.deadline_after_start && !fake.grandchild_pid(std::chrono::milliseconds(0)) && timeout < 1024) {
      timeout *= 4;
      // The cast drops the decimals: std::to_string on the double 4.0 would give 4.000000, while
      // the message says 4.
      error = "timed out after " + std::to_string(static_cast<int>(timeout)) + " seconds";
      // Without this, a pid recorded by the earlier run could be taken for the new run's.
      fake.forget();
      result = proc::run_native(args, options_in(tmp.path(), timeout), nullptr);
    }
    if (error) {
      ASSERT_FALSE(result.has_value());
      // Looks for a part, because the time-out text also quotes the command, whose path changes
      // with the temporary directory.
      EXPECT_NE(result.error().message.find(*error), std::string::npos) << result.error().message;
      EXPECT_EQ(result.error().kind, c.kind);
      // A system error code and a reason belong to the failed start; time-out, cancellation and
      // budget are expected to carry neither.
      if (!c.missing_program) {
        EXPECT_FALSE(result.error().os_code.has_value());
        EXPECT_FALSE(result.error().reason.has_value());
      }
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->stdout_bytes, c.out);
      EXPECT_EQ(result->stderr_bytes, c.err);
      EXPECT_EQ(result->returncode, c.code);
    }
    // Nothing of the run is left behind (a child killed at once may not have recorded itself).
    if (const auto rec = fake.record()) {
      EXPECT_TRUE(kelvo_test::process_gone(rec->pid));
    }
    // Here the pid is required, unlike the child's record above: without it the case would pass
    // although no grandchild had ever existed.
    if (c.grandchild) {
      const auto g = fake.grandchild_pid();
      ASSERT_TRUE(g.has_value());
      EXPECT_TRUE(kelvo_test::process_gone(*g));
    }
  }
}

TEST(RunNative, AFinishedRunIsNotUndoneByALateToken) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "helper");
  fake.scenario("out done\n");
  kelvo_base::CancelToken token;
  const auto r = proc::run_native(args_of(fake), options_in(tmp.path()), &token);
  token.cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "done");
}

// Compares the whole message, where the table above looks for a part. The argument with an
// apostrophe makes the quoting matter.
TEST(RunNative, TimeOutTextQuotesTheCommandAsGiven) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "helper");
  fake.scenario("sleep 600000\n");
  const proc::Args args = args_of(fake, {"--product-info", "it's"});
  const auto r = proc::run_native(args, options_in(tmp.path(), 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kelvo_native::pyerr::timeout_expired(args, 0));
  // A negative time-out counts as 0 but is quoted as given.
  const auto negative = proc::run_native(args, options_in(tmp.path(), -5));
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message, kelvo_native::pyerr::timeout_expired(args, -5));
}

// The time-out bounds a stretch without progress, not the run: a child that keeps writing, or
// keeps computing without a word, is waited for three time-outs and more, and one that stops
// doing either is given up on with the time-out's text, however much it did before. The
// children's work is made of sleeps and spins, so each run outlasts its time-outs whatever the
// machine's load; should a loaded machine hold a working child still for a whole time-out, the
// case runs again with one four times as long. A child whose progress goes unseen fails every run.
TEST(RunNative, OnlyATimeOutWithoutProgressEndsARun) {
  struct Case {
    std::string name;
    std::function<std::string(long bound_ms)> scenario;
    std::optional<std::string> out;  // none: given up on
  };
  // Each step writes one byte and then sleeps for a tenth of the time-out. With 400 ms and 30
  // steps that is 30 sleeps of 40 ms, 1200 ms in all, so the run lasts three time-outs though no
  // planned pause comes near one.
  const auto ticks = [](long bound_ms, int count) {
    std::string steps;
    for (int i = 0; i < count; ++i) steps += "out .\nsleep " + std::to_string(bound_ms / 10) + "\n";
    return steps;
  };
  const std::vector<Case> cases = {
      {"writes all along", [&](long ms) { return ticks(ms, 30) + "exit 0\n"; }, std::string(30, '.')},
      {"writes, then stops", [&](long ms) { return ticks(ms, 30) + "sleep 600000\n"; }, std::nullopt},
      {"computes without a word", [](long ms) { return "spin " + std::to_string(3 * ms) + "\nout done\n"; },
       std::string("done")},  // last: skipped under Wine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP returns from the whole test body, so a case placed after this one would be
    // skipped with it.
    if (c.name == "computes without a word" && kelvo_test::running_under_wine())
      GTEST_SKIP() << "Wine answers for another process with the caller's own processor time";
    TempDir tmp;
    FakeProgram fake(tmp.path(), "helper");
    const proc::Args args = args_of(fake);
    bool done = false;
    // Tries time-outs of 400, 1600, 6400 and 25600 ms; the next, 102400, is past the limit. The
    // loop stops at the first run that settles the case.
    for (long bound_ms = 400; bound_ms <= 26000 && !done; bound_ms *= 4) {
      fake.forget();
      fake.scenario(c.scenario(bound_ms));
      const double timeout = static_cast<double>(bound_ms) / 1000;
      const auto result = proc::run_native(args, options_in(tmp.path(), timeout));
      if (const auto rec = fake.record()) {
        EXPECT_TRUE(kelvo_test::process_gone(rec->pid));
      }
      // A case that ends in a time-out is settled by its first run: load can delay the child but
      // cannot make it finish.
      if (!c.out) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, kelvo_native::pyerr::timeout_expired(args, timeout));
        EXPECT_EQ(result.error().kind, ErrorKind::PreparationFailed);
        done = true;
      } else if (result) {
        EXPECT_EQ(result->stdout_bytes, *c.out);
        EXPECT_EQ(result->returncode, 0);
        done = true;
      } else {
        // A working child may be tried again, but only after a time-out; another error fails the
        // test here.
        EXPECT_EQ(result.error().message, kelvo_native::pyerr::timeout_expired(args, timeout));
      }
    }
    EXPECT_TRUE(done) << "a working child was given up on at every time-out";
  }
}

// The expected code is a 64-bit number so that Windows codes keep their unsigned value: 4294967295
// must not come back as -1. A POSIX exit status has 8 bits, so 255 is the largest code tried on
// every system.
TEST(RunNative, ExitCodesInEveryForm) {
  struct Case {
    std::string step;
    std::int64_t code;
  };
  std::vector<Case> cases = {{"exit 0", 0}, {"exit 1", 1}, {"exit 255", 255}};
  if (windows()) {
    cases.push_back({"exit 3221225477", 3221225477LL});
    cases.push_back({"exit 3221225781", 3221225781LL});
    cases.push_back({"exit 4294967295", 4294967295LL});
    cases.push_back({"die", 3221225477LL});
  } else {
    // Death by a signal is reported as 128 plus its number, as shells do: 128 + 9 for SIGKILL.
    cases.push_back({"die", 137});
  }
  TempDir tmp;
  FakeProgram fake(tmp.path(), "helper");
  for (const auto& c : cases) {
    fake.scenario(c.step + "\n");
    const auto r = proc::run_native(args_of(fake), options_in(tmp.path()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->returncode, c.code) << c.step;
  }
}

TEST(RunNative, MissingProgramFailsAtStart) {
  TempDir tmp;
  const auto r = proc::run_native({(tmp / "absent-program").native()}, options_in(tmp.path()));
  ASSERT_FALSE(r.has_value());
  const os::OsError not_found = windows() ? os::OsError::windows(2) : os::OsError::from_errno(2);
  EXPECT_EQ(r.error().message, kelvo_native::pyerr::os_error(not_found));
  if (windows()) {
    EXPECT_EQ(r.error().message.rfind("[WinError 2] ", 0), 0u);
  } else {
    EXPECT_EQ(r.error().message, "[Errno 2] No such file or directory");
  }
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().reason, kelvo_base::ErrorReason::NotFound);
  EXPECT_EQ(r.error().os_code, 2);
}

TEST(RunNative, WhatRunsIsWhatWasVerified) {
  TempDir tmp;
  FakeProgram fake(tmp.path(), "helper");
  fake.scenario("exit 6\n");
  const auto identity = kelvo_base::hashing::sha256_file(fake.path(), kelvo_base::CancelToken());
  ASSERT_TRUE(identity.has_value());
  const std::string digest = kelvo_base::hashing::hex(identity->digest);

  auto o = options_in(tmp.path());
  o.measure_program = true;
  auto measured = proc::run_native(args_of(fake), o);
  ASSERT_TRUE(measured.has_value());
  EXPECT_EQ(measured->program_sha256, digest);
  EXPECT_EQ(measured->returncode, 6);

  o.expected_sha256 = digest;
  EXPECT_TRUE(proc::run_native(args_of(fake), o).has_value());

  // The runs above left their record, and the last check would find it and take the refused
  // program for a started one.
  fake.forget();
  o.expected_sha256 = std::string(64, '0');
  const auto refused = proc::run_native(args_of(fake), o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::ArtifactIntegrity);
  EXPECT_EQ(refused.error().message.rfind("Precompiled artifact failed integrity validation: ", 0), 0u);
  EXPECT_FALSE(fake.record().has_value());  // it never started
}

TEST(Capture, DrainsThePipePastTheBudget) {
  auto pipe = os::PipePair::create();
  ASSERT_TRUE(pipe.has_value());
  // The writer sends whole chunks of 1 MiB, so the exact count checked below needs a total that is
  // a whole number of MiB; adding 6 MiB keeps that true as long as the budget itself is one.
  const std::size_t total = proc::kCaptureLimit + 6 * 1024 * 1024;
  std::atomic<bool> writer_done{false};
  // The pipe holds far less than total, so writing and capturing have to go on at the same time.
  // Between here and the join no ASSERT may be used: returning early would destroy a thread that
  // is still joinable, and that ends the program.
  std::thread writer([&] {
    const std::string chunk(1 << 20, 'x');
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!pipe->writer.write_all(chunk.data(), chunk.size())) break;
    }
    // The end of the stream is what lets capture return.
    pipe->writer.close();
    writer_done = true;
  });
  std::atomic<bool> over{false};
  std::atomic<std::uint64_t> read{0};
  const std::string captured = proc::capture(pipe->reader, over, &read);
  // writer_done is set after the close that releases capture, so it can be relied on only after
  // the join.
  writer.join();
  EXPECT_TRUE(writer_done);  // the writer never blocked on a full pipe
  EXPECT_TRUE(over);
  // Every byte read counts as the writer's progress, those past the budget too.
  EXPECT_EQ(read.load(), total);
  EXPECT_LE(captured.size(), proc::kCaptureLimit);
  // The kept part may fall short of the budget, but by less than one read plus 1 MiB, so a capture
  // that throws away too much fails.
  EXPECT_GT(captured.size(), proc::kCaptureLimit - proc::kCaptureReadSize - (1 << 20));
}

TEST(Command, DescribesTheChild) {
  proc::RunOptions o;
  o.cwd = "work";
  o.creation_flags = 0x08004000;
  o.env = os::EnvironmentPairs{{os::os_string_from_utf8("A"), os::os_string_from_utf8("1")},
                               {os::os_string_from_utf8("A"), os::os_string_from_utf8("2")}};
  const auto spec = proc::command({os::os_string_from_utf8("prog"), os::os_string_from_utf8("x")}, o);
  EXPECT_EQ(spec.args.size(), 2u);
  EXPECT_EQ(spec.cwd, std::filesystem::path("work"));
  EXPECT_EQ(spec.creation_flags, 0x08004000u);
  ASSERT_TRUE(spec.env.has_value());
  // Of two entries with one name the later wins: A=1 and then A=2 leave the single pair A=2.
  EXPECT_EQ(*spec.env, (os::EnvironmentPairs{{os::os_string_from_utf8("A"), os::os_string_from_utf8("2")}}));
}

TEST(DescribeExitStatus, LoaderFailuresGetAdvice) {
  const std::string advice =
      ". This failed before ROM processing. Use a freshly extracted complete release, without mixing DLLs from "
      "other builds. If it persists, report your Windows version and this code";
  struct Case {
    std::int64_t code;
    std::string text;
  };
  // The four codes with a text get the hexadecimal form, a reason and the advice. Others stay
  // plain decimal, among them 3221225477, which is 0xC0000005 and lies in the same range.
  const std::vector<Case> cases = {
      {0, "0"},
      {1, "1"},
      {3221225477LL, "3221225477"},
      {3221225501LL, "0xC000001D: the CPU encountered an unsupported instruction" + advice},
      {3221225595LL, "0xC000007B: a dependency has the wrong executable format or architecture" + advice},
      {3221225781LL, "0xC0000135: a required DLL is missing" + advice},
      {3221225785LL, "0xC0000139: a required DLL export is missing (incompatible dependency)" + advice},
      {-1, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(proc::describe_exit_status(c.code), c.text);
}

// The argument must not change the result: the helper gets the tool's own environment pairs as
// they are.
TEST(NativeHelperEnvironment, IsTheToolsWholeEnvironment) {
  EXPECT_EQ(proc::native_helper_environment("any"), os::environment_pairs());
}
