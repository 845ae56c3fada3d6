// Stands in for the tool's install-worker mode in tests: binds its lifetime, watches its
// owner, then runs one native helper through the child-process layer until something ends it.
//
//   fake_worker <owner-pid> <helper-program>
//
// Exit status: 125 when the owner ended (from the owner watch), 2 when the lifetime could not
// be bound, 3 when the owner could not be watched (its message on standard error), 0 when
// the helper ended by itself.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"
#include "kelvo_native/process.hpp"
#include "kelvo_native/worker_job.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  namespace wj = kelvo_native::worker_job;
  // Twice: the second call finds the lifetime already bound.
  for (int i = 0; i < 2; ++i) {
    if (auto bound = wj::bind_worker_lifetime(); !bound) {
      std::fprintf(stderr, "%s\n", bound.error().message.c_str());
      return 2;
    }
  }
  if (auto watched = wj::watch_owner(std::strtoll(argv[1], nullptr, 10)); !watched) {
    std::fprintf(stderr, "%s\n", watched.error().message.c_str());
    return 3;
  }
  kelvo_native::process::RunOptions options;
  options.cwd = ".";
  options.timeout = 600;
  const auto helper = kelvo_base::os::path_from_utf8(argv[2]);
  const auto done = kelvo_native::process::run_native({helper.native()}, options);
  return done ? 0 : 4;
}
