/*
 * Puts a described tree on disk, entry by entry, stopping with an exception at the first one that
 * cannot be written.
 */
#include "support/file_tree.hpp"

#include <stdexcept>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_test::file_tree {

void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  auto written = kelvo_base::fsutil::atomic_write_bytes(path, bytes);
  if (!written) throw std::runtime_error(written.error().message);
}

void write_tree(const std::filesystem::path& root, const Files& files) {
  for (const auto& [relative, bytes] : files) {
    const std::filesystem::path target = root / kelvo_base::os::path_from_utf8(relative);
    // These eight characters mark a folder, so a file cannot have exactly them as its content.
    if (bytes == "<folder>") {
      std::filesystem::create_directories(target);
    } else {
      put(target, bytes);
    }
  }
}

}  // namespace kelvo_test::file_tree
