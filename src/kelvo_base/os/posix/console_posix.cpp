#include <csignal>

#include "kelvo_base/os/console.hpp"

namespace kelvo_base::os {

std::vector<ProcessArgument> process_arguments(int argc, char** argv) {
  std::vector<ProcessArgument> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.push_back(ProcessArgument::from_utf8(argv[i]));
  return args;
}

void prepare_console() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kelvo_base::os
