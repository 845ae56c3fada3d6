#pragma once
// Helpers shared by the mods tests.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mods_test {

// Writes the file, creating its missing folders first.
void put_file(const std::filesystem::path& path, const std::string& bytes);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

}  // namespace mods_test
