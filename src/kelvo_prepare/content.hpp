#pragma once
// A prepared title folder, loaded and proved whole: its content index, title state and
// process manifest agree, and the inputs asked for are unchanged since they were verified.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_prepare::content {

struct VerifiedInput {
  std::string kind;  // "code", "exheader" or "romfs"
  std::filesystem::path path;
  std::string sha256;  // lowercase hex
  std::uint64_t size = 0;
};

struct PreparedContent {
  std::filesystem::path directory;
  kelvo_base::JsonObject index;  // content.tap
  kelvo_base::JsonObject state;  // kelvo-state.json
  std::vector<VerifiedInput> inputs;

  const VerifiedInput* input(std::string_view kind) const;
};

// Loads the folder and re-hashes the inputs of the kinds listed (none, "code", or all three).
kelvo_base::Result<PreparedContent> load_prepared_content(const std::filesystem::path& directory,
                                                          std::span<const std::string_view> kinds,
                                                          const kelvo_base::CancelToken& cancel);

// The text unchanged when it already starts with the prefix, else prefix + ": " + text.
std::string prefixed(std::string_view prefix, std::string_view text);

}  // namespace kelvo_prepare::content
