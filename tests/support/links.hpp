#pragma once
// Test-only: symbolic links on both builds (the Windows C++ library does not make them).
#include <filesystem>
#include <string>

namespace kelvo_test {

// Makes `link` point to `target`; empty on success, else why it could not be made here.
std::string make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace kelvo_test
