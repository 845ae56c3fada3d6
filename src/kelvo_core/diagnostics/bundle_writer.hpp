#pragma once
// Writes the support bundle: a ZIP archive holding the planned members, each read, cut and
// redacted as its source requires, then "manifest.json". The archive is built in memory and
// written with one atomic write, so the path holds a complete bundle or what it held before.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_core::diagnostics {

struct BundlePlan;

inline constexpr std::string_view kBundleFormat = "ostrelin_support_bundle_v1";
inline constexpr std::string_view kRedactionNote =
    "Installation folders are <package>, <activation> and <data>; user names in paths are <user>.";

struct BundleSummary {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::vector<std::string> members;  // "manifest.json" last
};

kelvo_base::Result<BundleSummary> write_bundle(const BundlePlan& plan, const std::filesystem::path& path);

}  // namespace kelvo_core::diagnostics
