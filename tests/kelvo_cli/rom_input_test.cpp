// What the real program answers for a ROM that is not a regular file, given to the install
// command or as the source of a job: a device is never read without end and a FIFO never waited
// on; both are refused as the bounded reader refuses them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli_program.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/installable_package.hpp"
#include "support/links.hpp"

namespace rom_input_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;

TEST(InstallRomInput, ADeviceOrAFifoIsRefusedAsNotARegularFile) {
  if (os::host_family() == os::HostFamily::Windows) GTEST_SKIP() << "Windows has neither /dev/zero nor FIFOs";
  kelvo_test::InstallableSetup s;
  const auto shown = [](const fs::path& p) { return os::path_to_utf8(*kelvo_prepare::paths::resolve(p)); };
  struct Case {
    const char* name;
    fs::path rom;
    std::string why_not;  // why the row cannot run here
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"/dev/zero", "/dev/zero", "", "Cannot read /dev/zero: /dev/zero is not a regular file"});
  const fs::path pipe = s.dumps / "pipe.3ds";
  const std::string fifo = kelvo_test::make_fifo(pipe);
  cases.push_back({"a FIFO without a writer", pipe, fifo,
                   fifo.empty() ? "Cannot read " + shown(pipe) + ": " + shown(pipe) + " is not a regular file" : ""});
  // Only a guard against a run that waits for ever on the FIFO; the runs take well under a second.
  constexpr std::chrono::milliseconds kHangGuard{60000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.why_not.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << c.why_not << "\n";
      continue;
    }
    const auto run = kelvo_test::run_program(
        kelvo_cli_test::cli_program(),
        {"install", "--rom", os::path_to_utf8(c.rom), "--package-root", os::path_to_utf8(s.package.root), "--data-root",
         os::path_to_utf8(s.data)},
        "", kHangGuard);
    ASSERT_FALSE(run.timed_out) << "stood still for " << kHangGuard.count() << " ms";
    EXPECT_EQ(run.status, 1) << run.err;
    const auto doc = kelvo_base::legacy_json::load_object(run.out);
    ASSERT_TRUE(doc.has_value()) << run.out;
    const auto* status = doc->find("status");
    const auto* error = doc->find("error");
    ASSERT_TRUE(status && status->as_string() && error && error->as_string()) << run.out;
    EXPECT_EQ(*status->as_string(), "error");
    EXPECT_EQ(*error->as_string(), c.error);
    EXPECT_FALSE(fs::exists(s.data / "active-title.json"));

    // The jobs that open their "source" themselves refuse it the same way, before any copy.
    for (const std::string job : {"rom_identify", "spool_copy"}) {
      SCOPED_TRACE(job);
      const fs::path copy = s.dir / "copy.bin";
      const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": ")" + job +
                                  R"(", "max_bytes": 1000, "destination": )" +
                                  kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(os::path_to_utf8(copy)), {}) +
                                  R"(, "source": {"path": )" +
                                  kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(os::path_to_utf8(c.rom)), {}) +
                                  "}}";
      const auto job_run = kelvo_test::run_program(kelvo_cli_test::cli_program(), {"run-job", "-"}, request, kHangGuard);
      ASSERT_FALSE(job_run.timed_out) << "stood still for " << kHangGuard.count() << " ms";
      EXPECT_EQ(job_run.status, 1) << job_run.out << job_run.err;
      const std::string opened = os::path_to_utf8(c.rom);
      EXPECT_NE(job_run.out.find("Cannot open " + opened + ": " + opened + " is not a regular file"), std::string::npos)
          << job_run.out;
      EXPECT_FALSE(fs::exists(copy));
    }
  }
}

}  // namespace rom_input_test
