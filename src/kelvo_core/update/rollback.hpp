#pragma once
// The rollback of an update: the installation put back to the package it had before, from the
// journal and the update folder alone, whatever step the update reached. On success the result
// "rolled_back" is written and the update's traces are discarded; on failure the journal turns
// "recovery_failed", the result "recovery_required", and every backup and previous file stays
// for the next attempt. Files already put back are left alone, so a rollback can be repeated.
#include <filesystem>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::update_journal {

class Journal;

inline constexpr std::string_view kBackupDamaged = "A backup of the previous activation is missing or damaged";
inline constexpr std::string_view kTargetOutside =
    "The update journal names an activation file outside the installation";

// `reason` becomes the result's "error" on success and leads the journal's "error" on failure.
// The files it restores or removes must lie in the activation root or in `data_root`, the data
// root the caller resolved itself (an empty path names none). The caller holds the update gate
// exclusively.
kelvo_base::Result<kelvo_base::JsonValue> rollback(Journal& journal, std::string_view reason,
                                                   const std::filesystem::path& data_root = {});

// Refuses, as an unreadable journal, one that sets bounds of its own: a "data_root" text that is
// not `data_root`, or an activation target outside the activation root and `data_root`. A
// forged journal must not make a recovery delete or overwrite files elsewhere.
kelvo_base::Status check_bounds(const Journal& journal, const std::filesystem::path& root,
                                const std::filesystem::path& data_root);

}  // namespace kelvo_core::update_journal
