/*
 * Turns the bytes of a release manifest into checked records and holds the rules those records
 * must meet. parse_manifest applies the rules for any manifest, installed or new: format, path
 * shape, uniqueness, digests and total size. check_update_manifest takes a parsed manifest and
 * adds the stricter rules for an update, handing each member to check_public_member. The checks
 * stop at the first violation and return it as an error, so a manifest is accepted whole or
 * refused. installed_manifest finds and parses the manifest of a package on disk without applying
 * the update rules.
 */
#include "kelvo_core/update/package_inventory.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

#include "kelvo_base/debug_text.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/paths.hpp"

namespace kelvo_core::package_inventory {

using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

// Changes only the bytes A to Z, whatever the locale. The bytes of multi-byte UTF-8 characters
// pass through untouched, so the text stays valid.
std::string inventory_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An absent member and one that is not a text both give the empty text. parse_manifest relies on
// this: an empty path, role or digest fails its later checks, so no separate type errors are
// needed.
std::string inventory_text_member(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

// Capital digits are refused, so a digest has to be lower-cased before it is tested.
bool inventory_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The components of a "/"-separated path; a trailing "/" gives an empty last component.
std::vector<std::string_view> inventory_components(std::string_view path) {
  // The result is never empty: even an empty path gives one empty component, so callers may take
  // back() without a test. "a/b/" gives "a", "b" and "". The parts are views and last only as long
  // as the text behind `path`.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Windows reserves these names with any extension, so only the part before the first dot counts:
// "NUL.tar.gz" and "com1.txt" are device names. "com10" has five characters and is not.
bool inventory_device_name(std::string_view component) {
  const std::string stem = inventory_ascii_lower(component.substr(0, component.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

// Whether a component is safe as it stands; `component` is valid UTF-8.
bool inventory_component_safe(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  std::size_t pos = 0;
  while (pos < component.size()) {
    // Decodes whole code points because the control range 0x80 to 0x9F also occurs as continuation
    // bytes: "É" is stored as C3 89, and a test byte by byte would refuse it. The loop depends on
    // the call moving `pos` forward.
    const char32_t cp = kelvo_base::legacy_json::next_code_point(component, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    switch (cp) {
      case U'<': case U'>': case U':': case U'"': case U'|': case U'?': case U'*': return false;
      default: break;
    }
  }
  // Windows drops trailing dots and spaces, so "a.txt." would open "a.txt" and two listed paths
  // could mean one file.
  if (component.back() == '.' || component.back() == ' ') return false;
  return !inventory_device_name(component);
}

// Matched against a lower-cased file name in any folder, so entries here must be in lower case.
// The same holds for the extensions and private folders below.
constexpr std::array<std::string_view, 7> kInventoryForbiddenFiles = {
    "code.bin", "romfs.bin", "exheader.bin", "agents.md", "dir3o_native_game.exe", "atlas_overrides.z3az",
    "dir3o_pica_default.d3er"};

constexpr std::array<std::string_view, 38> kInventoryPrivateExtensions = {
    ".3ds", ".7z",   ".a",     ".bcseq", ".bcwav", ".bin",   ".bps",    ".cci",      ".cia",  ".citra",
    ".cmb", ".csab", ".ctxb",  ".cxi",   ".dmp",   ".gar",   ".ips",    ".mfpj",     ".gz",   ".lib",
    ".map", ".o",    ".d3er",  ".z3ed",  ".z3az",  ".obj",   ".pdb",    ".rar",      ".sav",  ".state",
    ".ovm", ".tap",  ".tar",   ".xdelta", ".xdelta3", ".zar", ".zsi",   ".zst"};

// Both fields have to match the same row; an extension may have several rows, one for each role
// that may carry it.
struct InventoryRoleException {
  std::string_view extension;
  std::string_view role;
};

constexpr std::array<InventoryRoleException, 7> kInventoryRoleExceptions = {{
    {".lib", "kelvo_tool_resource"},
    {".lib", "kelvo_link_library"},
    {".zar", "topscreen_rorerureruvi_asset"},
    {".bps", "restoration_patch"},
    {".d3er", "portable_shader_corpus"},
    {".ctxb", "restoration_original_member"},
    {".ctxb", "topscreen_rorerureruvi_asset"},
}};

// Compared with every component of the path, the file name included, not just the first.
constexpr std::array<std::string_view, 10> kInventoryPrivateFolders = {
    "mod", "game", "exefs", "romfs", "symbols", "captures", "evidence", "savedata", "generated", "whole_aot"};

// Holds folders and single root files alike, since only the first component is compared. Unlike
// the lists above, it is matched in the letter case written here.
constexpr std::array<std::string_view, 13> kInventoryPackageFolders = {
    "docs",      "kelvo",   "titles",    "source",  "config",  "runtime", "recipes",
    "resources", "LICENSE", "LICENSES", "README.md", "OstrelinKelvo.exe", "gamecontrollerdb.txt"};

constexpr std::array<std::string_view, 3> kInventoryRootRuntimeLibraries = {"libc++.dll", "libunwind.dll",
                                                                   "shaderc_shared.dll"};

template <std::size_t N>
bool inventory_listed(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// The pointer refers into `files` and is valid only while that vector is unchanged. Each call
// scans the list from the start.
const FileRecord* ReleaseManifest::file(std::string_view path) const {
  for (const FileRecord& record : files)
    if (record.path == path) return &record;
  return nullptr;
}

std::optional<std::string> ReleaseManifest::version() const {
  const JsonValue* value = release.find("version");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return *value->as_string();
}

// The fallback gives check_update_manifest a target to compare even when the release names none.
std::string ReleaseManifest::target() const {
  const JsonValue* value = release.find("target");
  if (value == nullptr || !value->is_string()) return std::string(kDefaultReleaseTarget);
  return *value->as_string();
}

KelvoError package_error(std::string message) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity, std::move(message))
      .with_operation(ErrorOperation::PackageVerify)
      .with_subject(kelvo_base::Subject::Package);
}

// Replaces everything after the last slash: "docs/release-manifest.json" gives
// "docs/release-signature.json", and a manifest in the root gives the bare signature name.
std::string signature_relative(std::string_view manifest_relative) {
  const std::size_t slash = manifest_relative.rfind('/');
  if (slash == std::string_view::npos) return std::string(kSignatureName);
  return std::string(manifest_relative.substr(0, slash)) + "/" + std::string(kSignatureName);
}

Status check_member_path(std::string_view path) {
  // The emptiness test must come first, because front() needs a character. A backslash is refused
  // outright: the split below knows only "/", so "a\..\b" would pass as one component and yet be
  // three on Windows.
  bool safe = !path.empty() && path.size() <= kMaxMemberPathBytes && path.front() != '/' &&
              path.find('\\') == std::string_view::npos;
  // Text is UTF-8 throughout; bytes that are not could name another file than the one listed
  // once they become a host path.
  if (safe) safe = !kelvo_base::legacy_json::check_utf8(path).has_value();
  // Runs only once the text is known to be UTF-8, which inventory_component_safe needs for
  // decoding.
  if (safe)
    for (std::string_view component : inventory_components(path))
      if (!inventory_component_safe(component)) {
        safe = false;
        break;
      }
  if (safe) return {};
  return fail(package_error("Unsafe path in the package: " + kelvo_base::debug_text::debug_form(path)));
}

Status check_public_member(std::string_view path, std::string_view role) {
  // The parts below are views into this copy, so it has to outlive them. Messages use `path` to
  // show the member as the manifest spells it.
  const std::string lower = inventory_ascii_lower(path);
  const std::vector<std::string_view> parts = inventory_components(lower);
  const std::string_view name = parts.back();
  if (inventory_listed(kInventoryForbiddenFiles, name))
    return fail(package_error("The package contains a forbidden file: " + std::string(path)));
  // Only the last extension counts, so "x.tar.gz" is tested as ".gz". A name without a dot has no
  // extension to test, and one such as ".bin" is all extension.
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    if (inventory_listed(kInventoryPrivateExtensions, extension)) {
      // A ".lib" with role "kelvo_link_library" passes here, while the same file with role "docs"
      // is refused. The exception covers the type only; the folder test below still applies.
      const bool allowed = std::any_of(kInventoryRoleExceptions.begin(), kInventoryRoleExceptions.end(), [&](const auto& e) {
        return e.extension == extension && e.role == role;
      });
      if (!allowed) return fail(package_error("The package contains a private file type: " + std::string(path)));
    }
  }
  for (std::string_view part : parts)
    if (inventory_listed(kInventoryPrivateFolders, part))
      return fail(package_error("The package contains a private folder: " + std::string(path)));
  return {};
}

Result<ReleaseManifest> parse_manifest(std::string relative_path, std::string raw_bytes) {
  auto document = kelvo_base::legacy_json::load_object(raw_bytes);
  if (!document) return fail(package_error("The release manifest is not valid JSON: " + document.error()));

  const JsonValue* format = document->find("format");
  if (format == nullptr || !format->is_string() || *format->as_string() != kManifestFormat)
    return fail(package_error("The release manifest has an unsupported format"));
  const JsonValue* release = document->find("release");
  if (release == nullptr || !release->is_object())
    return fail(package_error("The release manifest has no release metadata"));
  const JsonValue* files = document->find("files");
  if (files == nullptr || !files->is_array()) return fail(package_error("The release manifest has no file list"));
  const kelvo_base::JsonArray& entries = *files->as_array();
  // Tested before the reserves below, so the entry count cannot ask for more room than the limit
  // allows.
  if (entries.size() > kMaxManifestFiles)
    return fail(package_error("The release manifest lists more than 20000 files"));

  // Derived now because `relative_path` is moved into the result at the end.
  const std::string own_signature = signature_relative(relative_path);
  ReleaseManifest manifest;
  manifest.files.reserve(entries.size());
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size());
  std::uint64_t total = 0;
  // Stands in for an entry that is not an object. Its path reads as empty, so check_member_path
  // refuses the entry like any other bad path.
  static const JsonObject no_members;
  for (const JsonValue& entry : entries) {
    const JsonObject& object = entry.is_object() ? *entry.as_object() : no_members;
    FileRecord record;
    record.path = inventory_text_member(object, "path");
    record.role = inventory_text_member(object, "role");
    // Digests may be written in capitals; storing them in lower case lets derive_changes compare
    // them as plain text.
    record.sha256 = inventory_ascii_lower(inventory_text_member(object, "sha256"));

    // Comes before the other checks of the entry, whose messages quote the path as it stands.
    KELVO_TRY(check_member_path(record.path));
    // A manifest cannot hold its own digest, since writing it in would change the digest. Both
    // manifest places are refused, whichever one this manifest came from.
    if (record.path == kDocsManifest || record.path == kRootManifest || record.path == own_signature)
      return fail(package_error("The release manifest lists itself or its signature"));
    // "docs/A.txt" and "docs/a.txt" are one file on a file system that ignores case, so the second
    // is refused. Only ASCII letters are folded, and the record keeps its own spelling.
    if (!seen.insert(inventory_ascii_lower(record.path)).second)
      return fail(package_error("The release manifest lists " + record.path + " twice (letter case ignored)"));

    const JsonValue* bytes = object.find("bytes");
    // Settles that the value is an unsigned integer before as_u64 is dereferenced below.
    const bool size_ok = bytes != nullptr && bytes->is_uint();
    if (!size_ok || !inventory_lower_hex64(record.sha256) || record.role.empty())
      return fail(package_error("The release manifest entry of " + record.path + " is malformed"));
    record.bytes = *bytes->as_u64();
    // Stops at the largest value instead of wrapping. With a total of 10, an entry of 2^64 - 1
    // bytes would wrap to 9 and slip under the limit; held at the maximum, it fails the test after
    // the loop.
    total = record.bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + record.bytes;
    manifest.files.push_back(std::move(record));
  }
  // The limit itself is allowed: exactly 17179869184 bytes pass, one more is refused.
  if (total > kMaxPackageBytes) return fail(package_error("The package expands to more than 16 GB"));

  manifest.release = *release->as_object();
  manifest.relative_path = std::move(relative_path);
  manifest.raw_bytes = std::move(raw_bytes);
  return manifest;
}

Result<std::optional<ReleaseManifest>> installed_manifest(const std::filesystem::path& package_root) {
  // The order decides which manifest wins when both exist: the root one is returned and the one in
  // docs/ is not opened.
  for (std::string_view candidate : {kRootManifest, kDocsManifest}) {
    auto path = kelvo_catalog::paths::join_posix(package_root, candidate);
    if (!path) return fail(std::move(path).error());
    auto status = kelvo_base::os::status_follow(*path);
    // Something other than a regular file counts as no manifest, and the next place is tried.
    if (!status || status->type != kelvo_base::os::FileType::Regular) continue;
    // From here on there is no falling back: a root manifest that cannot be read or parsed is an
    // error, even if a good one lies in docs/.
    auto bytes = kelvo_base::fsutil::read_file(*path, kelvo_base::fsutil::kDocumentLimit);
    if (!bytes)
      return fail(KelvoError::io("Cannot read " + kelvo_base::os::path_to_utf8(*path), std::move(bytes).error()));
    return std::optional<ReleaseManifest>(KELVO_TRY(parse_manifest(std::string(candidate), std::move(*bytes))));
  }
  return std::optional<ReleaseManifest>();
}

Status check_update_manifest(const ReleaseManifest& manifest, std::string_view target) {
  const std::string package_target = manifest.target();
  if (package_target != target) {
    KelvoError e = package_error("This package is for " + package_target + ", not for this system (" +
                                 std::string(target) + ")");
    // Gives a package for another system its own kind, so callers can tell it from a damaged one.
    // The target is tested first, so this answer comes before any complaint about contents.
    e.kind = ErrorKind::IncompatibleTarget;
    return fail(std::move(e));
  }
  // Unlike the target, the model has no default: a release that does not state it is refused.
  const JsonValue* model = manifest.release.find("distribution_model");
  if (model == nullptr || !model->is_string() || *model->as_string() != kPrecompiledDistributionModel)
    return fail(package_error("This package is not a precompiled public release"));

  for (const FileRecord& record : manifest.files) {
    const std::string_view top = std::string_view(record.path).substr(0, record.path.find('/'));
    // These libraries may stand outside the package folders, but only with the matching role. They
    // still go through check_public_member below.
    if (inventory_listed(kInventoryRootRuntimeLibraries, top)) {
      if (record.role != "root_runtime_library")
        return fail(package_error("The package places " + record.path + " at its root with role " + record.role +
                                  ", not root_runtime_library"));
    } else if (!inventory_listed(kInventoryPackageFolders, top)) {
      return fail(package_error("The package places a file outside its own folders: " + record.path));
    }
    KELVO_TRY(check_public_member(record.path, record.role));
  }

  if (manifest.file("recipes/precompiled-titles.json") == nullptr)
    return fail(package_error("The package has no recipes/precompiled-titles.json"));
  if (manifest.file("recipes/dir3o.json") == nullptr)
    return fail(package_error("The package has no recipes/dir3o.json"));
  // One record has to meet both conditions; a title role elsewhere, or another role below titles/,
  // does not count.
  const bool has_title = std::any_of(manifest.files.begin(), manifest.files.end(), [](const FileRecord& r) {
    return r.path.starts_with("titles/") && r.role == "precompiled_title";
  });
  if (!has_title) return fail(package_error("The package has no precompiled title module (titles/ is missing)"));
  return {};
}

}  // namespace kelvo_core::package_inventory
