#pragma once
// What a native service was asked to run, as UTF-8 texts the tests compare with literals.
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_native/services.hpp"

namespace kelvo_test {

inline std::vector<std::string> arg_texts(const kelvo_native::services::Args& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(kelvo_base::os::os_string_to_utf8(a));
  return out;
}

inline std::string path_text(const std::filesystem::path& p) { return kelvo_base::os::path_to_utf8(p); }

}  // namespace kelvo_test
