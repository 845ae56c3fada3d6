// The flushes where they reach the system: a real atomic write and a real restore, each in a
// program of its own traced by strace (Linux), must make the fsync and syncfs calls that put
// their files and folders on the disk, on the paths they concern and in the order that makes
// a recovery after a power loss sound. The in-process tests see every flush only as far as the
// OS layer's seam; a seam that answered success without asking the system passes them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "restore_tree.hpp"
#include "support/child_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace flush_syscalls_test {

namespace fs = std::filesystem;
namespace rs = kelvo_core::restore;

// One traced call: a flush ("fsync", "fdatasync", "syncfs") of the file or folder at `path`, or
// a rename ("rename", "renameat", "renameat2") from `path` to `to`.
struct Traced {
  std::string call;
  std::string path;
  std::string to;
  long result = -1;
};

struct TracedRun {
  std::vector<Traced> calls;
  std::vector<std::string> points;  // the kill points the scenario passed, in order
  std::string log;                  // the trace itself, for failure messages
};

std::string u8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

bool is_flush(const Traced& t) { return t.call == "fsync" || t.call == "fdatasync" || t.call == "syncfs"; }

// The lines strace writes with -f and -y, such as `123 fsync(3</a/b>) = 0` and
// `123 rename("/a/.x.tmp", "/a/b") = 0`; every other line is passed over.
std::vector<Traced> parse_trace(const std::string& log) {
  static const std::regex flush(R"re(^(?:\d+\s+)?(fsync|fdatasync|syncfs)\(\d+<(.*)>\)\s+=\s+(-?\d+))re");
  static const std::regex rename(R"re(^(?:\d+\s+)?(rename|renameat|renameat2)\(.*"([^"]*)".*"([^"]*)".*\)\s+=\s+(-?\d+))re");
  std::vector<Traced> out;
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, flush)) {
      out.push_back({m[1], m[2], "", std::stol(m[3])});
    } else if (std::regex_search(line, m, rename)) {
      out.push_back({m[1], m[2], m[3], std::stol(m[4])});
    }
  }
  return out;
}

// Runs the crash scenario to its end under strace. None, with `skip` set, where strace cannot
// trace a program here (ptrace refused, as in some containers).
std::optional<TracedRun> traced_scenario(const fs::path& log, const std::vector<std::string>& scenario,
                                         std::string& skip) {
  const auto strace = kelvo_test::host_program("strace");
  EXPECT_TRUE(strace.has_value()) << "strace (Debian strace) is needed to see the flushes reach the system";
  if (!strace) return std::nullopt;
  // The leak checker of a sanitized build cannot work in a traced program and ends it.
  const auto sanitizer = kelvo_base::os::environment_variable("ASAN_OPTIONS");
  const std::string no_leak_check = (sanitizer && !sanitizer->empty() ? *sanitizer + ":" : "") + "detect_leaks=0";
  std::vector<std::string> args = {"-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2",
                                   "-o", u8(log), "-E", "ASAN_OPTIONS=" + no_leak_check,
                                   u8(kelvo_test::fake_program("crash_scenario")), "--run-to-end"};
  args.insert(args.end(), scenario.begin(), scenario.end());
  const auto run = kelvo_test::run_program(*strace, args, "", std::chrono::minutes(5));
  if (run.status != 0) {
    // strace's own words when the system refuses it the tracing of its child.
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      if (line.starts_with("strace: ") && (line.find("ptrace") != std::string::npos || line.find("PTRACE") != std::string::npos)) {
        skip = "strace cannot trace a program here: " + line;
        return std::nullopt;
      }
    }
  }
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  TracedRun traced;
  std::istringstream lines(run.out);
  std::string line;
  bool ok = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("point ")) traced.points.push_back(line.substr(6));
    ok = ok || line == "result ok";
  }
  EXPECT_TRUE(ok) << run.out << run.err;
  if (run.status != 0 || !ok) return std::nullopt;
  traced.log = kelvo_test::read_file(log);
  traced.calls = parse_trace(traced.log);
  return traced;
}

// "." + six letters or digits + ".tmp" in `folder`: a temporary sibling of the atomic write.
bool is_temporary_in(const std::string& path, const std::string& folder) {
  static const std::regex name(R"(\.[A-Za-z0-9]{6}\.tmp)");
  return path.size() > folder.size() + 1 && path.starts_with(folder + "/") &&
         std::regex_match(path.substr(folder.size() + 1), name);
}

bool below(const std::string& path, const std::string& folder) { return path.starts_with(folder + "/"); }

// The position of the first flush of `path` (or, with `inside`, of anything below it) by
// `call` among calls[from, to) that succeeded; `to` when there is none.
std::size_t find_flush(const std::vector<Traced>& calls, std::size_t from, std::size_t to, const std::string& call,
                       const std::string& path, bool inside = false) {
  for (std::size_t i = from; i < to && i < calls.size(); ++i)
    if (calls[i].call == call && calls[i].result == 0 && (inside ? below(calls[i].path, path) : calls[i].path == path))
      return i;
  return to;
}

class FlushSyscalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows)
      GTEST_SKIP() << "the traced flush calls are Linux's (fsync, syncfs)";
  }
  kelvo_test::TempDir dir;
  // The folder as the system names it, which is how strace shows the paths of open files.
  fs::path real = fs::canonical(dir.path());
};

TEST_F(FlushSyscalls, AnAtomicWriteFlushesItsFileRenamesItThenFlushesTheFolder) {
  const fs::path folder = real / "docs";
  const fs::path target = folder / "doc.json";
  fs::create_directories(folder);
  kelvo_test::write_file(target, "old");
  std::string skip;
  const auto run = traced_scenario(real / "trace.txt", {"write", u8(target), "new"}, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(kelvo_test::read_file(target), "new");

  const std::vector<Traced>& calls = run->calls;
  std::size_t renamed = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (!is_flush(calls[i]) && calls[i].to == u8(target) && calls[i].result == 0) renamed = i;
  ASSERT_LT(renamed, calls.size()) << "no rename over " << u8(target) << "\n" << run->log;
  const std::string written = calls[renamed].path;
  EXPECT_TRUE(is_temporary_in(written, u8(folder))) << written;
  EXPECT_LT(find_flush(calls, 0, renamed, "fsync", written), renamed)
      << "the written file " << written << " was not flushed (fsync) before its rename over " << u8(target);
  EXPECT_LT(find_flush(calls, renamed + 1, calls.size(), "fsync", u8(folder)), calls.size())
      << "the folder " << u8(folder) << " was not flushed (fsync) after the rename that changed it";
}

// A restore puts each state of its journal on the disk before it is the journal (the file, then
// its folder after the rename), each phase's files by one syncfs of their volume before the
// journal says the phase is done, and each destination's folder after the renames that
// exchanged it and before the journal says "committed".
TEST_F(FlushSyscalls, ARestoreFlushesItsJournalEachPhaseAndEachDestinationFolder) {
  const fs::path root = real / "inst";
  restore_tree::prepare(root);
  const std::string id = kelvo_core::backup::stamp(restore_tree::start_time());
  const fs::path data = restore_tree::data_root(root);
  const std::string folder = u8(data / "backups" / ("restore-" + id));
  const std::string journal = folder + "/journal.json";
  std::string skip;
  const auto run = traced_scenario(real / "trace.txt", {"restore", u8(root)}, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(run.has_value());
  const std::vector<Traced>& calls = run->calls;

  // The journal's writes, each named by the point that follows it, where a stop would leave
  // that state for the recovery; the restore's only atomic writes are its journal's.
  std::vector<std::string> after_write;
  for (std::size_t p = 0; p < run->points.size(); ++p)
    if (run->points[p] == "renamed-before-folder-flush")
      after_write.push_back(p + 1 < run->points.size() ? run->points[p + 1] : "the end");
  std::vector<std::size_t> writes;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (!is_flush(calls[i]) && calls[i].to == journal && calls[i].result == 0) writes.push_back(i);
  ASSERT_EQ(writes.size(), after_write.size()) << run->log;
  ASSERT_GE(writes.size(), 8u);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    const std::size_t from = k == 0 ? 0 : writes[k - 1];
    const std::size_t next = k + 1 < writes.size() ? writes[k + 1] : calls.size();
    const std::string& written = calls[writes[k]].path;
    EXPECT_TRUE(is_temporary_in(written, folder)) << written;
    EXPECT_LT(find_flush(calls, from, writes[k], "fsync", written), writes[k])
        << "the journal written before " << after_write[k] << " (" << written
        << ") was not flushed (fsync) before its rename over journal.json";
    EXPECT_LT(find_flush(calls, writes[k] + 1, next, "fsync", folder), next)
        << "the restore folder was not flushed (fsync) after the journal's rename before " << after_write[k];
  }
  const auto write_before = [&](const std::string& point) {
    const auto at = std::find(after_write.begin(), after_write.end(), point);
    EXPECT_NE(at, after_write.end()) << "no journal write before " << point;
    return at == after_write.end() ? calls.size() : writes[static_cast<std::size_t>(at - after_write.begin())];
  };

  // Each phase's files, by one flush of their volume through a file of the phase, before the
  // journal write that says the phase is done.
  const std::size_t staging = write_before("restore.staging");
  const std::size_t applying = write_before("restore.applying");
  EXPECT_LT(find_flush(calls, writes.front(), staging, "syncfs", folder + "/snapshot", true), staging)
      << "the snapshot was not flushed (syncfs through a file below " << folder
      << "/snapshot) before the journal said \"staging\"";
  std::size_t staged = applying;
  for (std::size_t i = staging; i < applying && staged == applying; ++i)
    if (calls[i].call == "syncfs" && calls[i].result == 0 && calls[i].path.find(".restore-" + id + ".new") != std::string::npos)
      staged = i;
  EXPECT_LT(staged, applying) << "the staged files were not flushed (syncfs through a staged \".new\" sibling) "
                                 "before the journal said \"applying\"";

  // Each destination's folder, after the rename that moved the new contents in and before
  // "committed".
  const std::size_t committed = write_before("restore.committed");
  for (const restore_tree::TreeUnit& unit : restore_tree::units()) {
    SCOPED_TRACE(unit.name);
    const fs::path destination = restore_tree::at(data, unit.destination);
    std::size_t moved_in = calls.size();
    for (std::size_t i = 0; i < committed; ++i)
      if (!is_flush(calls[i]) && calls[i].to == u8(destination) && calls[i].result == 0) moved_in = i;
    ASSERT_LT(moved_in, committed) << "no rename onto " << u8(destination) << " before \"committed\"\n" << run->log;
    const std::string parent = u8(destination.parent_path());
    EXPECT_LT(find_flush(calls, moved_in + 1, committed, "fsync", parent), committed)
        << "the folder " << parent << " was not flushed (fsync) after " << u8(destination)
        << " was moved in and before the journal said \"committed\"";
  }
}

}  // namespace flush_syscalls_test
