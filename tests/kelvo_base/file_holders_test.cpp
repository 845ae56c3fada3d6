#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/file_holders.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holders.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unanswered_reads.hpp"

namespace os = kelvo_base::os;
namespace fs = std::filesystem;
using kelvo_base::file_holders::processes_using;

namespace {

const bool kWindows = os::host_family() == os::HostFamily::Windows;

kelvo_test::ChildProcess start_holder(const fs::path& program, const std::string& mode, const fs::path& file) {
  auto child = kelvo_test::ChildProcess::start(program, {mode, os::path_to_utf8(file)});
  const std::string line = child.read_line();
  if (line != "ready") throw std::runtime_error("file_holder did not start: " + line);
  return child;
}

bool names(const std::vector<std::string>& holders, const std::string& text) {
  return std::find(holders.begin(), holders.end(), text) != holders.end();
}

bool names_pid(const std::vector<std::string>& holders, std::uint32_t pid) {
  const std::string suffix = " (process " + std::to_string(pid) + ")";
  return std::any_of(holders.begin(), holders.end(), [&](const std::string& h) {
    return h.size() >= suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

}  // namespace

// Answered in full: nobody holds these.
TEST(FileHolders, NothingToNameForAnEmptyPathOrAnUnheldFile) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "free", "x");
  for (const fs::path& p : {fs::path(), dir / "free", dir / "missing", dir / "missing" / "below"}) {
    const auto answer = processes_using(p);
    EXPECT_TRUE(answer.names.empty()) << p;
    EXPECT_FALSE(answer.incomplete) << p;
  }
}

std::atomic<int> g_reads{0};
void count_read(std::uint32_t) { ++g_reads; }

// Linux asks the kernel first whether any open file refers to the file: for a file nobody has
// open no process's tables are read at all, and a file held only by a descriptor or only by a
// mapping is still found by reading them. With the question off, as on a file system that grants
// no lease, the same answers come from the tables alone.
TEST(FileHolders, AFileNobodyHasOpenIsAnsweredWithoutReadingAnyProcess) {
  if (kWindows) GTEST_SKIP() << "Windows asks the Restart Manager, which has no such question";
  kelvo_test::TempDir dir;
  for (const char* name : {"free", "opened", "mapped"}) kelvo_test::write_file(dir / name, "x");
  auto opened = start_holder(kelvo_test::fake_program("file_holder"), "open", dir / "opened");
  auto mapped = start_holder(kelvo_test::fake_program("file_holder"), "map", dir / "mapped");
  const os::HolderReadHook kept = os::set_holder_read_hook(&count_read);
  for (const bool asked : {true, false}) {
    const bool kept_question = os::set_lease_question(asked);
    g_reads = 0;
    const auto free = processes_using(dir / "free");
    EXPECT_TRUE(free.names.empty() && !free.incomplete) << asked;
    EXPECT_EQ(g_reads.load() == 0, asked) << "reads of process tables for a file nobody has open: " << g_reads.load();
    for (const auto& [name, holder] : {std::pair{"opened", &opened}, std::pair{"mapped", &mapped}}) {
      g_reads = 0;
      const auto held = processes_using(dir / name);
      EXPECT_TRUE(names_pid(held.names, holder->pid())) << name << " " << asked;
      EXPECT_GT(g_reads.load(), 0) << name;
    }
    os::set_lease_question(kept_question);
  }
  os::set_holder_read_hook(kept);
}

// A process whose reads stop answering part-way through its descriptors (one stuck on a file
// system that stopped answering) is given up on: the answer names it as unchecked and is
// incomplete, whether or not the file is held, and the processes after it are still looked at.
// Windows has one question to ask, the Restart Manager's: when it does not answer, the answer is
// incomplete and names nobody.
TEST(FileHolders, AProcessWhoseReadsDoNotAnswerIsUncheckedAndTheScanGoesOn) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "free", "x");
  kelvo_test::write_file(dir / "held", "x");
  kelvo_test::write_file(dir / "other", "x");
  auto stuck = start_holder(kelvo_test::fake_program("file_holder"), "open", dir / "held");
  // Windows refuses a second handle to a file the holder opened without sharing it: the other
  // holder holds a file of its own there, where only the scan's going on is checked.
  auto other = start_holder(kelvo_test::fake_program("file_holder"), "open", dir / (kWindows ? "other" : "held"));
  for (const char* name : {"free", "held"}) {
    const kelvo_test::UnansweredReads unanswered(kWindows ? 0 : stuck.pid(), kWindows ? 0 : 6);
    const auto answer = processes_using(dir / name);
    EXPECT_EQ(unanswered.blocked(), 1) << name;
    EXPECT_TRUE(answer.incomplete) << name;
    EXPECT_FALSE(names_pid(answer.names, stuck.pid())) << name;
    if (kWindows) {
      EXPECT_TRUE(answer.names.empty()) << name;
      EXPECT_TRUE(answer.unchecked.empty()) << name;
    } else {
      EXPECT_EQ(answer.unchecked, std::vector<std::string>{"file_holder (process " + std::to_string(stuck.pid()) + ")"})
          << name;
      EXPECT_EQ(names_pid(answer.names, other.pid()), std::string(name) == "held") << name;
    }
  }
  const auto answered = processes_using(dir / "free");
  EXPECT_FALSE(answered.incomplete) << "the reads answer again";
  EXPECT_TRUE(answered.unchecked.empty());
  for (auto* child : {&stuck, &other}) {
    child->close_stdin();
    child->wait();
  }
}

#ifndef _WIN32
// A busy machine: hundreds of programs with many files open on the target's own file system,
// and the game started last. The scan has no limit on its total: as long as its reads answer it
// looks at every process, and it finds the game.
TEST(FileHolders, AScanAmongManyBusyProgramsRunsToItsEnd) {
  kelvo_test::TempDir dir;
  fs::create_directories(dir / "opened");
  for (int i = 0; i < 8; ++i) kelvo_test::write_file(dir / "opened" / ("file" + std::to_string(i)), "x");
  kelvo_test::write_file(dir / "runtime", "x");
  auto busy = kelvo_test::ChildProcess::start(kelvo_test::fake_program("descriptor_holder"),
                                              {os::path_to_utf8(dir / "opened"), "100", "300"});
  ASSERT_EQ(busy.read_line(), "ready");
  auto game = start_holder(kelvo_test::fake_program("file_holder"), "open", dir / "runtime");
  const auto answer = processes_using(dir / "runtime");
  EXPECT_FALSE(answer.incomplete) << ::testing::PrintToString(answer.unchecked);
  EXPECT_EQ(answer.names, std::vector<std::string>{"file_holder (process " + std::to_string(game.pid()) + ")"});
  busy.close_stdin();
  busy.wait();
}
#endif

#ifndef _WIN32
// The /proc scan never names the calling process, however it holds the file: only other
// programs can be closed by the user.
TEST(FileHolders, TheCallerIsNotAHolder) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "data.bin", std::string(4096, 'd'));
  auto open = os::File::open_read(dir / "data.bin");
  ASSERT_TRUE(open);
  auto child = start_holder(kelvo_test::fake_program("file_holder"), "open", dir / "data.bin");
  const auto holders = processes_using(dir / "data.bin").names;
  EXPECT_FALSE(names_pid(holders, os::current_pid())) << ::testing::PrintToString(holders);
  EXPECT_TRUE(names_pid(holders, child.pid())) << "others are still named";
  child.close_stdin();
  child.wait();
}
#endif

// Holding by an open descriptor and holding by a mapping alone (the descriptor closed).
TEST(FileHolders, NamesAProcessHoldingTheFile) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "data.bin", std::string(4096, 'd'));
  for (const char* mode : {"open", "map"}) {
    auto child = start_holder(kelvo_test::fake_program("file_holder"), mode, dir / "data.bin");
    const auto holders = processes_using(dir / "data.bin").names;
    if (kWindows) {
      if (holders.empty() && kelvo_test::running_under_wine())
        GTEST_SKIP() << "Wine's Restart Manager names no holders";
      EXPECT_TRUE(names_pid(holders, child.pid())) << mode;
    } else {
      EXPECT_TRUE(names(holders, "file_holder (process " + std::to_string(child.pid()) + ")")) << mode;
      // Another name of the same file is recognised too: files are compared by identity.
      fs::create_hard_link(dir / "data.bin", dir / std::string("alias-").append(mode));
      EXPECT_TRUE(names_pid(processes_using(dir / std::string("alias-").append(mode)).names, child.pid())) << mode;
    }
    child.close_stdin();
    child.wait();
    EXPECT_FALSE(names_pid(processes_using(dir / "data.bin").names, child.pid())) << mode;
  }
}
