// A job given a package root that is not a usable folder is refused when it is started, before
// its log, its locks or its data folder could be made: the install, repair and data jobs with a
// missing root, a file in its place, and a read-only root where the job must write.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "job_runs.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/jobs/jobs.hpp"
#include "kelvo_prepare/paths.hpp"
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
    GTEST_SKIP() << "this user writes into read-only folders (running as root)";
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
