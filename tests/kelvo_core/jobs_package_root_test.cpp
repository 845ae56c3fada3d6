// A job given a package root that is not a usable folder is refused when it is started, before
// its log, its locks or its data folder could be made: the install, repair and data jobs with a
// missing root, a file in its place, and a read-only root where the job must write (as root,
// run by an unprivileged user).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "job_runs.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/jobs/jobs.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace jobs_package_root_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

std::string utf8(const fs::path& p) { return os::path_to_utf8(p); }

// Every path below `root`, relative to it, links not followed.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(utf8(e.path().lexically_relative(root)));
  return out;
}

struct JobRow {
  const char* job;
  bool writes;  // takes the installation's locks or writes its folders
};

// Each job's request for the package root, with the members it needs besides.
std::string request(const JobRow& row, const fs::path& package, const fs::path& scratch) {
  JsonObject r{{"format", "ostrelin_kelvo_request_v1"}, {"job", row.job}, {"package_root", utf8(package)}};
  const std::string job = row.job;
  if (job == "install") {
    r.append_new("source", JsonObject{{"path", utf8(scratch / "game.3ds")}});
    r.append_new("source_kind", "rom");
  }
  if (job == "backup") r.append_new("destination", utf8(scratch / "backup.zip"));
  if (job == "restore" || job == "restore_preview") r.append_new("backup", utf8(scratch / "backup.zip"));
  return kelvo_base::legacy_json::dumps(JsonValue(std::move(r)), {});
}

const JobRow kJobs[] = {
    {"install", true},
    {"repair", true},
    {"refresh", true},
    {"rebuild_prepared_assets", true},
    {"data_plan", false},
    {"backup", true},
    {"restore_preview", false},
    {"restore", true},
    {"restore_recover", false},
    {"clear_renderer_cache", true},
    {"remove_prepared_game", true},
};

TEST(JobPackageRoot, AMissingRootOrAFileIsRefusedAndNothingIsMade) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "a-file", "not a package");
  const struct {
    const char* what;
    fs::path root;
    std::string message;
  } roots[] = {
      {"missing", dir / "missing" / "package", "The package folder does not exist: " + utf8(dir / "missing" / "package")},
      {"a file", dir / "a-file", "The package folder is not a folder: " + utf8(dir / "a-file")},
  };
  for (const auto& root : roots) {
    for (const JobRow& row : kJobs) {
      SCOPED_TRACE(std::string(root.what) + ", " + row.job);
      const auto before = tree(dir.path());
      auto started = kelvo_core::jobs::start(request(row, root.root, dir.path()));
      ASSERT_FALSE(started.has_value()) << "the job was started";
      EXPECT_EQ(started.error().message, root.message);
      EXPECT_EQ(started.error().kind, kelvo_base::ErrorKind::InvalidInput);
      EXPECT_EQ(tree(dir.path()), before);
    }
  }
}

constexpr std::string_view kReadOnlyCase = "JobPackageRoot.AReadOnlyRootIsRefusedToTheJobsThatWrite";
// Set for the run of that case as an unprivileged user, which must not write there either.
constexpr std::string_view kUnprivilegedRun = "KELVO_TEST_UNPRIVILEGED_RUN";

// Whether any user may pass through every folder above `path` and has `wanted` on it.
bool open_to_others(const fs::path& path, fs::perms wanted) {
  std::error_code ec;
  const auto own = fs::status(path, ec).permissions();
  if (ec || (own & wanted) != wanted) return false;
  for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    const auto perms = fs::status(p, ec).permissions();
    if (ec || (perms & fs::perms::others_exec) == fs::perms::none) return false;
    if (p == p.parent_path()) break;
  }
  return true;
}

// Root writes into read-only folders, so as root the case runs again as "nobody", in a child
// of this test program started through setpriv (util-linux), and holds when the child ran it
// and it passed there. The child reaches the program where it lies or, when a folder above it
// is closed to other users, a copy of it; it gets a temporary folder it may write.
void run_read_only_case_as_nobody() {
  if (os::environment_variable(kUnprivilegedRun))
    FAIL() << "the unprivileged user writes into a read-only folder; the case cannot run";
  const auto setpriv = kelvo_test::host_program("setpriv");
  ASSERT_TRUE(setpriv.has_value()) << "setpriv (util-linux) is needed to run this case as an unprivileged user";
  kelvo_test::TempDir dir;
  ASSERT_TRUE(open_to_others(dir.path(), fs::perms::others_exec)) << utf8(dir.path()) << " is closed to other users";
  auto program = os::executable_path();
  ASSERT_TRUE(program.has_value()) << program.error().text;
  if (!open_to_others(*program, fs::perms::others_read | fs::perms::others_exec)) {
    const fs::path copy = dir / program->filename().string();
    fs::copy_file(*program, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    program = copy;
  }
  const fs::path temp = dir / "temp";
  fs::create_directory(temp);
  fs::permissions(temp, fs::perms::all);
  kelvo_test::ScopedEnv env;
  env.set(std::string(kUnprivilegedRun), "1")
      .set("TMPDIR", utf8(temp))
      .set("HOME", utf8(temp))
      .unset("GTEST_TOTAL_SHARDS")
      .unset("GTEST_SHARD_INDEX")
      .unset("GTEST_FILTER")
      .unset("GTEST_OUTPUT");
  const auto run = kelvo_test::run_program(*setpriv,
                                           {"--reuid=nobody", "--regid=nogroup", "--clear-groups", utf8(*program),
                                            "--gtest_filter=" + std::string(kReadOnlyCase)},
                                           "", std::chrono::minutes(5));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[       OK ] " + std::string(kReadOnlyCase)), std::string::npos) << run.out;
}

// Only a job that writes is refused, with the install's own writability wording; one that
// only reads runs, and neither makes anything in the package.
TEST(JobPackageRoot, AReadOnlyRootIsRefusedToTheJobsThatWrite) {
  if (os::host_family() == os::HostFamily::Windows)
    GTEST_SKIP() << "the read-only attribute does not stop file creation in a Windows folder";
  kelvo_test::TempDir dir;
  const fs::path package = dir / "package";
  fs::create_directories(package);
  ASSERT_TRUE(os::set_readonly(package, true));
  struct Writable {
    fs::path folder;
    ~Writable() { (void)os::set_readonly(folder, false); }
  } restore_write{package};
  if (os::File::create_new(package / "try")) {
    fs::remove(package / "try");
    run_read_only_case_as_nobody();
    return;
  }
  const std::string resolved = utf8(*kelvo_prepare::paths::resolve(package));
  for (const JobRow& row : kJobs) {
    SCOPED_TRACE(row.job);
    auto started = kelvo_core::jobs::start(request(row, package, dir.path()));
    if (row.writes) {
      ASSERT_FALSE(started.has_value()) << "the job was started";
      EXPECT_TRUE(started.error().message.starts_with("The installation folder " + resolved + " cannot be written: "))
          << started.error().message;
      EXPECT_EQ(started.error().kind, kelvo_base::ErrorKind::PermissionDenied);
    } else {
      ASSERT_TRUE(started.has_value()) << started.error().message;
      (void)kelvo_core_test::run_job(std::move(*started));
    }
    EXPECT_TRUE(tree(package).empty());
  }
}

}  // namespace jobs_package_root_test
