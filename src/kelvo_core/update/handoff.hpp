#pragma once
// The tool's last step of an update: the proposal written into the staging folder, the staged
// update helper started detached with the proposal's path and a handle of this process in its
// environment, and its acknowledgement "ready <id>" awaited on its standard output. Once
// acknowledged the helper waits for this process to end before it touches the installation;
// a helper that goes the whole time-out without acknowledging, writing or using processor time
// is killed, and nothing has changed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/process.hpp"
#include "kelvo_core/update/proposal.hpp"
#include "kelvo_core/update/staging.hpp"

namespace kelvo_core::update {

inline constexpr std::chrono::milliseconds kAcknowledgementTimeout{60000};
inline constexpr std::string_view kHelperSilent = "The update helper did not start; nothing was changed";

// Windows creation flags of the helper: first out of the tool's job (when one allows it) and
// without a console window, then without a window alone.
inline constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;

// A started helper: the process (detached) and the read end of its standard output.
struct HelperChild {
  kelvo_base::os::Child process;
  kelvo_base::os::PipeReader output;
};

// The helper's environment: this process's own with OSTRELIN_UPDATE_PROPOSAL and
// OSTRELIN_UPDATE_PARENT set and OSTRELIN_KELVO_UPDATE_JOURNAL removed (on Windows the
// names compare without regard to case).
kelvo_base::os::EnvironmentPairs helper_environment(const kelvo_base::os::EnvironmentPairs& own,
                                                    const std::filesystem::path& proposal, std::string_view parent);

// The first line of the output that holds "ready ": the text after its last occurrence,
// white space trimmed. None at the end of the output, on a read error, or at a line that is not
// valid UTF-8 before such a line. Lines end at "\n", with a "\r" before it dropped. Every byte
// read is added to `read` when given, for a waiter that tells progress by it.
std::optional<std::string> read_acknowledgement(kelvo_base::os::PipeReader& output,
                                                std::atomic<std::uint64_t>* read = nullptr);

// Starts `helper` as the update helper for the proposal at `proposal`.
kelvo_base::Result<HelperChild> spawn_helper(const Program& helper, const std::filesystem::path& proposal);

// Writes "proposal.json" (it must not exist yet), starts the helper and waits for its
// acknowledgement for as long as the helper makes progress (output, processor time), giving up
// once it has made none for `timeout`. {"status": "handed_off", "helper_pid", "proposal",
// "version"}. The staging folder is never removed.
kelvo_base::Result<kelvo_base::JsonObject> hand_off(const Staged& staged, const Program& helper,
                                                    std::chrono::milliseconds timeout = kAcknowledgementTimeout);

}  // namespace kelvo_core::update
