#pragma once
// Bringing a restore journal to one of its final states: a journal that reached "committed" is
// finished ("complete"), any other is undone ("rolled_back"); and the recovery that settles
// every unfinished journal of a data root with the game and other instances kept away.
#include <filesystem>
#include <optional>
#include <span>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/installation/layout.hpp"

namespace kelvo_core::restore {

// Settles the journal and returns {"journal", "outcome", "snapshot"}. The journal's paths are
// trusted only as the restore wrote them: each group's "new" and "old" must be the siblings of
// its destination for this folder's restore id, and no destination may hold the restore
// folder or one of `roots`; otherwise nothing is touched. Every step is safe to repeat.
kelvo_base::Result<kelvo_base::JsonValue> settle(const std::filesystem::path& journal_path,
                                                 const kelvo_base::CancelToken& cancel,
                                                 std::span<const std::filesystem::path> roots = {});

// Settles every unfinished restore of the data root, newest first, under the installation's
// quiescence; none (and no lock taken) when nothing is pending.
kelvo_base::Result<std::optional<kelvo_base::JsonValue>> recover_pending(const std::filesystem::path& activation_root,
                                                                          const std::filesystem::path& data_root,
                                                                          const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_core::restore
