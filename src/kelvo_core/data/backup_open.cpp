/*
 * Admits a backup ZIP only after checking it from the outside in: the archive, its member names,
 * its manifest, the match of the two, then the bytes of the members. opening_listing does all but
 * the last step for both ways of opening. open_backup_for_game goes on to hash each member while
 * the archive is still open; open_backup_unread leaves that to later calls of copy_member and
 * prove_members. The reads of listed members share opening_copy_member, so a member is judged
 * alike whether it is copied or only hashed. The first failure ends the work and becomes the
 * result.
 */
#include "kelvo_core/data/backup_open.hpp"

#include <string>
#include <unordered_set>
#include <vector>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_core/jobs/log.hpp"

namespace kelvo_core::backup {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace zip = kelvo_base::zip;
namespace hashing = kelvo_base::hashing;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;

namespace {

// A refusal of a damaged or foreign backup; the manifest's own refusals carry the same codes.
KelvoError opening_refusal(ErrorKind kind, std::string message) {
  KelvoError error = refused(std::move(message)).with_reason(ErrorReason::InvalidBackup);
  // Replaces the ArtifactIntegrity kind that refused() gives, so that a file that is no backup at
  // all can be told apart as UnsupportedFormat while subject, operation and reason stay the same.
  error.kind = kind;
  return error;
}

// Holds to the same rule as plan_game_id_valid in the planner. The two must change together, or a
// game that can be planned could not be opened again.
bool opening_game_identity_valid(std::string_view game) {
  if (game.empty() || game.size() > 64) return false;
  for (const char c : game) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// The manifest member's bytes, at most kMaxManifestBytes of them.
Result<std::string> opening_read_manifest(zip::Archive& archive) {
  auto reader = archive.open_entry(kManifestMember);
  if (!reader) return kelvo_base::fail(opening_refusal(ErrorKind::ArtifactIntegrity, "The backup manifest cannot be read"));
  std::string bytes;
  std::string chunk(64 * 1024, '\0');
  // The limit applies to the inflated bytes actually read, not to a size the ZIP states. A longer
  // manifest is cut off here without an error, and the parser then fails on the incomplete text.
  while (bytes.size() < kMaxManifestBytes) {
    // The last read is shortened to what the limit still allows: with 10 bytes left, 10 are asked
    // for and not 65536, so the text never grows beyond kMaxManifestBytes.
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk.size(), kMaxManifestBytes - bytes.size()));
    auto got = reader->read(chunk.data(), wanted);
    if (!got) {
      // An interrupted read delivered nothing and is simply tried again; any other error ends the
      // reading.
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return kelvo_base::fail(opening_refusal(ErrorKind::ArtifactIntegrity,
                                              "The backup manifest cannot be read: " + got.error().text));
    }
    if (*got == 0) break;
    bytes.append(chunk.data(), *got);
  }
  return bytes;
}

// Copies a member into the writer, or only hashes it when there is none.
Status opening_copy_member(zip::Archive& archive, const ManifestEntry& entry, hashing::ByteWriter* writer,
                           const CancelToken& cancel) {
  const std::string name = member_name(entry.unit, entry.path);
  const auto index = archive.index_of(name);
  if (!index)
    return kelvo_base::fail(opening_refusal(ErrorKind::ArtifactIntegrity, "The backup has no member " + name));
  auto listed = archive.entry(*index);
  if (!listed) return kelvo_base::fail(opening_refusal(ErrorKind::ArtifactIntegrity, "The backup has no member " + name));
  // The type is checked before any byte is read, so a folder or symbolic link entry is refused
  // even if its content would match the listed size and digest.
  if ((*listed)->is_dir() || (*listed)->is_symlink())
    return kelvo_base::fail(
        opening_refusal(ErrorKind::ArtifactIntegrity, "The backup member " + name + " is not a regular file"));

  auto reader = archive.open_entry(*index);
  if (!reader) {
    const zip::ZipError& cause = reader.error();
    // A read failure of the file itself is reported as such; a member whose header or method
    // this reader cannot take is a damaged backup.
    if (cause.kind == zip::ZipErrorKind::Io && cause.os) return kelvo_base::fail(KelvoError::io("Read failed", *cause.os));
    return kelvo_base::fail(opening_refusal(ErrorKind::ArtifactIntegrity,
                                            "The backup member " + name + " cannot be read: " + cause.text));
  }
  // One byte beyond the entry's size is enough to tell a longer member.
  const std::uint64_t limit = entry.size == hashing::kNoLimit ? entry.size : entry.size + 1;
  // Take an entry of 100 bytes: the limit is 101, so a member of 5000 bytes stops at 101, differs
  // from 100 and is refused without being read to its end. A member of 60 bytes ends early and is
  // refused by the same comparison. With a null writer the bytes are only hashed.
  const hashing::Identity copied = KELVO_TRY(hashing::copy_hashing(*reader, writer, limit, cancel));
  if (copied.size != entry.size || hashing::hex(copied.digest) != entry.sha256)
    return kelvo_base::fail(
        opening_refusal(ErrorKind::ArtifactIntegrity, "The backup member " + name + " does not match its manifest"));
  return {};
}

// The text of a path with anything that is not valid Unicode replaced, lowercased.
std::string opening_lower_text(const fs::path& p) {
  return kelvo_base::unicode::lowercase(os::utf16_to_utf8(os::utf8_to_utf16(os::path_to_utf8(p))));
}

// Only Windows treats a backslash as a separator; elsewhere it is an ordinary character of a file
// name and must stay inside its component.
bool opening_backslash_separates() { return os::host_family() == os::HostFamily::Windows; }

// The components of a path text as a native path prefix test sees them: a drive ("c:") on
// Windows, the root ("/" for one leading separator; "//" on Windows for the two of a network
// path), then the names, with empty and "." components dropped except a leading ".".
std::vector<std::string_view> opening_components(std::string_view text) {
  // On Windows "c:\games\.\x\" gives "c:", "/", "games", "x": the drive sets `at` to 2, the one
  // separator becomes "/", and the "." and the trailing separator add nothing. The returned views
  // point into `text`, so the caller must keep that string alive and unchanged.
  const bool backslash = opening_backslash_separates();
  const auto opening_is_separator = [backslash](char c) { return c == '/' || (backslash && c == '\\'); };
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  if (backslash && text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    parts.push_back(text.substr(0, 2));
    at = 2;
  }
  std::size_t separators = 0;
  while (at + separators < text.size() && opening_is_separator(text[at + separators])) ++separators;
  if (separators > 0) {
    // The "//" form needs two separators at the very start of the text. After a drive, or on other
    // systems, any run of separators counts as one root "/".
    parts.push_back(backslash && separators >= 2 && at == 0 ? "//" : "/");
    at += separators;
  }
  const bool rooted = !parts.empty();
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && !opening_is_separator(text[end])) ++end;
    const std::string_view piece = text.substr(at, end - at);
    // A "." survives only as the first component of a relative path: "./a" gives "." and "a",
    // while "a/./b" gives "a" and "b".
    if (!piece.empty() && (piece != "." || (!rooted && parts.empty()))) parts.push_back(piece);
    at = end + 1;
  }
  return parts;
}

}  // namespace

Result<zip::Archive> open_archive(const fs::path& path) {
  const std::string shown = os::path_to_utf8(path);
  auto file = os::File::open_read(path);
  if (!file) return kelvo_base::fail(KelvoError::io("Cannot open " + shown, file.error()));
  // The archive takes over the open file, so the handle lives as long as the archive does. Opening
  // the file separately first keeps a missing or locked file from being reported as a bad ZIP.
  auto archive = zip::Archive::open(std::move(*file));
  if (!archive) {
    const zip::ZipError& cause = archive.error();
    // A disk that fails to read is not a damaged backup: say so with the system's error.
    if (cause.kind == zip::ZipErrorKind::Io && cause.os)
      return kelvo_base::fail(KelvoError::io("Cannot read " + shown, *cause.os));
    return kelvo_base::fail(opening_refusal(ErrorKind::UnsupportedFormat, shown + " is not a zip backup"));
  }
  return std::move(*archive);
}

namespace {

// Steps up to the member reads: the identity, the directory, the manifest and the one-to-one
// match of members and entries. The archive stays open for the member reads.
Result<std::pair<zip::Archive, Manifest>> opening_listing(const fs::path& path, std::string_view game,
                                                          std::optional<std::span<const std::string>> supported_recipes) {
  // The caller's own game text is checked before the file is touched; a bad one is an invalid
  // argument and not a fault of the backup, hence the different kind of error.
  if (!opening_game_identity_valid(game))
    return kelvo_base::fail(KelvoError::invalid("The backup target has no valid game identity"));
  zip::Archive archive = KELVO_TRY(open_archive(path));

  std::vector<std::string> names;  // in central-directory order, so that a refusal names the first
  std::unordered_set<std::string> seen;
  names.reserve(archive.size());
  seen.reserve(archive.size());
  for (std::size_t index = 0; index < archive.size(); ++index) {
    auto listed = archive.entry(index);
    if (!listed)
      return kelvo_base::fail(opening_refusal(ErrorKind::ArtifactIntegrity, "The backup's zip directory is damaged"));
    auto name = (*listed)->name();
    if (!name)
      return kelvo_base::fail(
          opening_refusal(ErrorKind::ArtifactIntegrity, "The backup holds a file name that cannot be read"));
    // Unique names are required here for a reason beyond clarity: the comparison of counts further
    // down proves a one-to-one match only when no name occurs twice.
    if (!seen.insert(*name).second)
      return kelvo_base::fail(opening_refusal(ErrorKind::ArtifactIntegrity, "The backup holds " + *name + " twice"));
    names.push_back(std::move(*name));
  }
  if (!seen.contains(std::string(kManifestMember)))
    return kelvo_base::fail(
        opening_refusal(ErrorKind::UnsupportedFormat, "This file is not a Ostrelin backup (no manifest)"));

  const std::string manifest_bytes = KELVO_TRY(opening_read_manifest(archive));
  Manifest manifest = KELVO_TRY(parse_manifest(manifest_bytes, game, supported_recipes));

  // Every name in the ZIP must be expected, and then the counts must agree. With unique names that
  // makes both sets equal: two entries with different member names expect three names with the
  // manifest, so an archive holding only two of them passes the loop but fails the count.
  std::unordered_set<std::string> expected;
  expected.reserve(manifest.entries.size() + 1);
  expected.insert(std::string(kManifestMember));
  for (const ManifestEntry& entry : manifest.entries) expected.insert(member_name(entry.unit, entry.path));
  for (const std::string& name : names) {
    if (!expected.contains(name))
      return kelvo_base::fail(opening_refusal(ErrorKind::ArtifactIntegrity,
                                              "The backup holds a file its manifest does not list: " + name));
  }
  if (expected.size() != names.size())
    return kelvo_base::fail(
        opening_refusal(ErrorKind::ArtifactIntegrity, "The backup misses files its manifest lists"));

  return std::pair<zip::Archive, Manifest>(std::move(archive), std::move(manifest));
}

}  // namespace

Result<OpenedBackup> open_backup_for_game(const fs::path& path, std::string_view game,
                                          std::optional<std::span<const std::string>> supported_recipes,
                                          const CancelToken& cancel) {
  auto [archive, manifest] = KELVO_TRY(opening_listing(path, game, supported_recipes));
  // The manifest is moved into the result only after this loop, since the entries being proved
  // live inside it.
  for (const ManifestEntry& entry : manifest.entries) KELVO_TRY(opening_copy_member(archive, entry, nullptr, cancel));
  return OpenedBackup{path, std::move(manifest)};
}

Result<OpenedBackup> open_backup_unread(const fs::path& path, std::string_view game,
                                        std::optional<std::span<const std::string>> supported_recipes) {
  auto listed = KELVO_TRY(opening_listing(path, game, supported_recipes));
  return OpenedBackup{path, std::move(listed.second)};
}

Status prove_members(const fs::path& path, std::span<const ManifestEntry* const> entries, const CancelToken& cancel) {
  // With nothing to prove the file is not opened, so success here says nothing about whether the
  // path still exists.
  if (entries.empty()) return {};
  zip::Archive archive = KELVO_TRY(open_archive(path));
  for (const ManifestEntry* entry : entries) KELVO_TRY(opening_copy_member(archive, *entry, nullptr, cancel));
  return {};
}

Status copy_member(zip::Archive& archive, const ManifestEntry& entry, hashing::ByteWriter& writer,
                   const CancelToken& cancel) {
  return opening_copy_member(archive, entry, &writer, cancel);
}

std::optional<std::string> installed_recipe(const fs::path& data_root) {
  auto document = kelvo_base::fsutil::load_json_object(data_root / "active-title.json");
  if (!document) return std::nullopt;
  const kelvo_base::JsonValue* recipe = document->find("recipe");
  const std::string* text = recipe ? recipe->as_string() : nullptr;
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

std::string stamp(std::chrono::system_clock::time_point moment) {
  // Keeps only the digits of the log timestamp and splits them after the eighth: 20240131120509
  // becomes "20240131-120509". At least eight digits are needed, because substr(8) throws on a
  // shorter text.
  std::string digits;
  for (const char c : kelvo_core::log::timestamp(moment)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits.substr(0, 8) + "-" + digits.substr(8);
}

bool is_within(const fs::path& path, const fs::path& folder) {
  // The lowercased texts are named variables because the component views below point into them;
  // passing temporaries would leave those views dangling.
  const std::string path_text = opening_lower_text(path);
  const std::string folder_text = opening_lower_text(folder);
  const auto path_parts = opening_components(path_text);
  const auto folder_parts = opening_components(folder_text);
  // Whole components are compared, so "/data/saves2" is not within "/data/saves" although its text
  // begins the same way. A folder with more components than the path cannot enclose it, and this
  // check also keeps the index below in range.
  if (folder_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < folder_parts.size(); ++i) {
    if (path_parts[i] != folder_parts[i]) return false;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return opening_lower_text(a) == opening_lower_text(b); }

}  // namespace kelvo_core::backup
