#pragma once
// What the backup and data actions leave in a data root that other parts look at without
// changing it: an unfinished restore, and the record of a removed prepared game.
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo_core::restore {

// The "journal.json" of the newest "restore-" folder under "backups" whose journal is a file
// that is neither "complete" nor "rolled_back" (a journal that cannot be read counts as
// unfinished; a folder without one holds nothing to settle), or none.
std::optional<std::filesystem::path> pending_restore(const std::filesystem::path& data_root);

// Removes the "restore-" folders under "backups" that a restore stopped before its journal
// existed left: folders holding nothing but the temporaries of the journal's first write. Only
// for a restore that holds the installation quiet, so that no restore runs meanwhile; failures
// are ignored.
void remove_unjournaled_restores(const std::filesystem::path& data_root);

}  // namespace kelvo_core::restore

namespace kelvo_core::data_actions {

// The recipe of "prepared-game-removed.json" when that record loads and has its format.
std::optional<std::string> removed_recipe(const std::filesystem::path& data_root);

}  // namespace kelvo_core::data_actions
