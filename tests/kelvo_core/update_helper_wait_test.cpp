// The update helper's wait for the tool to close: a tool still at work is waited for however
// long it takes; only one that uses no processor time for the whole time-out is given up on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/os/process.hpp"
#include "kelvo_core/update/helper_args.hpp"
#include "kelvo_core/update/helper_run.hpp"
#include "support/child_process.hpp"
#include "support/fake_program.hpp"
#include "support/process_handle.hpp"
#include "support/temp_dir.hpp"

namespace update_helper_wait_test {

namespace os = kelvo_base::os;
namespace uh = kelvo_core::update_helper;

// The fake tool's work is made of spins and sleeps, so it outlasts its time-outs whatever the
// machine's load; should a loaded machine hold it still for a whole time-out, the case runs again
// with one four times as long. A wait that does not see the tool's work fails every run.
TEST(UpdateHelperWait, TheToolIsWaitedForWhileItWorks) {
  struct Case {
    std::string name;
    std::function<std::string(long bound_ms)> scenario;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"waits on nothing", [](long) { return std::string("sleep 600000\n"); }, false},
      {"works, then waits on nothing", [](long ms) { return "spin " + std::to_string(3 * ms) + "\nsleep 600000\n"; },
       false},
      // Last: skipped under Wine.
      {"works, then closes", [](long ms) { return "spin " + std::to_string(3 * ms) + "\nexit 0\n"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.closes && kelvo_test::running_under_wine())
      GTEST_SKIP() << "Wine answers for another process with the caller's own processor time";
    kelvo_test::TempDir dir;
    kelvo_test::FakeProgram fake(dir.path(), "tool");
    bool done = false;
    for (long bound_ms = 400; bound_ms <= 26000 && !done; bound_ms *= 4) {
      fake.scenario(c.scenario(bound_ms));
      auto program = os::ProgramFile::open(fake.path());
      ASSERT_TRUE(program.has_value());
      os::ChildSpec spec;
      spec.args = {fake.path().native()};
      spec.program = &*program;
      spec.cwd = dir.path();
      spec.stdin_null = true;
      auto tool = os::Child::spawn(spec);
      ASSERT_TRUE(tool.has_value());
      const auto handle = kelvo_test::open_process_handle(tool->pid());
      ASSERT_TRUE(handle.has_value());
      const uh::ParentHandle parent{static_cast<std::uintptr_t>(*handle), tool->pid()};
      const auto waited = uh::platform::wait_for_parent(
          parent, static_cast<std::uint64_t>(bound_ms / 1000), static_cast<std::uint32_t>(bound_ms % 1000) * 1000000U);
      if (waited) {
        EXPECT_TRUE(c.closes) << "a tool that waits on nothing was waited for to its end";
        done = true;
      } else {
        EXPECT_EQ(waited.error().message, std::string(uh::kKelvoDidNotClose));
        EXPECT_EQ(waited.error().kind, kelvo_base::ErrorKind::Busy);
        done = !c.closes;
      }
      tool->kill();
      tool->wait();
    }
    EXPECT_TRUE(done) << "a tool at work was given up on at every time-out";
  }
}

}  // namespace update_helper_wait_test
