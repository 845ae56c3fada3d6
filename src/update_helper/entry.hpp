#pragma once
// ostrelin-update-helper: replaces the package's files while the tool and the game are closed.

namespace ostrelin_update_helper {

// Reads the environment, runs the helper and answers its exit code (0 to 5).
int main();

}  // namespace ostrelin_update_helper
