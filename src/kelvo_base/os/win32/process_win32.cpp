/*
 * Reports the host family as Windows and the id of this process.
 */
#include <windows.h>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

HostFamily host_family() { return HostFamily::Windows; }

std::uint32_t current_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace kelvo_base::os
