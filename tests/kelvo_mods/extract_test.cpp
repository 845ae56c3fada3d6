#include "kelvo_mods/extract.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/util.hpp"
#include "mods_test_support.hpp"
#include "support/child_process.hpp"
#include "support/fake_program.hpp"
#include "support/plain_failure.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_mods::extract::SystemBsdtar;
using kelvo_mods_test::put_file;
using kelvo_mods_test::TarEntry;
using kelvo_test::fails_plainly;
using kelvo_test::FakeProgram;
using kelvo_test::read_file;
using kelvo_test::TempDir;

const std::string kAdvice = ". Extract it with any tool and choose \"Select extracted folder...\".";
const std::string kCannot = "Cannot extract the Test Mod archive: ";

// The tools every extraction case runs with: the fake always, the real bsdtar where it exists.
enum class Tool { Fake, RealBsdtar };

class Extraction : public ::testing::TestWithParam<Tool> {
 protected:
  void SetUp() override {
    if (GetParam() == Tool::Fake) {
      fake.emplace(dir / "tools", "bsdtar");
      fake->scenario("untar\n");
      tool.tar = fake->path();
      return;
    }
    if (os::host_family() == os::HostFamily::Windows) {
      GTEST_SKIP() << "the system tar.exe does not exist under Wine; the fake tool stands in for it";
    }
    tool.tar = kelvo_mods::extract::find_bsdtar();
    if (!tool.tar) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed on this machine";
  }

  kelvo_base::Status run(const std::vector<std::string>& members) {
    return tool.extract(dir / "mod.tar", dest, members, "Test Mod", cancel);
  }

  TempDir dir;
  fs::path dest = dir / "stage" / "dest";
  std::optional<FakeProgram> fake;
  SystemBsdtar tool;
  kelvo_base::CancelToken cancel;
};

TEST_P(Extraction, WritesExactlyTheNamedMembersAndNothingOutside) {
  fs::create_directories(dest);
  const fs::path outside = dir / "stage" / "escape.bin";
  const fs::path absolute = dir / "absolute.bin";
  put_file(dir / "mod.tar", kelvo_mods_test::ustar({
                                {"actor/one.zar", "first member"},
                                {"two.zar", "second"},
                                {"../escape.bin", "from a dot-dot member"},
                                {os::path_to_utf8(absolute), "from an absolute member"},
                                {"extra.zar", "not asked for"},
                            }));
  auto done = run({"actor/one.zar", "two.zar"});
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(read_file(dest / "actor" / "one.zar"), "first member");
  EXPECT_EQ(read_file(dest / "two.zar"), "second");
  EXPECT_FALSE(fs::exists(dest / "extra.zar"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(absolute));
}

TEST_P(Extraction, RefusesMemberNamesThatLeaveTheDestinationBeforeRunningTheTool) {
  fs::create_directories(dest);
  put_file(dir / "mod.tar", kelvo_mods_test::ustar({{"../escape.bin", "x"}, {"/abs.bin", "y"}}));
  for (const std::string member : {"../escape.bin", "/abs.bin", "a/../../b", "-P", "a//b", "", "C:x", "a\\b", "*"}) {
    SCOPED_TRACE(member);
    auto done = run({"ok.zar", member});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(done.error().message.rfind(kCannot, 0), 0u) << done.error().message;
  }
  EXPECT_FALSE(fs::exists(dir / "stage" / "escape.bin"));
  if (fake) {
    EXPECT_FALSE(fake->record().has_value()) << "the tool ran";
  }
}

TEST_P(Extraction, ALinkMemberNeverPassesAsTheFile) {
  fs::create_directories(dest);
  const std::string content = "the real content";
  put_file(dir / "target.bin", content);
  put_file(dir / "mod.tar", kelvo_mods_test::ustar({{"link.zar", "", '2', os::path_to_utf8(dir / "target.bin")}}));
  (void)run({"link.zar"});
  // Whether the tool made the link or refused it, what is there is no file of that content.
  auto matches = kelvo_mods::util::file_matches(dest / "link.zar", content.size(),
                                                kelvo_mods_test::sha256_of(content), cancel);
  ASSERT_TRUE(matches.has_value());
  EXPECT_FALSE(*matches);
  EXPECT_EQ(read_file(dir / "target.bin"), content);
}

TEST_P(Extraction, AMissingMemberFailsWithTheToolsLastLine) {
  fs::create_directories(dest);
  put_file(dir / "mod.tar", kelvo_mods_test::ustar({{"one.zar", "1"}}));
  auto done = run({"missing.zar"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(done.error().message.rfind(kCannot, 0), 0u) << done.error().message;
  EXPECT_TRUE(done.error().message.ends_with(kAdvice)) << done.error().message;
  if (fake) {
    EXPECT_EQ(done.error().message, kCannot + "tar: missing.zar: Not found in archive" + kAdvice);
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, Extraction, ::testing::Values(Tool::Fake, Tool::RealBsdtar),
                         [](const auto& info) { return info.param == Tool::Fake ? "Fake" : "RealBsdtar"; });

TEST(ExtractionTool, PassesTheArgumentListInOrder) {
  TempDir dir;
  FakeProgram fake(dir / "tools", "bsdtar");
  SystemBsdtar tool;
  tool.tar = fake.path();
  kelvo_base::CancelToken cancel;
  const fs::path archive = dir / "a b;$(x).rar";
  const fs::path dest = dir / "out folder";
  ASSERT_TRUE(tool.extract(archive, dest, {"BOSH RUSH/t.png", "b"}, "T", cancel).has_value());
  auto record = fake.record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args, (std::vector<std::string>{os::path_to_utf8(fake.path()), "-x", "-f", os::path_to_utf8(archive),
                                                    "-C", os::path_to_utf8(dest), "BOSH RUSH/t.png", "b"}));
}

TEST(ExtractionTool, FailuresAreWordedFromTheToolsOutput) {
  TempDir dir;
  FakeProgram fake(dir / "tools", "bsdtar");
  SystemBsdtar tool;
  tool.tar = fake.path();
  kelvo_base::CancelToken cancel;
  const struct {
    const char* scenario;
    std::string detail;
  } cases[] = {
      {"err first\\nsecond line  \\n\\n\nexit 2\n", "second line"},
      {"out only on standard output\\r\\nlast out\\n\nexit 1\n", "last out"},
      // Standard error wins even when standard output has more to say.
      {"out out text\nerr err text\nexit 1\n", "err text"},
      {"exit 1\n", "unknown error"},
      {"err   \\n\nout ignored\nexit 1\n", "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    fake.scenario(c.scenario);
    EXPECT_TRUE(fails_plainly(tool.extract(dir / "a.rar", dir / "out", {"m"}, "Test Mod", cancel),
                              ErrorKind::InvalidInput, kCannot + c.detail + kAdvice));
  }
}

TEST(ExtractionTool, AHangingToolIsKilledAtTheTimeLimit) {
  TempDir dir;
  FakeProgram fake(dir / "tools", "bsdtar");
  fake.scenario("sleep 600000\nexit 0\n");
  SystemBsdtar tool;
  tool.tar = fake.path();
  // The limit must fall after the fake has started and recorded itself, or the case proves
  // nothing about a running tool: a machine too loaded for that (or a slow Wine start) has the
  // case run again with a limit four times as long.
  tool.time_limit = std::chrono::seconds(5);
  kelvo_base::CancelToken cancel;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(fails_plainly(tool.extract(dir / "a.rar", dir / "out", {"m"}, "Test Mod", cancel),
                              ErrorKind::InvalidInput,
                              kCannot + "the extraction tool did not finish in time" + kAdvice));
    // Killed, not waited for: the tool would sleep ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(10));
    if (fake.record() || tool.time_limit >= std::chrono::minutes(5)) break;
    tool.time_limit *= 4;
  }
  auto record = fake.record();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(kelvo_test::process_gone(record->pid));
}

// The limit bounds a stretch without progress, not the extraction: a tool that keeps naming
// what it writes, or works on a large member without a word, is waited for three limits and
// more, and one that stops doing either is killed, however much it did before. The fake's work
// is made of sleeps and spins, so it outlasts its limits whatever the machine's load; should a
// loaded machine hold it still for a whole limit, the case runs again with a limit four times as
// long. A tool whose progress goes unseen fails every run.
TEST(ExtractionTool, OnlyALimitWithoutProgressEndsTheTool) {
  struct Case {
    std::string name;
    std::function<std::string(long limit_ms)> scenario;
    bool finishes;
  };
  const auto ticks = [](long limit_ms) {
    std::string steps;
    for (int i = 0; i < 30; ++i) steps += "err x member\\n\nsleep " + std::to_string(limit_ms / 10) + "\n";
    return steps;
  };
  const std::vector<Case> cases = {
      {"names each member", [&](long ms) { return ticks(ms) + "exit 0\n"; }, true},
      {"names members, then stops", [&](long ms) { return ticks(ms) + "sleep 600000\nexit 0\n"; }, false},
      // Last: skipped under Wine.
      {"works without a word", [](long ms) { return "spin " + std::to_string(3 * ms) + "\nexit 0\n"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "works without a word" && kelvo_test::running_under_wine())
      GTEST_SKIP() << "Wine answers for another process with the caller's own processor time";
    TempDir dir;
    FakeProgram fake(dir / "tools", "bsdtar");
    kelvo_base::CancelToken cancel;
    bool done = false;
    for (long limit_ms = 400; limit_ms <= 26000 && !done; limit_ms *= 4) {
      fake.forget();
      fake.scenario(c.scenario(limit_ms));
      auto run = kelvo_mods::extract::run_captured({fake.path().native()}, std::chrono::milliseconds(limit_ms), cancel);
      if (const auto rec = fake.record()) {
        EXPECT_TRUE(kelvo_test::process_gone(rec->pid));
      }
      if (run) {
        EXPECT_TRUE(c.finishes) << "a tool that stopped working was waited for to its end";
        EXPECT_TRUE(run->success);
        done = true;
      } else {
        EXPECT_EQ(run.error().text, "the extraction tool did not finish in time");
        EXPECT_EQ(run.error().klass, os::IoClass::TimedOut);
        done = !c.finishes;
      }
    }
    EXPECT_TRUE(done) << "a working tool was killed at every limit";
  }
}

TEST(ExtractionTool, CancellingKillsTheToolAndReportsTheCancellation) {
  TempDir dir;
  FakeProgram fake(dir / "tools", "bsdtar");
  fake.scenario("sleep 600000\nexit 0\n");
  SystemBsdtar tool;
  tool.tar = fake.path();
  kelvo_base::CancelToken cancel;
  // Cancelled once the tool has started (it records its start first thing).
  std::thread canceller([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fake.record() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto done = tool.extract(dir / "a.rar", dir / "out", {"m"}, "Test Mod", cancel);
  canceller.join();
  EXPECT_TRUE(fails_plainly(done, ErrorKind::Cancelled, "The operation was cancelled"));
  // Killed, not waited for: the tool would sleep ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  auto record = fake.record();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(kelvo_test::process_gone(record->pid));
}

TEST(ExtractionTool, AToolThatFloodsBothPipesStillFinishes) {
  TempDir dir;
  FakeProgram fake(dir / "tools", "bsdtar");
  // Far beyond any pipe buffer on both streams, and beyond the kept budget on one.
  fake.scenario("flood out 8388608\nflood err 70000000\nerr \\nlast words\\n\nexit 0\n");
  kelvo_base::CancelToken cancel;
  auto run = kelvo_mods::extract::run_captured({fake.path().native()}, std::chrono::seconds(120), cancel);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->stdout_text.size(), 8388608u);
  EXPECT_GE(run->stderr_text.size(), 60000000u);
}

TEST(ExtractionTool, TheToolReadsNothingFromTheCallersInput) {
  TempDir dir;
  FakeProgram fake(dir / "tools", "bsdtar");
  fake.scenario("read-stdin\n");
  // A pipe that stays open as this process's standard input would keep a reading tool
  // waiting until the time limit.
  kelvo_base::CancelToken cancel;
  auto run = kelvo_mods::extract::run_captured({fake.path().native()}, std::chrono::seconds(20), cancel);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  EXPECT_EQ(run->stdout_text, "stdin 0");
}

TEST(ExtractionTool, RunCapturedReportsAFailedStartAsItsOsError) {
  TempDir dir;
  kelvo_base::CancelToken cancel;
  auto run = kelvo_mods::extract::run_captured({(dir / "absent").native()}, std::chrono::seconds(5), cancel);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().klass, os::IoClass::NotFound);
}

TEST(ToolDiscovery, TheSystemTarLivesInTheSystemFolder) {
  const std::map<std::string, std::string> with_root = {{"SystemRoot", "D:\\Win"}};
  const std::map<std::string, std::string> without = {};
  auto lookup = [](const std::map<std::string, std::string>& table) {
    return [&table](std::string_view name) -> std::optional<std::string> {
      auto it = table.find(std::string(name));
      return it == table.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  const auto a = lookup(with_root);
  const auto b = lookup(without);
  EXPECT_EQ(os::path_to_utf8(kelvo_mods::extract::system_tar_path(a)), "D:\\Win\\System32\\tar.exe");
  EXPECT_EQ(os::path_to_utf8(kelvo_mods::extract::system_tar_path(b)), "C:\\Windows\\System32\\tar.exe");
}

TEST(ToolDiscovery, CandidatesAreTheSystemTarOrBsdtarInAbsolutePathFolders) {
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return std::string("/usr/bin:relative/bin::.:/opt/tools/");
    if (name == "SystemRoot") return std::string("E:\\System");
    return std::nullopt;
  };
  std::vector<std::string> got;
  for (const auto& p : kelvo_mods::extract::tool_candidates(env)) got.push_back(os::path_to_utf8(p));
  if (os::host_family() == os::HostFamily::Windows) {
    EXPECT_EQ(got, std::vector<std::string>{"E:\\System\\System32\\tar.exe"});
  } else {
    // A relative folder would make the tool depend on the working folder.
    EXPECT_EQ(got, (std::vector<std::string>{"/usr/bin/bsdtar", "/opt/tools/bsdtar"}));
  }
}

TEST(ToolDiscovery, OnlyAToolBuiltOnLibarchiveIsUsed) {
  TempDir dir;
  FakeProgram gnu(dir / "gnu", "tar");
  gnu.scenario("out tar (GNU tar) 1.34\\n\n");
  FakeProgram failing(dir / "failing", "tar");
  failing.scenario("out bsdtar 3.7.2 - libarchive 3.7.2\\n\nexit 1\n");
  FakeProgram good(dir / "good", "tar");
  good.scenario("out bsdtar 3.7.2 - libarchive 3.7.2 zlib/1.2.13\\n\n");
  fs::create_directories(dir / "folder" / "tar");
  using kelvo_mods::extract::first_usable_tool;
  EXPECT_EQ(first_usable_tool({gnu.path(), failing.path(), dir / "missing", dir / "folder" / "tar"}), std::nullopt);
  EXPECT_EQ(first_usable_tool({gnu.path(), dir / "missing", good.path()}), good.path());
  auto record = gnu.record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args, (std::vector<std::string>{os::path_to_utf8(gnu.path()), "--version"}));
}

TEST(ToolDiscovery, WithoutAUsableToolExtractionAdvisesExtractingByHand) {
  TempDir dir;
  kelvo_test::ScopedEnv env;
  // This host's place for the tool, holding a tool that is not libarchive's.
  FakeProgram gnu(dir / "System32", os::host_family() == os::HostFamily::Windows ? "tar" : "bsdtar");
  gnu.scenario("out tar (GNU tar) 1.34\\n\n");
  env.set("SystemRoot", os::path_to_utf8(dir.path())).set("PATH", os::path_to_utf8(dir / "System32"));
  SystemBsdtar tool;
  kelvo_base::CancelToken cancel;
  EXPECT_TRUE(fails_plainly(tool.extract(dir / "a.rar", dir / "out", {"m"}, "Test Mod", cancel),
                            ErrorKind::UnsupportedFormat,
                            "No RAR reader is available (libarchive's bsdtar). Extract the archive with any tool and "
                            "choose \"Select extracted folder...\"."));

  // The same place with libarchive's tool: found anew at the next extraction.
  gnu.scenario("out bsdtar 3.7.2 - libarchive 3.7.2\\n\n");
  gnu.forget();
  ASSERT_TRUE(tool.extract(dir / "a.rar", dir / "out", {"m"}, "Test Mod", cancel).has_value());
  auto record = gnu.record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args.at(1), "-x");
}

}  // namespace
