#pragma once
// The steps that change an installation's files once its update journal exists: the root
// runtime set aside, every changed package member swapped while its previous bytes stay in the
// update folder, and the activation files backed up before the new tool rebinds them. Each
// step reads what it needs from the journal, so that an interrupted update can be undone from
// the journal and the update folder alone. The durable copy and the pruning of emptied
// folders serve the rollback too.
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_core::update_journal {

class Journal;

// A copy through a ".update-" temporary in the destination's folder, flushed to the disk and
// renamed over the destination: the destination is either untouched or wholly replaced. The
// copy cannot be cancelled.
kelvo_base::Status copy_synced(const std::filesystem::path& source, const std::filesystem::path& destination);

// Moves the recorded root runtime to ".kelvo-update/old/.root/<path>". Nothing happens when
// the journal records none, records that none stood there, or nothing stands there now.
kelvo_base::Status move_root_runtime_aside(const Journal& journal);

// Puts a copy of the set-aside root runtime back when nothing stands at its place: a rebind
// that found the game bound to an unchanged runtime and title library places none, and the
// installation cannot start its game without it. The set-aside file stays for a rollback.
kelvo_base::Status keep_root_runtime(const Journal& journal);

// Swaps the journal's changes in their order: a removed member moves to the update folder's
// "old"; a replaced member's previous bytes are kept there (a hard link, or a copy where the
// file system has none) before the staged file is renamed over it; an added member is renamed
// into place. The first error ends the loop; entries after it are not touched.
kelvo_base::Status replace_files(const Journal& journal);

// The activation files the rebind run may rewrite, in backup order: the runtime executable,
// the launch profile beside it and in the installation state folder, the active-title file,
// the runtime's two settings files and, when the active-title file names a prepared title,
// that title's state and installed-package files. Consecutive duplicates are dropped.
kelvo_base::Result<std::vector<std::filesystem::path>> activation_targets(const std::filesystem::path& root,
                                                                         const std::filesystem::path& data_root);

// Copies each target that is a regular file to ".kelvo-update/activation/<index>.bak", records
// every target with the digest of its backup (null for one that did not exist) as
// "activation_targets" and advances the journal to "rebinding". The first failed copy or
// digest is returned with the journal left as it was.
kelvo_base::Status back_up_activation(Journal& journal, std::span<const std::filesystem::path> targets);

// Removes the folders above a member that are now empty, up to but never including the root.
// Stops at the first folder it cannot remove; never fails.
void prune_empty_parents(const std::filesystem::path& root, std::string_view member);

}  // namespace kelvo_core::update_journal
