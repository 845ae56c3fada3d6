#pragma once
// What the update helper takes from its environment: the proposal to apply and the tool to wait
// for. The program reads no command-line arguments.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvo_base::os {
class EnvLookup;
}

namespace kelvo_core::update_helper {

// The tool that started the helper: an inherited handle to its process (a process handle on
// Windows, a pidfd on Linux) and its process id.
struct ParentHandle {
  std::uintptr_t handle = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const ParentHandle&, const ParentHandle&) = default;
};

// OSTRELIN_UPDATE_PARENT: "<handle>:<pid>", two unsigned decimal numbers (digits, one optional
// leading "+", no overflow). None for anything else.
std::optional<ParentHandle> parse_parent(std::string_view text);

struct HelperArgs {
  std::optional<std::filesystem::path> proposal;  // OSTRELIN_UPDATE_PROPOSAL, none when unset or empty
  std::optional<ParentHandle> parent;             // OSTRELIN_UPDATE_PARENT

  static HelperArgs from_environment();
  static HelperArgs from_environment(const kelvo_base::os::EnvLookup& env);
};

}  // namespace kelvo_core::update_helper
