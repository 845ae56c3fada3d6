// ostrelin-kelvo: the preparation and maintenance tool's console program.
#include <cstdlib>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/os/console.hpp"
#include "kelvo_base/os/interrupt.hpp"
#include "kelvo_cli/entry.hpp"
#include "kelvo_cli/output.hpp"

int main(int argc, char** argv) {
  kelvo_base::os::end_on_interrupt();
  kelvo_base::os::prepare_console();
  const auto args = kelvo_base::os::process_arguments(argc, argv);
  const int status = ostrelin_kelvo::main(args, ostrelin_kelvo::system_console());
  // A question to a folder that did not answer may still wait on a thread of its own; the
  // output is written (unbuffered), and the process ends without waiting for that thread.
  if (kelvo_base::bounded_call::left_waiting()) std::_Exit(status);
  return status;
}
