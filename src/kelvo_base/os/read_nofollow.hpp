#pragma once
// Opening a regular file at a name itself, never through a link at that name. For reading an
// installation's own files, whose contents must never come from where a link planted at their
// name leads.
#include <filesystem>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// File::open_read_regular without following a link at the final component: a symbolic link (or
// name-surrogate reparse point) there is refused as File::open_read_nofollow refuses it, before
// anything it leads to is opened; a FIFO, device, socket or folder at the name is refused with
// not_regular_file(p), judged on the opened handle, and the open never waits.
OsResult<File> open_read_regular_nofollow(const std::filesystem::path& p);

}  // namespace kelvo_base::os
