#pragma once
// The path rules that extraction, staging and publication apply to every path they are given.
#include <filesystem>

namespace kelvo_rom::paths {

// A leading "~" component becomes the value of USERPROFILE when that is set and not empty;
// any other path, or a "~" without USERPROFILE, comes back unchanged.
std::filesystem::path expand_user(const std::filesystem::path& p);

// The absolute form ("." and ".." folded), with its longest existing leading part replaced by
// the system's final path (links followed) and the rest appended. Never fails.
std::filesystem::path resolve(const std::filesystem::path& p);

// Whether `ancestor` is `p` or one of its ancestors, compared component by component.
bool starts_with(const std::filesystem::path& p, const std::filesystem::path& ancestor);

}  // namespace kelvo_rom::paths
