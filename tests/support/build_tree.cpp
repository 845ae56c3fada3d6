/*
 * Gives the build and source folders, fixed at compile time by two macros.
 */
#include "support/build_tree.hpp"

namespace kelvo_test {

const std::string& binary_dir() {
  static const std::string dir = KELVO_BINARY_DIR;
  return dir;
}

const std::string& source_dir() {
  static const std::string dir = KELVO_SOURCE_DIR;
  return dir;
}

}  // namespace kelvo_test
