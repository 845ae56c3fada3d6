// ostrelin-kelvo: the preparation and maintenance tool's console program.
#include "kelvo_base/os/console.hpp"
#include "kelvo_cli/entry.hpp"
#include "kelvo_cli/output.hpp"

int main(int argc, char** argv) {
  kelvo_base::os::prepare_console();
  const auto args = kelvo_base::os::process_arguments(argc, argv);
  return ostrelin_kelvo::main(args, ostrelin_kelvo::system_console());
}
