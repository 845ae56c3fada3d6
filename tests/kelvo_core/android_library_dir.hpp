#pragma once
// The native library folder of the Android installations in this test program. The catalog
// keeps the first folder set in a process and refuses any other, so every test that works on
// an Android installation uses this one folder; tests run one after another and each empties
// it before writing the libraries it needs.
#include <filesystem>

#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

inline const std::filesystem::path& android_library_dir() {
  static const TempDir dir;
  return dir.path();
}

// The folder, emptied.
inline const std::filesystem::path& fresh_android_library_dir() {
  const std::filesystem::path& dir = android_library_dir();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) kelvo_test::remove_all(entry.path());
  return dir;
}

}  // namespace kelvo_test
