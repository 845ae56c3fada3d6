#pragma once
// The package a user downloaded for an update: the release ZIP archive as downloaded, or a
// folder it was extracted into. Opens the archive and refuses one whose members are unsafe or
// ambiguous, reads single members by their package-relative path ("docs/release-manifest.json"),
// reads the new release manifest and has its signature verified, compares the archive's
// members with the manifest, and lists the revisions the new precompiled catalogue supports.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_core/update/package_inventory.hpp"
#include "kelvo_core/update/release_signature.hpp"

namespace kelvo_base::hashing {
class ByteReader;
}
namespace kelvo_base::zip {
class Archive;
}

namespace kelvo_core::update {

// At most this many entries in a package archive.
inline constexpr std::size_t kMaxArchiveEntries = 21000;
// Limits of the members read whole.
inline constexpr std::uint64_t kManifestReadLimit = 16777216;
inline constexpr std::uint64_t kSignatureReadLimit = 16384;
inline constexpr std::uint64_t kCatalogueReadLimit = 16777216;
inline constexpr std::string_view kCatalogueMember = "recipes/precompiled-titles.json";

// The files of a downloaded package, by package-relative path. A ZIP archive stays open (other
// processes may still read, replace or delete it) for as long as the value lives; it serves one
// reader at a time.
class Members {
 public:
  // A package folder, by its resolved absolute path.
  static Members folder(std::filesystem::path root);

  Members(Members&&) noexcept;
  Members& operator=(Members&&) noexcept;
  ~Members();

  bool is_zip() const { return archive_ != nullptr; }
  // The folder, or the archive's path as the request gave it.
  const std::filesystem::path& path() const { return path_; }
  // ZIP only: every file member's package-relative path (in its own letter case) and its
  // index in the archive, by path in byte order. Empty for a folder.
  const std::map<std::string, std::size_t, std::less<>>& zip_members() const { return members_; }

  // Whether the package has this file: a regular file in the folder (links followed), or
  // exactly this member in the archive (letter case significant).
  bool contains(std::string_view path) const;

  // Opens one member and lends its reader to `use`; the callback's outcome, or the refusal to
  // open the member. An archive member's CRC-32 is checked when its end is read: a mismatch is
  // a read error. `use` must not use this value again.
  kelvo_base::Status with_reader(std::string_view path,
                                 const std::function<kelvo_base::Status(kelvo_base::hashing::ByteReader&)>& use);

  // ZIP only: the uncompressed size the central directory gives the member at this archive
  // index, none when its data cannot be located in the archive.
  std::optional<std::uint64_t> zip_member_size(std::size_t index);

  // The whole member, refused with "{path} is too large" beyond `limit` bytes.
  kelvo_base::Result<std::string> read_small(std::string_view path, std::uint64_t limit);

 private:
  friend kelvo_base::Result<Members> archive_members(const std::filesystem::path& archive);
  Members() = default;

  std::filesystem::path path_;
  std::map<std::string, std::size_t, std::less<>> members_;
  std::unique_ptr<kelvo_base::zip::Archive> archive_;  // null for a folder
};

// Opens a package archive: one package folder holding every member, no link, no encrypted
// member, no name twice (letter case ignored), every path safe, at most 21,000 entries.
kelvo_base::Result<Members> archive_members(const std::filesystem::path& archive);

struct NewManifest {
  package_inventory::ReleaseManifest manifest;
  std::optional<std::string> signature_bytes;  // the signature file beside it, when there is one
  release_signature::Authenticity authenticity;
};

// The new release manifest ("docs/release-manifest.json" before "release-manifest.json") with
// its publisher signature verified by `trust` before the manifest is parsed.
kelvo_base::Result<NewManifest> read_new_manifest(Members& members, const release_signature::Trust& trust);

// ZIP only (a folder passes): every archive member must be listed by the manifest (or be the
// manifest, or the signature when one was read), and every listed file must be in the archive
// with the listed size.
kelvo_base::Status check_archive_members(Members& members, const package_inventory::ReleaseManifest& manifest,
                                         bool signature_read);

// The "recipe" of each title of the package's precompiled catalogue that has one, in order.
kelvo_base::Result<std::vector<std::string>> catalogue_recipes(Members& members);

}  // namespace kelvo_core::update
