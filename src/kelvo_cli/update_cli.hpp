#pragma once
// The update subcommand: recover an interrupted update (--recover), print the last update's
// result (--result), check an update and print what it would change (--plan), or check, stage
// and hand the update over to ostrelin-update-helper.
#include "kelvo_cli/args.hpp"

namespace ostrelin_kelvo {

class Console;

namespace update_cli {

// Prints exactly one document; 0 after a result, 1 after an error.
int run(Console& console, const args::UpdateArgs& a);

}  // namespace update_cli

}  // namespace ostrelin_kelvo
