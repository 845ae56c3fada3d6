#pragma once
// What the backup and data actions leave in a data root that other parts look at without
// changing it: an unfinished restore, and the record of a removed prepared game.
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_base/error.hpp"

namespace kelvo_core::restore {

// The "journal.json" of the newest "restore-" folder under "backups" whose journal is a file
// that is neither "complete" nor "rolled_back" (a journal that cannot be read counts as
// unfinished; a folder without one holds nothing to settle), or none.
std::optional<std::filesystem::path> pending_restore(const std::filesystem::path& data_root);

// The refusal of a change that must wait for the recovery of the unfinished restore whose
// journal is `journal`: "An interrupted restore must be recovered first (<journal>)"
// (RecoveryRequired, operation Restore, reason InterruptedRestore).
kelvo_base::KelvoError pending_restore_error(const std::filesystem::path& journal);

// The first refusal of every change of an installation other than a restore and its recovery:
// pending_restore_error while a restore in `data_root` waits to be settled. A restore stopped
// half-way leaves the user's files between two states; what such a change wrote there would be
// undone by the recovery, or would be archived half-exchanged. A change that takes the
// installation's locks calls it right after them, so that no restore can begin between this
// check and its first write; the changes made without those locks call it before their first.
kelvo_base::Status refuse_while_restore_pending(const std::filesystem::path& data_root);

// Removes what stopped restores left in the "restore-" folders under "backups": a folder
// holding nothing but the temporaries of its journal's first write (the restore stopped before
// its journal existed), and the temporaries of a later journal write in any other. Only for a
// restore or a recovery that holds the installation quiet, so that no restore writes a journal
// meanwhile; failures are ignored.
void remove_stopped_restore_leftovers(const std::filesystem::path& data_root);

}  // namespace kelvo_core::restore

namespace kelvo_core::data_actions {

// The recipe of "prepared-game-removed.json" when that record loads and has its format.
std::optional<std::string> removed_recipe(const std::filesystem::path& data_root);

}  // namespace kelvo_core::data_actions
