#pragma once
// The ordering of package version texts ("v1.4.0", "1.0.0-rc.1+build"), used to ask before an
// older package replaces the one that installed the title.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_core::refresh {

struct ParsedVersion {
  std::vector<std::uint64_t> core;      // at least one component
  std::vector<std::string> prerelease;  // empty for a release
};

// White space trimmed, leading lowercase "v"s dropped, build information after "+" ignored;
// none when the core or a pre-release identifier is malformed.
std::optional<ParsedVersion> parse_version(std::string_view text);

// The first version relative to the second; none when either does not parse. Missing core
// components count as 0, a release is greater than its pre-releases, numeric identifiers
// compare by value and below text ones, text identifiers by bytes.
std::optional<std::strong_ordering> compare_versions(std::string_view first, std::string_view second);

}  // namespace kelvo_core::refresh
