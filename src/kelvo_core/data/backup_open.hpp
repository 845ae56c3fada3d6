#pragma once
// Opening a backup ZIP and proving it whole before anything is taken from it: its member
// directory, its manifest for the expected game, a one-to-one match of members and manifest
// entries, and the size and SHA-256 of every member. Also the small operations that planning,
// restoring and the data actions share: the revision installed in a data root, the folder stamp
// of a moment, the chain of enclosing inventory entries and two case-ignoring path comparisons.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "kelvo_core/data/backup_manifest.hpp"

namespace kelvo_core::backup {

using kelvo_base::CancelToken;
using kelvo_base::Status;

// The manifest member is read up to this many bytes; a longer manifest fails to parse.
inline constexpr std::uint64_t kMaxManifestBytes = 64ull * 1024 * 1024;

// A backup that passed every check of open_backup_for_game. The archive is not kept open:
// whoever needs a member opens the file again and reads it with copy_member, which proves the
// member again on every read.
struct OpenedBackup {
  std::filesystem::path path;  // the backup file as the caller named it
  Manifest manifest;
};

// Opens the file and reads its ZIP directory. Failures: "Cannot open <path>: <cause>" (from the
// OS error), "Cannot read <path>: <cause>" when reading fails, and "<path> is not a zip backup"
// (UnsupportedFormat) for anything that is not a readable ZIP archive.
Result<kelvo_base::zip::Archive> open_archive(const std::filesystem::path& path);

// Opens a backup of `game` (1 to 64 of "0"-"9", "a"-"z", "_") and proves it whole: unique,
// readable member names, a manifest that parses for this game (and, when a list is given, one
// of these revisions), exactly one member per manifest entry and nothing else, and every
// member's size and SHA-256 as the manifest lists them. Nothing is written anywhere.
Result<OpenedBackup> open_backup_for_game(const std::filesystem::path& path, std::string_view game,
                                          std::optional<std::span<const std::string>> supported_recipes,
                                          const CancelToken& cancel);

// Everything open_backup_for_game proves but the bytes of the members: for a caller that
// reads every member anyway and proves each one as it reads it (copy_member), and proves the
// members it does not read with prove_members, all before it changes anything. Each member
// is then inflated once instead of twice.
Result<OpenedBackup> open_backup_unread(const std::filesystem::path& path, std::string_view game,
                                        std::optional<std::span<const std::string>> supported_recipes);

// Proves the members of these entries, in order, as open_backup_for_game does: the first
// failure of copy_member is the result.
Status prove_members(const std::filesystem::path& path, std::span<const ManifestEntry* const> entries,
                     const CancelToken& cancel);

// Copies the member of `entry` into `writer`, refusing a member that is missing or not a
// regular file (a folder name or a symbolic link), and proving its size and SHA-256 against the
// entry; at most one byte more than the entry's size is read. On a mismatch the bytes already
// written stay in the writer for the caller to discard.
Status copy_member(kelvo_base::zip::Archive& archive, const ManifestEntry& entry,
                   kelvo_base::hashing::ByteWriter& writer, const CancelToken& cancel);

// The "recipe" of "active-title.json" in the data root; none when the file is missing,
// unreadable or not a JSON object, or when the recipe is absent, not text or empty.
std::optional<std::string> installed_recipe(const std::filesystem::path& data_root);

// The moment in UTC as YYYYMMDD-HHMMSS.
std::string stamp(std::chrono::system_clock::time_point moment);

// Whether `path` lies within `folder` (or is it), compared component by component after
// lowercasing both texts; "/" and, on Windows, "\" separate components, and repeated or
// trailing separators and "." components do not count.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether the two paths' texts are equal after lowercasing both; nothing else is normalised.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The entries that enclose `entry`, nearest first: starting from its parent name, the first
// entry (in inventory order) of that logical name, then that entry's parent, and so on. The
// walk ends at an entry without a parent or at a name that is not in the inventory; it never
// visits more entries than the inventory has, so a damaged chain cannot loop. `Entry` needs a
// `logical_name` text and an optional `parent` name.
template <class Entry>
std::vector<const Entry*> ancestors(std::span<const Entry> inventory, const Entry& entry) {
  std::vector<const Entry*> chain;
  const auto* parent = &entry.parent;
  while (*parent && chain.size() < inventory.size()) {
    const Entry* found = nullptr;
    for (const Entry& candidate : inventory) {
      if (candidate.logical_name == **parent) {
        found = &candidate;
        break;
      }
    }
    if (found == nullptr) break;
    chain.push_back(found);
    parent = &found->parent;
  }
  return chain;
}

}  // namespace kelvo_core::backup
