/*
 * Runs the update helper on arguments taken from the environment, after preparing the console.
 */
#include "update_helper/entry.hpp"

#include "kelvo_base/os/console.hpp"
#include "kelvo_core/update/helper_args.hpp"
#include "kelvo_core/update/helper_run.hpp"

namespace ostrelin_update_helper {

int main() {
  kelvo_base::os::prepare_console();
  const int code = kelvo_core::update_helper::run(kelvo_core::update_helper::HelperArgs::from_environment());
  // POSIX keeps only the low eight bits, so 256 would otherwise read as 0, success.
  return code >= 0 && code <= 255 ? code : 1;
}

}  // namespace ostrelin_update_helper
