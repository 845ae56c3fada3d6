#pragma once
// The journaled restore: a journal written before any destination changes, a verified snapshot
// of every file that will be overwritten or deleted, each destination's new contents built
// beside it, and the exchange of every destination by two renames, category by category, with
// the journal rewritten after every step. A failed apply is settled (rolled back) at once; an
// interrupted one is settled by the next recovery.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/data/restore_plan.hpp"
#include "kelvo_core/installation/layout.hpp"

namespace kelvo_core::restore {

using kelvo_base::Status;

// Stage word, bytes done so far, total bytes.
using ByteProgress = std::function<void(std::string_view stage, std::uint64_t done, std::optional<std::uint64_t> total)>;

// The free space a restore keeps beyond what it writes.
inline constexpr std::uint64_t kRestoreSpareBytes = 64ull * 1024 * 1024;
// The five categories a restore exchanges, in the order it exchanges them.
inline constexpr Category kSwapOrder[] = {Category::Saves, Category::SaveStates, Category::Settings,
                                          Category::Textures, Category::Enhancements};

// The free-space refusal: none when `available` is unknown or at least `required` plus the
// spare bytes.
std::optional<kelvo_base::KelvoError> space_refusal(std::uint64_t required, std::optional<std::uint64_t> available);

// The journal's object for one group.
JsonValue journal_group(const Group& group, std::string_view restore_id);

// Snapshot, staging, swap and commit of a plan whose journal is already on disk; undoes
// nothing itself.
Status apply(const RestorePlan& plan, const std::filesystem::path& backup_path, std::string_view restore_id,
             const std::filesystem::path& restore_folder, const std::filesystem::path& journal_path,
             JsonValue& journal, const ByteProgress& progress, const CancelToken& cancel);

struct JournaledRestore {
  std::filesystem::path folder;
  std::filesystem::path journal;
  // The previous contents the restore could not remove after its exchange (their drive
  // unplugged meanwhile): the journal stays committed, and the recovery removes them once the
  // drive is back.
  std::vector<std::filesystem::path> left;
};

// Everything a restore does once its locks are held, the plan made and the space checked: the
// restore folder, the first journal, the apply and, when it fails, the settlement. `now` names
// the folder and stamps the journal.
Result<JournaledRestore> run_journaled(const RestorePlan& plan, std::chrono::system_clock::time_point now,
                                       const ByteProgress& progress, const CancelToken& cancel);

// Restores the backup at `backup_path` into the inventoried installation under its quiescence
// and returns the result document ("ostrelin_restore_result_v1").
Result<JsonValue> restore(const inventory::Inventory& inventory, const std::filesystem::path& backup_path,
                          const RestoreOptions& options, const ByteProgress& progress, const CancelToken& cancel);

// What restoring the backup would do; nothing is locked or written.
Result<RestorePlan> restore_preview(const inventory::Inventory& inventory, const std::filesystem::path& backup_path,
                                    const RestoreOptions& options, const CancelToken& cancel);

}  // namespace kelvo_core::restore
