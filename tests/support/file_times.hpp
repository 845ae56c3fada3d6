#pragma once
// Test-only: sets a file's last-write time exactly, before 1970 and after 2262 included.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvo_test {

// Seconds since 1970-01-01T00:00:00Z (negative before it) and nanoseconds within the second;
// Windows keeps 100-nanosecond steps. Empty on success, else why it could not be set.
std::string set_last_write_time(const std::filesystem::path& p, std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace kelvo_test
