/*
 * Wraps the program's arguments and sets how the process reacts to SIGPIPE and SIGINT.
 */
#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "kelvo_base/os/console.hpp"
#include "kelvo_base/os/interrupt.hpp"

namespace kelvo_base::os {

std::vector<ProcessArgument> process_arguments(int argc, char** argv) {
  std::vector<ProcessArgument> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.push_back(ProcessArgument::from_utf8(argv[i]));
  return args;
}

// With SIGPIPE ignored, a write to a pipe without readers fails with EPIPE instead of ending the
// process.
void prepare_console() { std::signal(SIGPIPE, SIG_IGN); }

void end_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  // The default action alone is not enough: a SIGINT blocked in this thread would stay pending.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

}  // namespace kelvo_base::os
