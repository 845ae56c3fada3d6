#pragma once
// Settling an interrupted update from its journal: a committed update is finished, any other
// is rolled back. Also the removal of the staging folders earlier updates left behind, and the
// body of the job that does both for the front end.
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::abi {
class EventSink;
}

namespace kelvo_core::update_journal {

inline constexpr std::string_view kInterruptedReason = "The update was interrupted; the previous version was restored";
inline constexpr std::string_view kRecoveryBusy =
    "An update is in progress; wait until it finishes and Kelvo opens again";
inline constexpr std::string_view kJournalMoved = "The update journal belongs to another folder (the installation was moved)";

// None when the root has no update journal (the gate is not touched then); otherwise the result
// document of the finish or the rollback. The update gate is taken once, without waiting, and
// for a rollback the installation and game session locks too; all are released on return.
// `data_root` is the installation's data root as this tool resolves it (none: the activation
// root's own data folder). A journal naming another data root, or files outside the two roots,
// is refused as unreadable before anything changes.
kelvo_base::Result<std::optional<kelvo_base::JsonValue>> recover(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& data_root = std::nullopt);

}  // namespace kelvo_core::update_journal

namespace kelvo_core::update {

// Removes every ".update-" folder of the activation root except the one a pending journal
// names. A link with such a name is removed as a link; its target is never entered. Never
// fails: whatever cannot be read or removed is left.
void cleanup_stale(const std::filesystem::path& root);

// The "update_recover" job: recovery of the package's installation, then the clean-up.
// {"recovered": the recovery's result document, or null without a journal}; the layout's or
// the recovery's error, with nothing cleaned up.
// `data_root` is the request's data root, none for the installation's own.
kelvo_base::Result<kelvo_base::JsonValue> recover_installation(
    const std::filesystem::path& package_root, const std::optional<std::filesystem::path>& data_root = std::nullopt);
// The job body: one final event, succeeded with that result or the error's event.
void run_update_recover(const std::filesystem::path& package_root, const std::optional<std::filesystem::path>& data_root,
                        const abi::EventSink& sink);

}  // namespace kelvo_core::update
