#pragma once
// Test-only: writes a small tree of files given as a map from "/"-separated paths to bytes, the
// form kill_points::tree reads a tree back in ("<folder>" standing for a folder).
#include <filesystem>
#include <map>
#include <string>

namespace kelvo_test::file_tree {

using Files = std::map<std::string, std::string>;

// Writes `bytes` to `path` by the system's own atomic write, making its folders first. Throws
// std::runtime_error when that fails.
void put(const std::filesystem::path& path, const std::string& bytes);

// Every entry of `files` below `root`: a "<folder>" entry as a folder, any other by put().
void write_tree(const std::filesystem::path& root, const Files& files);

}  // namespace kelvo_test::file_tree
