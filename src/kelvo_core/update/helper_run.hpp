#pragma once
// The update helper's one driving routine: recover an interrupted update when it was given no
// proposal, else check and acknowledge the proposal, wait for the tool to close, run the
// transaction, report how it ended and start the front end again.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "kelvo_base/error.hpp"
#include "kelvo_core/update/helper_args.hpp"

namespace kelvo_core::update {
struct Program;
}

namespace kelvo_core::update_helper {

// Exit codes of the helper program.
inline constexpr int kExitUpdated = 0;
inline constexpr int kExitInvalid = 2;
inline constexpr int kExitRolledBack = 3;
inline constexpr int kExitRefused = 4;
inline constexpr int kExitRecoveryRequired = 5;

inline constexpr std::string_view kStatusPrefix = "ostrelin-update-helper: ";
inline constexpr std::string_view kNotStartedByKelvo = "The update helper was not started by Kelvo";
inline constexpr std::string_view kKelvoDidNotClose = "Kelvo did not close, so the update did not start";

int run(const HelperArgs& args);

namespace platform {
// Waits for the tool behind the inherited handle to end, for as long as it keeps using
// processor time (a tool slow to close on a busy machine is still closing); refuses once it has
// used none for the time-out. Nothing to wait for without a handle.
kelvo_base::Status wait_for_parent(const std::optional<ParentHandle>& parent, std::uint64_t seconds,
                                   std::uint32_t nanoseconds);
}  // namespace platform

// Starts the front end detached, in the activation root, with no standard streams and without
// the update's variables. A failed start is noted in the result file as "relaunch_error".
void relaunch_kelvo(const std::filesystem::path& root, const update::Program& program);

}  // namespace kelvo_core::update_helper
