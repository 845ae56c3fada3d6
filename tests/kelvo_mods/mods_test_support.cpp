#include "mods_test_support.hpp"

#include "support/temp_dir.hpp"

namespace mods_test {

void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  kelvo_test::write_file(path, bytes);
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  put_file(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  const std::string text = kelvo_test::read_file(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace mods_test
