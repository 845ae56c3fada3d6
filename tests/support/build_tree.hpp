#pragma once
// Where this build's tree and the checkout lie, as the host names them. Kept in one source file
// so the absolute folders reach only one compile line.
#include <string>

namespace kelvo_test {

// The build folder (the one holding "fakes/", "src/", …), as a host path text.
const std::string& binary_dir();
// The checkout's root, as a host path text.
const std::string& source_dir();

}  // namespace kelvo_test
