#pragma once
// Appending to a shared text file such as a log: open, write, close in one call.
#include <filesystem>
#include <string_view>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// Appends the bytes at the end of the file, creating it when missing. The file is open only
// for this call, and meanwhile other processes may read, write, rename or delete it (on
// Windows the handle shares read, write and delete). Anything but a regular file at the name
// (a FIFO, a device; on POSIX also a symbolic link) is refused, never written through.
OsResult<void> append_to_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace kelvo_base::os
