// What the real program answers for a ROM that is not a regular file: a device is never read
// without end and a FIFO never waited on; both are refused as the bounded reader refuses them.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli_program.hpp"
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.why_not.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << c.why_not << "\n";
      continue;
    }
    const auto run = kelvo_cli_test::run_cli_document({"install", "--rom", os::path_to_utf8(c.rom), "--package-root",
                                                       os::path_to_utf8(s.package.root), "--data-root",
                                                       os::path_to_utf8(s.data)});
    EXPECT_EQ(run.status, 1) << run.err;
    const auto* status = run.doc.find("status");
    const auto* error = run.doc.find("error");
    ASSERT_TRUE(status && status->as_string() && error && error->as_string()) << run.out;
    EXPECT_EQ(*status->as_string(), "error");
    EXPECT_EQ(*error->as_string(), c.error);
    EXPECT_FALSE(fs::exists(s.data / "active-title.json"));
  }
}

}  // namespace rom_input_test
