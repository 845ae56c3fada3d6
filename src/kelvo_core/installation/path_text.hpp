#pragma once
// Paths in messages and paths from environment texts, both as UTF-8, and folder creation
// with its failure as an OS error value.
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_core::installation_detail {

using kelvo_base::Result;

inline std::string display(const std::filesystem::path& p) { return kelvo_base::os::path_to_utf8(p); }

inline std::filesystem::path from_utf8(std::string_view text) { return kelvo_base::os::path_from_utf8(text); }

// Stamps an operation on an error that does not name one yet.
inline kelvo_base::KelvoError with_default_operation(kelvo_base::KelvoError e, kelvo_base::ErrorOperation operation) {
  if (!e.operation) e.operation = operation;
  return e;
}

// A folder of the installation's own below its activation root (the state folder "data" and its
// ".kelvo-activation"), made where missing; what else stands at any of their names is removed as
// itself (kelvo_base::fsutil::make_own_folders).
inline kelvo_base::os::OsResult<void> create_own_folder(const std::filesystem::path& activation_root,
                                                         const std::filesystem::path& folder) {
  return kelvo_base::fsutil::make_own_folders(activation_root, folder);
}

}  // namespace kelvo_core::installation_detail
