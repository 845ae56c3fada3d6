// The plain-text diagnostics report: its lines in order, what each shows when its source is
// missing, and the 16384-byte budget with the tail reserves and the cut.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core_test_helpers.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/diagnostics/report.hpp"
#include "kelvo_core/diagnostics/sources.hpp"
#include "kelvo_core/installation/state.hpp"
#include "kelvo_core/jobs/jobs.hpp"
#include "kelvo_native/pyplatform.hpp"
#include "support/file_times.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace diagnostics_report_test {

namespace fs = std::filesystem;
namespace dg = kelvo_core::diagnostics;
using core_test::write;

// The tool's one version, which the report names.
const std::string kVersion(kelvo_core::jobs::kEngineVersion);

// A package tree in a temporary folder and the Sources that point into it. The log folders exist
// from the start, but no source file does, so each test writes just the files whose lines it wants
// to see.
struct ReportFixture {
  kelvo_test::TempDir dir;
  dg::Sources s;
  kelvo_test::ScopedEnv env;
  ReportFixture() {
    // Both variables are set because Windows names the account in USERNAME and POSIX systems in
    // USER. With a made-up name, the account that runs the tests cannot change part of an expected
    // line into the user label.
    env.set("USERNAME", "rpt-user-zq").set("USER", "rpt-user-zq");
    s.package_root = dir / "pkg";
    s.activation_root = dir / "pkg";
    s.data_root = dir / "pkg" / "data";
    s.game_logs = dir / "pkg" / "logs";
    s.kelvo_logs = dir / "pkg" / "data" / "logs";
    s.crash_dumps = dir / "dumps";
    s.platform = "windows_portable";
    fs::create_directories(s.game_logs);
    fs::create_directories(s.kelvo_logs);
  }
  // Time and game state are fixed: second 1'700'000'000 prints as 2023-11-14T22:13:20Z, and `true`
  // as "Game running now: yes". The callback returns the raw data path, so the data label in the
  // expected line shows that its text is redacted too.
  std::string text(const kelvo_core::state::InstallationState& state = kelvo_core::state::NotInstalled{}) const {
    return dg::report_text(s, state, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)), true,
                           [this](const fs::path& data) {
                             return "Enhancements: mods in " + kelvo_base::os::path_to_utf8(data / "mods");
                           });
  }
  // The cast is needed on Windows, where preferred_separator is a wchar_t.
  std::string sep() const { return std::string(1, static_cast<char>(fs::path::preferred_separator)); }
};

// Needs text whose last line ends in a newline. That newline closes the line and adds no empty
// one, so "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(DiagnosticsReport, LinesOfAnInstallationWithEverySource) {
  ReportFixture f;
  write(f.s.package_root / "release-manifest.json", R"({"release": {"version": "1.2.3"}})");
  // The device line starts after the first marker and stops before the second one, which leaves
  // "[GPU X] driver 1 " with its trailing blank. The \r of the first line must not show up in the
  // quoted tail.
  write(f.s.game_logs / "dir3o_native_game.log",
        "start\r\nDIR3O Vulkan device [GPU X] driver 1 DIR3O Vulkan device [ignored]\nend " +
            kelvo_base::os::path_to_utf8(f.s.game_logs) + "\n");
  write(f.s.kelvo_logs / "last-game-run.json",
        R"({"format": "ostrelin_game_run_v1", "started_unix": 1700000000, "duration_seconds": 7, "exit_code": 3221225477})");
  // alice is not the account name set by the fixture, so this name must be replaced because of its
  // place below /home.
  write(f.s.kelvo_logs / "game-stderr.log", "OSTRELIN_FATAL broke at /home/alice/x\n");
  write(f.s.game_logs / "last-recovery.json",
        R"({"format": "ostrelin_display_recovery_v1", "fields": ["width"], "time": "T", "reason": "bad size"})");
  // exit_code stands first here but is reported after error, so the report uses its own order of
  // fields. The null reason is left out.
  write(f.s.data_root / "logs" / "preflight-error.json", R"({"exit_code": 3, "error": "no device", "reason": null})");
  for (int i = 1; i <= 4; ++i) {
    write(*f.s.crash_dumps / ("c" + std::to_string(i) + ".DMP"), "d");
    // Distinct times, 1001 to 1004, make "newest first" definite: c4, c3, c2. The upper-case
    // extension must count as a dump.
    ASSERT_EQ(kelvo_test::set_last_write_time(*f.s.crash_dumps / ("c" + std::to_string(i) + ".DMP"), 1000 + i, 0), "");
  }
  // Neither this file, whose last extension is .txt, nor the folder below may raise the count of
  // 4.
  write(*f.s.crash_dumps / "c.dmp.txt", "not a dump");
  fs::create_directories(*f.s.crash_dumps / "folder.dmp");
  std::string job_log;
  job_log += "2026-01-01T00:00:00Z [install] other job\n";
  job_log += "2026-01-01T00:00:01Z [refresh] first\n";
  // With the "first" line above, this makes 20 lines of the [refresh] job.
  for (int i = 0; i < 19; ++i) job_log += "2026-01-01T00:00:02Z [refresh] step " + std::to_string(i) + "\n";
  write(f.s.kelvo_logs / "kelvo.log", job_log);

  const auto lines = lines_of(f.text());
  std::vector<std::string> expected = {
      "Ostrelin diagnostics, 2023-11-14T22:13:20Z",
      "Kelvo " + kVersion + " | package 1.2.3 | windows_portable",
      "System: " + kelvo_native::pyplatform::platform() + " (x86_64)",
      "Installation: not_installed",
      "Game running now: yes",
      "Enhancements: mods in <data>" + f.sep() + "mods",
      "Folders: package <package>, data <data>, game logs <package>" + f.sep() + "logs",
      "Graphics device (game log): [GPU X] driver 1 ",
      "Last game run: 2023-11-14T22:13:20Z, 7 s, exit code 0xC0000005 (the game crashed (access violation))",
      "Last error reported by the game: broke at /home/<user>/x",
      "Display recovery: T reset width (bad size)",
      "Runtime preflight error: error: no device; exit_code: 3",
      "Crash dumps: 4 (newest: c4.DMP, c3.DMP, c2.DMP)",
      "",
      "Last Kelvo job (kelvo.log):",
  };
  // The report keeps the last 15 of the 20 job lines, which are steps 4 to 18.
  for (int i = 4; i < 19; ++i) expected.push_back("  2026-01-01T00:00:02Z [refresh] step " + std::to_string(i));
  // The elements are spelled as std::string because a braced list in a range-for needs one common
  // type, and the "end" line is already a std::string expression.
  for (const std::string& l :
       {std::string(""), std::string("Game log (dir3o_native_game.log, last lines):"), std::string("  start"),
        std::string("  DIR3O Vulkan device [GPU X] driver 1 DIR3O Vulkan device [ignored]"),
        "  end <package>" + f.sep() + "logs", std::string(""),
        std::string("Game error output (game-stderr.log, last lines):"),
        std::string("  OSTRELIN_FATAL broke at /home/<user>/x")})
    expected.push_back(l);
  EXPECT_EQ(lines, expected);
}

TEST(DiagnosticsReport, MissingSourcesChangeOnlyTheirLines) {
  ReportFixture f;
  // The file is an object, but its only known field is null. The report then has no detail to
  // quote and says just that the file is present.
  write(f.s.data_root / "logs" / "preflight-error.json", R"({"other": 1, "error": null})");
  write(f.s.kelvo_logs / "kelvo.log", "single\n");
  const auto lines = lines_of(f.text(kelvo_core::state::Ready{"demo-eur", std::nullopt, std::nullopt}));
  // Ten lines are the fixed ones, 0 to 8, and the preflight line. The "single" line in kelvo.log
  // carries no job tag and must not open a job section.
  ASSERT_EQ(lines.size(), 10u) << f.text();
  EXPECT_EQ(lines[1], "Kelvo " + kVersion + " | package unknown | windows_portable");
  EXPECT_EQ(lines[3], "Installation: ready, recipe demo-eur");
  EXPECT_EQ(lines[7], "Graphics device (game log): not recorded");
  EXPECT_EQ(lines[8], "Last game run: none recorded by this Kelvo");
  EXPECT_EQ(lines[9], "Runtime preflight error: present (see the support bundle)");

  // An array instead of an object gives no preflight line at all.
  write(f.s.data_root / "logs" / "preflight-error.json", "[1]");
  // The first line takes 524284 bytes with its newline, so only 4 bytes of the marker lie within
  // the first 524288. The device is therefore not found, although the log still gets its own
  // section.
  write(f.s.game_logs / "dir3o_native_game.log", std::string(524288 - 5, 'x') + "\nDIR3O Vulkan device [late]\n");
  const auto again = lines_of(f.text());
  ASSERT_EQ(again.size(), 12u) << f.text();
  EXPECT_EQ(again[7], "Graphics device (game log): not recorded");
  EXPECT_EQ(again[8], "Last game run: none recorded by this Kelvo");
  EXPECT_EQ(again[10], "Game log (dir3o_native_game.log, last lines):");
  // The marker's text may also end at the end of the file, without a newline.
  write(f.s.game_logs / "dir3o_native_game.log", "DIR3O Vulkan device [");
  EXPECT_EQ(lines_of(f.text())[7], "Graphics device (game log): [");
}

// The closing "\n[truncated]\n" takes 13 bytes, which leaves 16384 - 13 = 16371 for the text. The
// three-byte euro sign starting at 16370 would cross that point and is dropped whole; starting at
// 16368 it ends exactly there and stays.
TEST(DiagnosticsReport, TheCutKeepsWholeCharacters) {
  struct Case {
    const char* what;
    std::string report;
    std::string expected;
  };
  const std::string fits(16384, 'a');
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"exactly the budget", fits, fits},
      {"one byte more", fits + "b", std::string(16371, 'a') + "\n[truncated]\n"},
      {"a character across the cut point", std::string(16370, 'a') + euro + std::string(100, 'b'),
       std::string(16370, 'a') + "\n[truncated]\n"},
      {"a character ending at the cut point", std::string(16368, 'a') + euro + std::string(100, 'b'),
       std::string(16368, 'a') + euro + "\n[truncated]\n"},
  };
  for (const Case& c : cases) {
    const std::string cut = dg::cap_report(c.report);
    EXPECT_EQ(cut, c.expected) << c.what;
    EXPECT_LE(cut.size(), 16384u) << c.what;
  }
}

TEST(DiagnosticsReport, TailReservesLeaveRoomForLaterSections) {
  ReportFixture f;
  // The log is 40 * 391 = 15640 bytes and the job 15 * 909 = 13635, so the two cannot both fit
  // into 16384 bytes.
  std::string long_log;
  for (int i = 0; i < 40; ++i) long_log += std::string(390, 'g') + "\n";
  write(f.s.game_logs / "dir3o_native_game.log", long_log);
  std::string job;
  for (int i = 0; i < 15; ++i) job += "t [job] " + std::string(900, 'j') + "\n";
  write(f.s.kelvo_logs / "kelvo.log", job);

  // Without error outputs the game log may use the whole budget.
  const std::string alone = f.text();
  EXPECT_LE(alone.size(), 16384u);
  // An indented log line takes 393 bytes. A report that stops only when the next line does not fit
  // therefore leaves less than 400 bytes unused.
  EXPECT_GT(alone.size(), 16384u - 400u);
  const auto job_at = alone.find("Last Kelvo job");
  const auto game_at = alone.find("\nGame log (");
  ASSERT_NE(job_at, std::string::npos);
  ASSERT_NE(game_at, std::string::npos);
  // The job section has to stop by the middle of the budget, though its 13635 bytes would run past
  // it.
  EXPECT_LE(game_at, 8192u);

  // With an error output, 4096 bytes stay free for it after the game log.
  std::string err;
  // All 40 lines, indented and with their heading, come to 3882 bytes, so they fit into the
  // reserved 4096.
  for (int i = 0; i < 40; ++i) err += "e" + std::to_string(i) + std::string(90, 'e') + "\n";
  write(f.s.game_logs / "native-stderr.log", err);
  const std::string with_errors = f.text();
  const auto err_at = with_errors.find("\nGame error output (native-stderr.log, last lines):");
  ASSERT_NE(err_at, std::string::npos);
  // 12288 is 16384 - 4096, the latest point at which the game log may end.
  EXPECT_LE(err_at, 12288u);
  EXPECT_LE(with_errors.size(), 16384u);
  EXPECT_NE(with_errors.find("e39"), std::string::npos);
  // The sections must fit through their reserves alone. A cut at the end would remove the newest
  // error lines, which e39 above stands for.
  EXPECT_EQ(with_errors.find("[truncated]"), std::string::npos);
}

}  // namespace diagnostics_report_test
