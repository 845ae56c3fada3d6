#pragma once
// The release manifest of a package ("ostrelin_public_release_manifest_v1"): the list of every
// member with its role, SHA-256 and size, and the release's metadata. Also the rules every
// package member path and every member of an update package must satisfy; the update journal
// and the helper's transaction apply the same path rule to every path they touch.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::package_inventory {

inline constexpr std::string_view kManifestFormat = "ostrelin_public_release_manifest_v1";
inline constexpr std::string_view kRootManifest = "release-manifest.json";
inline constexpr std::string_view kDocsManifest = "docs/release-manifest.json";
inline constexpr std::string_view kSignatureName = "release-signature.json";
inline constexpr std::size_t kMaxManifestFiles = 20000;
// 16 GiB: the most the members of one package may add up to.
inline constexpr std::uint64_t kMaxPackageBytes = 17179869184ULL;
inline constexpr std::size_t kMaxMemberPathBytes = 400;
// What a release without a "target" was built for.
inline constexpr std::string_view kDefaultReleaseTarget = "x86_64-pc-windows-msvc";
inline constexpr std::string_view kPrecompiledDistributionModel = "precompiled_title_rom_import_v1";

// One member of a package as its manifest lists it.
struct FileRecord {
  std::string path;    // as written in the manifest, "/"-separated
  std::string role;    // never empty
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t bytes = 0;

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

struct ReleaseManifest {
  // The manifest's own member path: "release-manifest.json" or "docs/release-manifest.json".
  std::string relative_path;
  // The file's bytes exactly as read. Signatures and digests are taken over these, never over
  // a re-serialised form.
  std::string raw_bytes;
  kelvo_base::JsonObject release;
  std::vector<FileRecord> files;  // in the order of the "files" array

  // The first record whose path equals `path` byte for byte (letter case matters), or null.
  const FileRecord* file(std::string_view path) const;
  // The release's "version" when it is a text.
  std::optional<std::string> version() const;
  // The release's "target", or kDefaultReleaseTarget when it is absent or not a text.
  std::string target() const;
};

// A refusal of a package's contents: kind ArtifactIntegrity, operation PackageVerify, subject
// Package, nothing else set.
kelvo_base::KelvoError package_error(std::string message);

// Reads and checks a manifest's bytes; `relative_path` is where the manifest lies in its
// package. The bytes are kept in the result.
kelvo_base::Result<ReleaseManifest> parse_manifest(std::string relative_path, std::string raw_bytes);

// The manifest of the package at `package_root`: "release-manifest.json" when that is a file,
// else "docs/release-manifest.json"; none when neither is.
kelvo_base::Result<std::optional<ReleaseManifest>> installed_manifest(const std::filesystem::path& package_root);

// The member path of the release signature beside a manifest at `manifest_relative`.
std::string signature_relative(std::string_view manifest_relative);

// Refuses a member path that could name anything but a plain file below the package root on
// any host: empty or longer than 400 bytes, absolute, with a backslash, an empty, "." or ".."
// component, a control or reserved character, a component ending in a dot or a space, a device
// name, or bytes that are not UTF-8. The refusal is "Unsafe path in the package: " and the path
// in its debug form.
kelvo_base::Status check_member_path(std::string_view path);

// Refuses a member that a public package must not carry: a forbidden file, a private file type
// (unless the role may carry that type) or a private folder, in that order.
kelvo_base::Status check_public_member(std::string_view path, std::string_view role);

// Refuses a manifest that cannot update an installation of this build's `target`: another
// target, another distribution model, a member outside the package's own folders or breaking
// the public member rules, or a package without its catalogue, revisions file or title module.
kelvo_base::Status check_update_manifest(const ReleaseManifest& manifest, std::string_view target);

}  // namespace kelvo_core::package_inventory
