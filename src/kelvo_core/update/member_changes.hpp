#pragma once
// What an update does to each member of the installed package: add it, replace it (its
// recorded content changed, or the file on disk is missing or was changed locally), remove it
// (the new package no longer lists it and it is still on disk), or leave it alone. The decision
// compares the installed manifest, the new manifest and the files on disk now (live digests).
// Also the paths an update must never touch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_core/update/package_inventory.hpp"

namespace kelvo_core::package_inventory {

// In this order.
enum class ChangeAction { Replace, Add, Remove };

// "replace", "add", "remove".
std::string_view code(ChangeAction action);

// One member the update acts on. Add has only `new_record`, Remove only `old_record`, Replace
// both.
struct Change {
  std::string path;  // relative to the package root, "/"-separated
  ChangeAction action = ChangeAction::Replace;
  std::optional<FileRecord> old_record;  // as the installed manifest (or the disk) records it
  std::optional<FileRecord> new_record;  // as the new package records it

  friend bool operator==(const Change&, const Change&) = default;
};

struct ChangeSet {
  // The runtime executable first, the rest of the runtime folder next, then every other
  // member, the front end last; by path within each group.
  std::vector<Change> changes;
  // Members whose file on disk differs from the installed record, or that stand on disk
  // unlisted where the new package adds them; in byte order.
  std::vector<std::string> locally_modified;
  // Members both manifests list that need nothing.
  std::uint64_t unchanged = 0;
};

// The changes that turn the package at `root`, installed from `installed`, into `next`. A
// member on disk that is a folder, a link or anything but a plain file, or that another
// program holds, stops the derivation.
kelvo_base::Result<ChangeSet> derive_changes(const std::filesystem::path& root, const ReleaseManifest& installed,
                                             const ReleaseManifest& next);

// None when nothing can be seen at the path; the empty text when a plain file stands there
// with another size than `recorded_bytes` (it is not read); otherwise its SHA-256. Refused
// with "{path} is not a regular file" for a folder, a link or junction, or a special file.
kelvo_base::Result<std::optional<std::string>> live_digest(const std::filesystem::path& path,
                                                           std::uint64_t recorded_bytes);

// The file's SHA-256 as lowercase hexadecimal; a file another program holds gives held_file.
kelvo_base::Result<std::string> live_file_digest(const std::filesystem::path& path);

// "Close Ostrelin before updating: {path} is in use by {holders}" (kind Busy, operation
// PackageReplace, reason VerifiedFileHolder, the path in its paths); the holders are named by
// program and process id, or "another program" when they cannot be told.
kelvo_base::KelvoError held_file(const std::filesystem::path& path);

// Whether an update must never add, replace or remove this member path: the installation's
// data, logs, save states, private plug-ins, update and staging folders, activation state,
// and the root runtime, title library and playable-title executable with their profiles.
bool preserved(std::string_view path);

}  // namespace kelvo_core::package_inventory

namespace kelvo_core::update {

// The changes of the manifest and signature files themselves, which no manifest lists: the new
// manifest (always added or replaced), the installed manifest when the new one lies elsewhere,
// and the signature beside the new manifest (added, replaced, or removed when the new package
// has none). `signature_bytes` are the new package's signature file, none without one.
kelvo_base::Result<std::vector<package_inventory::Change>> metadata_changes(
    const std::filesystem::path& root, std::string_view installed_relative,
    const package_inventory::ReleaseManifest& next, const std::optional<std::string>& signature_bytes);

}  // namespace kelvo_core::update
