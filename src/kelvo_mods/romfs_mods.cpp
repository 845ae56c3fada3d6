/*
 * Keeps two things below the data root: the list of mods switched on and, for each mod version, a
 * folder of extracted files. The settings functions share one shape check and reduce the list to
 * catalogue order. A source folder counts only if its record and all its catalogued members match,
 * so the extraction fills a staging folder, checks it, writes the record there and publishes it
 * last. The status query and the extraction both rely on that same folder check.
 */
#include "kelvo_mods/romfs_mods.hpp"

#include <algorithm>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/extract.hpp"
#include "kelvo_mods/util.hpp"

namespace kelvo_mods::romfs_mods {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

// Follows links, so a link to a regular file passes; a failed status query counts as no file.
bool settings_regular_file(const fs::path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Regular;
}

// The catalogue ids, in catalogue order, that the list names.
std::vector<std::string> in_catalogue_order(const catalog::Catalog& catalog, const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  // Walking the catalogue instead of the list sorts the ids, merges duplicates and drops unknown
  // ones: with a catalogue of a, b, c, the list c, x, a, c gives a, c.
  for (const auto& mod : catalog.mods) {
    if (std::find(listed.begin(), listed.end(), mod.id) != listed.end()) out.push_back(mod.id);
  }
  return out;
}

}  // namespace

fs::path settings_path(const fs::path& data_root) { return data_root / "config" / "romfs_mods.json"; }

KelvoError invalid_settings(const fs::path& path) {
  return KelvoError::make(ErrorKind::InvalidSettings, "Invalid RomFS mod settings: " + os::path_to_utf8(path));
}

namespace {

// The mod ids the loaded settings list, in their order; the settings' shape is checked whole.
Result<std::vector<std::string>> listed_ids(const JsonObject& loaded, const fs::path& path) {
  // One element of the wrong type rejects the whole list; nothing is skipped silently. An empty
  // array is valid and means that no mod is on.
  const JsonValue* enabled = loaded.find("enabled");
  if (enabled == nullptr || !enabled->is_array()) return kelvo_base::fail(invalid_settings(path));
  std::vector<std::string> listed;
  for (const auto& element : *enabled->as_array()) {
    if (!element.is_string()) return kelvo_base::fail(invalid_settings(path));
    listed.push_back(*element.as_string());
  }
  const JsonValue* format = loaded.find("format");
  if (format == nullptr || !format->is_string() || *format->as_string() != kSettingsFormat) {
    return kelvo_base::fail(invalid_settings(path));
  }
  return listed;
}

}  // namespace

Result<std::vector<std::string>> enabled_mods(const fs::path& data_root, const catalog::Catalog& catalog) {
  const fs::path path = settings_path(data_root);
  // Something other than a regular file at this path, a folder for instance, also reads as no mods
  // enabled; settings_readable() is the stricter check.
  if (!settings_regular_file(path)) return std::vector<std::string>{};
  auto loaded = kelvo_base::fsutil::load_json_object(path);
  // Keeps the reader's message but gives the failure the kind that callers expect for bad
  // settings.
  if (!loaded) return kelvo_base::fail(KelvoError::make(ErrorKind::InvalidSettings, loaded.error().message));
  return in_catalogue_order(catalog, KELVO_TRY(listed_ids(*loaded, path)));
}

kelvo_base::Status settings_readable(const fs::path& data_root) {
  const fs::path path = settings_path(data_root);
  // Does not follow links, so a dangling link counts as present and goes on to the loader, where
  // enabled_mods() would see no settings at all.
  if (!os::attributes_nofollow(path)) return {};
  auto loaded = kelvo_base::fsutil::load_json_object(path);
  Result<std::vector<std::string>> listed =
      loaded ? listed_ids(*loaded, path)
             : kelvo_base::fail(KelvoError::make(ErrorKind::InvalidSettings, std::move(loaded).error().message));
  if (listed) return {};
  // Both failure paths meet here, so a file that does not load and one of the wrong shape carry
  // the same operation and reason.
  KelvoError error = std::move(listed).error();
  error.operation = kelvo_base::ErrorOperation::SettingsLoad;
  error.reason = kelvo_base::ErrorReason::MalformedSettings;
  return kelvo_base::fail(std::move(error));
}

Result<std::vector<std::string>> set_mod_enabled(const fs::path& data_root, const catalog::Catalog& catalog,
                                                 std::string_view id, bool enabled) {
  if (catalog.find(id) == nullptr) return kelvo_base::fail(KelvoError::invalid("Unknown RomFS mod: " + std::string(id)));
  // Fails on a malformed file, which ends the call before the write below can replace it.
  auto listed = KELVO_TRY(enabled_mods(data_root, catalog));
  // Removing the id first makes the switch repeatable: enabling a mod twice leaves one entry, and
  // disabling one that is off changes nothing in the list.
  std::erase(listed, std::string(id));
  if (enabled) listed.emplace_back(id);
  const auto now = in_catalogue_order(catalog, listed);
  JsonArray ids;
  for (const auto& each : now) ids.emplace_back(each);
  const JsonValue document = JsonObject{{"format", JsonValue(std::string(kSettingsFormat))}, {"enabled", JsonValue(ids)}};
  // The new list is returned only once it has been written. Ids that the catalogue does not know
  // are gone from the file after this.
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(settings_path(data_root),
                                                   kelvo_base::legacy_json::pretty_file_bytes(document)));
  return now;
}

fs::path source_directory(const fs::path& data_root, const catalog::RomFsMod& mod) {
  // The version is part of the name, so another version of the same mod gets its own folder and
  // does not disturb this one.
  return data_root / "mods" / "romfs-sources" / os::path_from_utf8(mod.id + "-" + mod.version());
}

Result<std::optional<MemberMap>> stored_members(const fs::path& data_root, const catalog::RomFsMod& mod,
                                                const kelvo_base::CancelToken& cancel) {
  const fs::path folder = source_directory(data_root, mod);
  const fs::path record_path = folder / "source.json";
  if (!settings_regular_file(record_path)) return std::optional<MemberMap>{};
  auto record = kelvo_base::fsutil::load_json_object(record_path);
  // A record that does not load is treated like a missing one, so the folder counts as incomplete
  // and the caller gets no error.
  if (!record) return std::optional<MemberMap>{};
  const JsonValue* id = record->find("mod");
  const JsonValue* version = record->find("version");
  if (id == nullptr || !id->is_string() || *id->as_string() != mod.id || version == nullptr || !version->is_string() ||
      *version->as_string() != mod.version()) {
    return std::optional<MemberMap>{};
  }
  MemberMap members;
  for (const auto& member : mod.members) {
    const fs::path file = util::join_slash(folder, member.path);
    // The first member that does not match discards the whole map; a partial one is never
    // returned. The record alone proves nothing about the files, so they are compared with the
    // catalogue on each call.
    if (!KELVO_TRY(util::file_matches(file, member.bytes, member.sha256, cancel))) return std::optional<MemberMap>{};
    members.emplace(member.path, file);
  }
  return std::optional<MemberMap>(std::move(members));
}

Result<archive::StoredState> mod_status(const fs::path& package_root, const fs::path& data_root,
                                        const catalog::RomFsMod& mod,
                                        const std::optional<archive::ArchiveContract>& contract,
                                        const kelvo_base::CancelToken& cancel) {
  // The extracted folder is asked first, so a mod with both a complete folder and a stored archive
  // is Ready. Without a contract the archive step is skipped.
  if (KELVO_TRY(stored_members(data_root, mod, cancel))) return archive::StoredState::Ready;
  if (contract && archive::stored_archive(package_root, data_root, *contract, cancel)) {
    return archive::StoredState::Archive;
  }
  // The archive lookup is only tested for having a result, so a token set by now must become an
  // error here and not be reported as Missing.
  KELVO_TRY(cancel.check());
  return archive::StoredState::Missing;
}

Result<MemberMap> extract_archive(const fs::path& archive_path, const fs::path& data_root,
                                  const catalog::RomFsMod& mod, const archive::ArchiveContract& contract,
                                  extract::ArchiveExtractor& extractor, const kelvo_base::CancelToken& cancel) {
  const std::string& title = mod.title();
  // The archive must match the contract's size and digest before the extraction tool is given it.
  if (!KELVO_TRY(util::file_matches(archive_path, contract.bytes, contract.sha256, cancel))) {
    return kelvo_base::fail(KelvoError::make(ErrorKind::ArtifactIntegrity,
                                             title + " archive failed verification: " + os::path_to_utf8(archive_path)));
  }
  // Removed with everything in it on every failure below.
  auto staging = KELVO_TRY(util::staging_dir(data_root / "mods" / "romfs-sources", ".extract-"));
  std::vector<std::string> paths;
  paths.reserve(mod.members.size());
  for (const auto& member : mod.members) paths.push_back(member.path);
  KELVO_TRY(extractor.extract(archive_path, staging.path(), paths, title, cancel));
  // The extractor does not check contents, so each member is compared with the catalogue before
  // anything is published.
  for (const auto& member : mod.members) {
    const fs::path file = util::join_slash(staging.path(), member.path);
    if (!KELVO_TRY(util::file_matches(file, member.bytes, member.sha256, cancel))) {
      return kelvo_base::fail(KelvoError::make(ErrorKind::ArtifactIntegrity, title + ": " + member.path +
                                                                                 " is missing or differs from version " +
                                                                                 mod.version()));
    }
  }
  const JsonValue record = JsonObject{
      {"attribution", JsonValue(catalog::attribution(mod))},
      {"mod", JsonValue(mod.id)},
      {"origin", JsonValue("archive:" + contract.sha256)},
      {"private_local_artifact", JsonValue(true)},
      {"version", JsonValue(mod.version())},
  };
  // Written into staging after the members passed, so the published folder arrives with its
  // record, without which stored_members() would reject it.
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(staging.path() / "source.json",
                                                   kelvo_base::legacy_json::pretty_file_bytes(record)));
  KELVO_TRY(util::publish_directory(std::move(staging), source_directory(data_root, mod)));
  // Reads the published folder back, which checks the files once more at their final place and
  // yields paths there instead of in the staging folder.
  auto stored = KELVO_TRY(stored_members(data_root, mod, cancel));
  if (!stored) {
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::ArtifactIntegrity, title + ": the extracted files changed while they were stored"));
  }
  return std::move(*stored);
}

}  // namespace kelvo_mods::romfs_mods
