#pragma once
// Bringing a restore journal to one of its final states: a journal that reached "committed" is
// finished ("complete"), any other is undone ("rolled_back"); and the recovery that settles
// every unfinished journal of a data root with the game and other instances kept away.
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/installation/layout.hpp"

namespace kelvo_core::inventory {
struct Inventory;
}

namespace kelvo_core::restore {

// Where a settlement may act: the destinations a restore of this installation writes.
struct SettleBounds {
  // The installation's roots (activation root, data root and the like): a destination may lie
  // strictly inside one of them, but never be one or hold one.
  std::vector<std::filesystem::path> roots;
  // The locations the inventory names for the user's files, routed ones included: a
  // destination may be one of them or lie inside one.
  std::vector<std::filesystem::path> locations;
};

// The bounds of an inventoried installation: its four roots and the locations of every
// category a restore exchanges.
SettleBounds settle_bounds(const inventory::Inventory& inventory);

// Settles the journal and returns {"journal", "outcome", "snapshot"}, and "kept" when it left
// anything unproven. The journal's paths are trusted only as the restore wrote them: each
// group's "new" and "old" must be the siblings of its destination for this folder's restore id;
// the destination must lie within `bounds`, neither it nor a folder between it and the root or
// location that admits it may be a link, and it may not hold the restore folder. For a
// destination in none of the roots (a routed save folder) nothing there is removed unless the
// identities the restore recorded match what is on disk; otherwise the exchange's renames are
// reversed and what stays unproven keeps its restore name and is listed under "kept". A
// group there that recorded no identity once its exchange began is refused as naming paths
// its restore did not write. An identity recorded under another volume number proves what it
// names by its file number alone where numbers last and the whole group's volume came back
// under one other number (a remount). Inside the roots too, only what the restore moved aside
// is moved back, and a "new" sibling that an identity disproves stays (named under "kept").
// A group outside the roots whose place is away (the drive that holds it not plugged in) is
// refused, naming the missing folder, so that the journal stays pending until it is back. Any
// refusal comes before anything is touched. Every step is safe to repeat.
kelvo_base::Result<kelvo_base::JsonValue> settle(const std::filesystem::path& journal_path,
                                                 const kelvo_base::CancelToken& cancel, const SettleBounds& bounds);

// Settles every unfinished restore of the data root, newest first, under the installation's
// quiescence, after removing what stopped journal writes left in the restore folders; none
// (and no lock taken) when nothing is pending. The answer is the last settlement's, its "kept"
// listing what every one of them kept. The destinations must lie in
// the activation or data root, or in one of `locations` (the inventory's, see settle_bounds).
kelvo_base::Result<std::optional<kelvo_base::JsonValue>> recover_pending(
    const std::filesystem::path& activation_root, const std::filesystem::path& data_root,
    const kelvo_base::CancelToken& cancel, std::span<const std::filesystem::path> locations = {});

}  // namespace kelvo_core::restore
