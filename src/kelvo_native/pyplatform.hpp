#pragma once
// The platform string: one short, filename-safe text naming the operating system, in the
// form the earlier tool's platform query gave ("Windows-10-10.0.19045-SP0",
// "Linux-6.1.0-13-amd64-x86_64-with-glibc2.36").
#include <string>
#include <vector>

#include "kelvo_base/os/system.hpp"

namespace kelvo_native::pyplatform {

// The platform string of the running host; never fails.
std::string platform();

// The Windows form for one version record.
std::string windows_platform(const kelvo_base::os::WindowsVersion& version);
// The release name for a version: the client table for workstations (product type 1), the
// server table for every other type; empty below 6.0.
std::string windows_release(const kelvo_base::os::WindowsVersion& version);
// The form for a POSIX host: system, release, machine, "with", C library and its version.
std::string unix_platform(const kelvo_base::os::UnixVersion& version);

// Trims each part, drops the empty ones, joins the rest with "-" and makes the result safe
// as a file name: blanks become "_", path and quoting characters "-", "unknown" goes, runs
// of "-" fold to one and trailing "-" go.
std::string join_parts(const std::vector<std::string>& parts);

}  // namespace kelvo_native::pyplatform
