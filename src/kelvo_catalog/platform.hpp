#pragma once
// The fixed table of release platforms: for each supported target triple, the eleven file
// and tool names that a release package for that target uses.
#include <span>
#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_catalog::platform {

// One row; every text is static.
struct ReleasePlatform {
  std::string_view target;
  std::string_view runtime;
  std::string_view front_end;
  std::string_view game_module;  // empty when the target ships none
  std::string_view title_aot_library;
  std::string_view build_profile;
  std::string_view compiler;
  std::string_view archiver;
  std::string_view aot_support_library;
  std::string_view package_extension;
  std::string_view game_executable;

  friend bool operator==(const ReleasePlatform&, const ReleasePlatform&) = default;
};

// The four rows: Windows, Linux, Android, macOS.
std::span<const ReleasePlatform> table();

// The row of the host this build runs on: Windows for the Windows build, Linux for the
// Linux build.
const ReleasePlatform& host_row();

// The row whose target equals the triple exactly; else kind IncompatibleTarget.
kelvo_base::Result<ReleasePlatform> for_target(std::string_view triple);

}  // namespace kelvo_catalog::platform
