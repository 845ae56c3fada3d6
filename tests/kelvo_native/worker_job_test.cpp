// The install worker ends with its owner (exit 125) and its helpers end with it.
#include <gtest/gtest.h>

#include <thread>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"
#include "kelvo_native/pyerr.hpp"
#include "kelvo_native/worker_job.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_activity.hpp"

namespace os = kelvo_base::os;
namespace wj = kelvo_native::worker_job;
using kelvo_base::ErrorKind;
using kelvo_test::FakeProgram;
using kelvo_test::TempDir;

namespace {

os::Child start(const std::vector<os::OsString>& args, const std::filesystem::path& cwd, bool pipe_stderr = false) {
  os::ChildSpec spec;
  spec.args = args;
  spec.cwd = cwd;
  if (pipe_stderr) spec.stderr_mode = os::ChildOutput::Pipe;
  auto child = os::Child::spawn(spec);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

os::OsString S(const std::string& s) { return os::os_string_from_utf8(s); }

}  // namespace

TEST(WorkerLifetime, WorkerEndsWithItsOwnerAndTakesItsHelpersAlong) {
  TempDir tmp;
  FakeProgram owner(tmp.path() / "owner", "front-end");
  owner.scenario("sleep 600000\n");
  FakeProgram helper(tmp.path() / "helper", "Ostrelin");
  helper.scenario("grandchild 600000\nsleep 600000\n");
  FakeProgram worker(tmp.path() / "worker", "ostrelin-kelvo", "fake_worker");

  os::Child owner_process = start({owner.path().native()}, tmp.path());
  os::Child worker_process =
      start({worker.path().native(), S(std::to_string(owner_process.pid())), helper.path().native()}, tmp.path());

  // The helper and its own child are running under the worker. Two sanitized programs start
  // before the helper records itself, which on a busy machine can take a long while: waited for
  // until the worker and all it started stood still for two minutes.
  std::optional<kelvo_test::FakeRecord> rec;
  for (kelvo_test::TreeActivity starting(worker_process.pid());
       !(rec = helper.record()) && !starting.still_for(std::chrono::minutes(2));)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(rec.has_value());
  const auto grandchild = helper.grandchild_pid();
  ASSERT_TRUE(grandchild.has_value());
  EXPECT_TRUE(os::process_running(rec->pid));

  owner_process.kill();
  owner_process.wait();

  EXPECT_EQ(worker_process.wait(), static_cast<std::uint32_t>(wj::kOwnerGoneExitStatus));
  EXPECT_TRUE(kelvo_test::process_gone(rec->pid));
  EXPECT_TRUE(kelvo_test::process_gone(*grandchild));
}

TEST(WorkerLifetime, AnOwnerThatCannotBeWatchedIsRefused) {
  EXPECT_EQ(wj::watch_owner(0).error().message, "Invalid worker owner PID");
  EXPECT_EQ(wj::watch_owner(-4).error().message, "Invalid worker owner PID");
  const auto self = wj::watch_owner(static_cast<std::int64_t>(os::current_pid()));
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message, "Invalid worker owner PID");
  EXPECT_EQ(self.error().kind, ErrorKind::InvalidInput);
  EXPECT_FALSE(self.error().os_code.has_value());

  const auto too_big = wj::watch_owner(4294967296LL);
  ASSERT_FALSE(too_big.has_value());
  const bool windows = os::host_family() == os::HostFamily::Windows;
  const os::OsError invalid = windows ? os::OsError::windows(87) : os::OsError::from_errno(22);
  EXPECT_EQ(too_big.error().message, kelvo_native::pyerr::os_error(invalid));
  EXPECT_EQ(too_big.error().os_code, windows ? 87 : 22);

  // A process that has ended, and of which nobody holds a handle any more, cannot be opened.
  TempDir tmp;
  FakeProgram gone(tmp.path(), "ended");
  std::uint32_t pid = 0;
  {
    os::Child ended = start({gone.path().native()}, tmp.path());
    pid = ended.pid();
    ended.wait();
  }
  // Wine keeps an ended process open to others for a moment; wait until nobody can open it,
  // so that a watch started here could never end this test process.
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = !os::ProcessWatch::open(pid).has_value();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(closed);
  const auto r = wj::watch_owner(pid);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().os_code.has_value());
}

TEST(WorkerLifetime, TheWorkerReportsAWatchThatFails) {
  TempDir tmp;
  FakeProgram worker(tmp.path(), "ostrelin-kelvo", "fake_worker");
  FakeProgram helper(tmp.path(), "Ostrelin");
  os::Child w = start({worker.path().native(), S("0"), helper.path().native()}, tmp.path(), true);
  os::PipeReader err = w.take_stderr();
  std::string text;
  char buf[256];
  for (;;) {
    auto n = err.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  EXPECT_EQ(w.wait(), 3u);
  EXPECT_EQ(text.rfind("Invalid worker owner PID", 0), 0u);
  EXPECT_FALSE(helper.record().has_value());  // the install never started
}
