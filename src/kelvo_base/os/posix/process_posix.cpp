/*
 * Tells the host family and this process's id.
 */
#include <unistd.h>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

HostFamily host_family() { return HostFamily::Posix; }

// getpid cannot fail, so no negative value is cast.
std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace kelvo_base::os
