#include "kelvo_native/worker_job.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"
#include "kelvo_native/pyerr.hpp"

namespace kelvo_native::worker_job {

namespace {

namespace os = kelvo_base::os;

kelvo_base::KelvoError os_failure(const os::OsError& error) { return pyerr::io_failure(error, pyerr::os_error(error)); }

[[noreturn]] void end_with_owner() {
  // The install is abandoned where it stands: only buffered output is flushed, and the
  // helpers go first so that none outlives the worker.
  os::kill_all_children();
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(kOwnerGoneExitStatus);
}

}  // namespace

kelvo_base::Status bind_worker_lifetime() {
  if (auto bound = os::bind_lifetime_to_process(); !bound) return kelvo_base::fail(os_failure(bound.error()));
  return {};
}

kelvo_base::Status watch_owner(std::int64_t owner_pid) {
  if (owner_pid < 1 || owner_pid == static_cast<std::int64_t>(os::current_pid())) {
    return kelvo_base::fail(kelvo_base::KelvoError::invalid("Invalid worker owner PID"));
  }
  auto watch = os::ProcessWatch::open(owner_pid);
  if (!watch) return kelvo_base::fail(os_failure(watch.error()));
  try {
    std::thread watcher([watch = std::move(*watch)]() mutable {
      os::set_current_thread_name("KelvoOwnerLifetime");
      // A failed wait only ends the watch; the worker then runs on unwatched.
      if (watch.wait_for_end()) end_with_owner();
    });
    watcher.detach();
  } catch (const std::system_error& e) {
    return kelvo_base::fail(os_failure(os::OsError::from_errno(e.code().value())));
  }
  return {};
}

}  // namespace kelvo_native::worker_job
