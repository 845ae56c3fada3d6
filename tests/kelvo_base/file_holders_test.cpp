#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/file_holders.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holders.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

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

// A scan given no time finishes nothing: whether or not the file is held, the answer says
// that it is incomplete, never that nobody holds the file.
TEST(FileHolders, AScanOutOfTimeIsIncomplete) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "free", "x");
  kelvo_test::write_file(dir / "held", "x");
  auto child = start_holder(kelvo_test::fake_program("file_holder"), "open", dir / "held");
  const auto budget = os::set_holder_scan_budget(std::chrono::milliseconds(0));
  const auto unheld = processes_using(dir / "free");
  const auto held = processes_using(dir / "held");
  os::set_holder_scan_budget(budget);
  EXPECT_TRUE(unheld.incomplete);
  EXPECT_TRUE(held.incomplete);
  EXPECT_FALSE(names_pid(held.names, child.pid())) << "found although no process was looked at";
  EXPECT_FALSE(processes_using(dir / "free").incomplete) << "the budget was put back";
  child.close_stdin();
  child.wait();
}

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
