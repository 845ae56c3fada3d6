#pragma once
// Package paths: "/"-separated texts relative to a root, turned into host paths.
#include <filesystem>
#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_catalog::paths {

// The root with each "/"-separated component of `relative` pushed on ("." components are
// skipped, an empty one adds a separator). A text that could lead outside the root is
// refused: one that begins with "/" or "\", or has a ".." component, a "\" or a ":" in a
// component (a Windows separator, drive or stream). Kind InvalidInput.
kelvo_base::Result<std::filesystem::path> join_posix(const std::filesystem::path& root, std::string_view relative);

}  // namespace kelvo_catalog::paths
