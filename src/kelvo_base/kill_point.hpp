#pragma once
// Named points inside multi-step changes to the user's files (activation, restore, update)
// where a crash test may stop the process, to prove that every such change can be finished
// or undone from whatever it left on disk.
//
// A point does nothing but read one pointer unless a hook is installed. Only test programs
// install one (tests/support/kill_points); the release programs never do, so in them every
// point is a no-op.
#include <cstddef>
#include <string_view>

namespace kelvo_base::kill_point {

// Called with the point's name each time a point is reached, on the reaching thread.
using Hook = void (*)(std::string_view point);

// Installs the hook of this process; nullptr removes it.
void set_hook(Hook hook);

void reach(std::string_view point);
// The point `point` + "." + index, for a step repeated per file; the name is only built
// when a hook is installed.
void reach(std::string_view point, std::size_t index);

}  // namespace kelvo_base::kill_point
