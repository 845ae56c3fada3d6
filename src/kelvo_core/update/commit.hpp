#pragma once
// The ends of an update: the commit that keeps the new package, the discard that clears an
// update's traces after a commit or a rollback, the check that the installation holds exactly
// one side of the journal, and the settling of an activation transaction that an interruption
// left inside the update. Callers hold the update gate exclusively.
#include <filesystem>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::update_journal {

class Journal;

// Builds the result "updated" and discards the update with it; the result, or the discard's
// failure.
kelvo_base::Result<kelvo_base::JsonValue> finish(const Journal& journal);

// Removes the update folder's "old" and "activation" and the staging folder's "package" (each
// absent one is fine), then its "proposal.json" (best effort), writes the result file and
// removes the journal, stopping at the first failure. Every step tolerates an earlier run
// having done it, so an interrupted discard can be repeated. Refused, with nothing removed,
// when the journal's paths do not all lie in its installation.
kelvo_base::Status discard_with(const Journal& journal, const kelvo_base::JsonValue& result);

// Whether every changed member holds the given side's file (its digest and size, or no file
// where that side has none) and, on the old side, the root runtime its recorded digest. A
// runtime executable missing from its folder is found under the playable-title name in the
// root, where older layouts place it.
kelvo_base::Status validate_tuple(const Journal& journal, bool new_side);

// Undoes an interrupted activation transaction of the journal's installation, when one is
// pending, with its targets confined to the activation root and `data_root` (the data root the
// caller resolved itself; an empty path names none).
kelvo_base::Status settle_inner_activation(const Journal& journal, const std::filesystem::path& data_root);

}  // namespace kelvo_core::update_journal
