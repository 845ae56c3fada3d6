#pragma once
// Paths in messages and paths from environment texts, both as UTF-8.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kelvo_base/os/files.hpp"

namespace kelvo_core::installation_detail {

inline std::string display(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

inline std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Creates a folder and its missing ancestors, with the failure as an OS error value.
inline kelvo_base::os::OsResult<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) return {};
#ifdef _WIN32
  if (ec.category() == std::system_category()) return std::unexpected(kelvo_base::os::OsError::windows(ec.value()));
#endif
  return std::unexpected(kelvo_base::os::OsError::from_errno(ec.value()));
}

}  // namespace kelvo_core::installation_detail
