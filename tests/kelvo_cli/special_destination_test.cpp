// The writers whose destination the user names (the backup command, the backup job, the spool
// copy and the diagnostics bundle), run by the real program, given an existing FIFO or device
// node: each refuses it with a clear error and leaves the node as it was. Replacing it would put
// a regular file where a system device was, when run as an administrator.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include "cli_program.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/installed_package_suite.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace special_destination_test {

namespace fs = std::filesystem;

#ifndef _WIN32

class SpecialDestination : public kelvo_test::InstalledPackageSuite<SpecialDestination> {};

std::string json_path(const fs::path& p) {
  return kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(kelvo_base::os::path_to_utf8(p)), {});
}

// What identifies the node: its type and permissions, its device numbers and its inode.
struct NodeState {
  mode_t mode = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const NodeState&) const = default;
};

NodeState state_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_mode, st.st_rdev, st.st_ino};
}

// Makes the node; empty on success, else why this run cannot.
std::string make_node(const std::string& kind, const fs::path& p) {
  if (kind == "FIFO") return kelvo_test::make_fifo(p);
  if (::geteuid() != 0) return "a device node can only be made by root";
  // The numbers of /dev/null: harmless should a writer open it.
  if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) return "mknod failed";
  return {};
}

TEST_F(SpecialDestination, IsRefusedAndLeftAsItWas) {
  struct Writer {
    std::string name;
    std::function<kelvo_test::ProgramRun(const fs::path& destination)> run;
  };
  const kelvo_test::TempDir source_dir;
  kelvo_test::write_file(source_dir / "in.bin", "spooled bytes");
  const std::string package = package_text();
  const std::string request_start = R"({"format": "ostrelin_kelvo_request_v1", )";
  const std::vector<Writer> writers = {
      {"backup", [&](const fs::path& d) { return kelvo_cli_test::run_cli({"backup", d.string(), "--package-root", package}); }},
      {"backup job",
       [&](const fs::path& d) {
         return kelvo_cli_test::run_cli({"run-job", "-"}, request_start + R"("job": "backup", "package_root": )" +
                                                              json_path(setup_->package.root) + R"(, "destination": )" + json_path(d) + "}");
       }},
      {"spool_copy",
       [&](const fs::path& d) {
         return kelvo_cli_test::run_cli({"run-job", "-"}, request_start + R"("job": "spool_copy", "source": {"path": )" +
                                                              json_path(source_dir / "in.bin") + R"(}, "destination": )" +
                                                              json_path(d) + R"(, "max_bytes": 100})");
       }},
      {"diagnostics --bundle",
       [&](const fs::path& d) {
         return kelvo_cli_test::run_cli({"diagnostics", "--package-root", package, "--bundle", d.string()});
       }},
  };
  for (const std::string kind : {"FIFO", "device node"}) {
    for (const Writer& writer : writers) {
      SCOPED_TRACE(writer.name + " over a " + kind);
      const kelvo_test::TempDir scratch;
      const fs::path node = scratch / "destination.zip";
      if (const std::string why = make_node(kind, node); !why.empty()) {
        std::cout << "[  SKIPPED ] " << writer.name << " over a " << kind << ": " << why << "\n";
        continue;
      }
      const NodeState before = state_of(node);
      const auto run = writer.run(node);
      EXPECT_NE(run.status, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("The destination exists and is not a regular file: " + node.string()), std::string::npos)
          << run.out << run.err;
      EXPECT_EQ(state_of(node), before);
      // Nothing else was left in the folder either: no partial or temporary file.
      EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
    }
  }
}

#else

TEST(SpecialDestination, IsRefusedAndLeftAsItWas) {
  GTEST_SKIP() << "Windows file systems have neither FIFOs nor device nodes";
}

#endif

}  // namespace special_destination_test
