/*
 * Unpacks a UI texture pack from its ZIP archive into a folder below the data root and tells
 * whether a good copy is already there. prepare_ui_texture_pack asks in turn for the contract, a
 * prepared folder and a stored archive, and calls extract_archive only when the first and last
 * exist without the second. Extractor and checker both get their paths from pack_directory and
 * prepared_path, so a change there makes folders in the old layout count as unprepared. Extraction
 * fills a staging folder and publishes it once every member has matched. pack_status answers the
 * same question without extracting.
 */
#include "kelvo_mods/ui_pack.hpp"

#include <array>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/util.hpp"

namespace kelvo_mods::ui_pack {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace zip = kelvo_base::zip;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

constexpr std::string_view kUiPackStage = "ui_textures";
// Joined between archive_folder and a member path with no separator added, so both outer slashes
// are needed.
constexpr std::string_view kUiPackTitleFolder = "/load/textures/0004000000033500/";
// Relative to the prepared pack folder, hence the "common/" that prepared_path puts in front.
constexpr std::string_view kUiPackAtlas = "common/UI/tex1_512x256_1FAF9B5B2ADF6038_13_mip0.png";
// Folder names below "UI" whose files go to "languages/". The match is exact, including case.
constexpr std::array<std::string_view, 13> kUiPackLanguages = {
    "GERMAN",          "SPANISH",         "ITALIAN",         "JAPANESE",      "00_JP_JAPANESE",
    "01_US_ENGLISH",   "02_EU_ENGLISH",   "03_EU_GERMAN",    "04_EU_FRENCH",  "05_US_FRENCH",
    "06_EU_SPANISH",   "07_US_SPANISH",   "08_EU_ITALIAN",
};

bool ui_pack_regular_file(const fs::path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Regular;
}

// A missing key and a value that is not a string both count as different.
bool ui_pack_text_equals(const JsonObject& object, std::string_view key, std::string_view expected) {
  const JsonValue* value = object.find(key);
  return value != nullptr && value->is_string() && *value->as_string() == expected;
}

}  // namespace

// The version is part of the name, so a new version gets its own folder beside the old one.
fs::path pack_directory(const fs::path& data_root, const catalog::UiTexturePack& pack) {
  return data_root / "mods" / "ui-textures" / os::path_from_utf8(pack.id + "-" + pack.version());
}

// Exactly two slashes, a first part "UI" and a known language are needed for "languages/":
// "UI/GERMAN/a.png" becomes "languages/GERMAN/a.png". "UI/a.png" and "UI/GERMAN/sub/a.png" only
// get "common/" in front.
std::string prepared_path(std::string_view member_path) {
  const std::size_t first = member_path.find('/');
  // npos is passed on, not searched from: npos + 1 wraps to 0 and would find a slash from the
  // start again.
  const std::size_t second = first == std::string_view::npos ? first : member_path.find('/', first + 1);
  const bool three = second != std::string_view::npos && member_path.find('/', second + 1) == std::string_view::npos;
  if (three && member_path.substr(0, first) == "UI") {
    const std::string_view language = member_path.substr(first + 1, second - first - 1);
    for (const auto known : kUiPackLanguages) {
      if (language == known) return "languages/" + std::string(member_path.substr(first + 1));
    }
  }
  return "common/" + std::string(member_path);
}

Result<std::optional<fs::path>> prepared_pack(const fs::path& data_root, const catalog::UiTexturePack& pack,
                                              const kelvo_base::CancelToken& cancel) {
  const fs::path folder = pack_directory(data_root, pack);
  const fs::path source = folder / "source.json";
  if (!ui_pack_regular_file(source)) return std::optional<fs::path>{};
  // A damaged record only means the folder is not prepared; the next extraction replaces it.
  auto record = kelvo_base::fsutil::load_json_object(source);
  if (!record) return std::optional<fs::path>{};
  // Needed although the folder name holds both values: id "a-1" with version "2" and id "a" with
  // version "1-2" both give "a-1-2".
  if (!ui_pack_text_equals(*record, "mod", pack.id) || !ui_pack_text_equals(*record, "version", pack.version())) {
    return std::optional<fs::path>{};
  }
  // Each call checks the members against the catalogue's size and SHA-256, so a good source.json
  // does not vouch for a file changed later. The first mismatch ends the search; extra files in
  // the folder are not looked for.
  for (const auto& member : pack.members) {
    const fs::path file = util::join_slash(folder, prepared_path(member.path));
    if (!KELVO_TRY(util::file_matches(file, member.bytes, member.sha256, cancel))) return std::optional<fs::path>{};
  }
  return std::optional<fs::path>(folder);
}

// Sorts ZIP failures into three kinds: a read failure, a valid archive using a feature the reader
// lacks, where extracting by hand can help, and a broken file.
KelvoError zip_error(const catalog::UiTexturePack& pack, const zip::ZipError& error) {
  const std::string& title = pack.title();
  switch (error.kind) {
    case zip::ZipErrorKind::Io:
      return KelvoError::io("Cannot read the " + title + " archive",
                            error.os.value_or(os::OsError::custom(os::IoClass::Other, error.text)));
    case zip::ZipErrorKind::UnsupportedArchive:
    case zip::ZipErrorKind::InvalidPassword:
    case zip::ZipErrorKind::UnsupportedCompressionMethod:
      return KelvoError::make(ErrorKind::UnsupportedFormat,
                              "The " + title + " archive uses a ZIP feature this Kelvo cannot read (" + error.text +
                                  "). Extract it with any tool and choose \"Select extracted folder...\".");
    case zip::ZipErrorKind::InvalidArchive:
    // extract_archive answers a missing member itself, so this kind arrives here only from opening
    // the archive.
    case zip::ZipErrorKind::FileNotFound:
      break;
  }
  return KelvoError::make(ErrorKind::InvalidInput, "The " + title + " archive is not a valid ZIP file: " + error.text);
}

Result<fs::path> extract_archive(const fs::path& archive_path, const fs::path& data_root,
                                 const archive::ArchiveContract& contract, const catalog::UiTexturePack& pack,
                                 const kelvo_base::CancelToken& cancel) {
  const std::string& title = pack.title();
  // The archive as a whole is checked against the contract before any of it is parsed as ZIP.
  if (!KELVO_TRY(util::file_matches(archive_path, contract.bytes, contract.sha256, cancel))) {
    return kelvo_base::fail(KelvoError::make(ErrorKind::ArtifactIntegrity,
                                             title + " archive failed verification: " + os::path_to_utf8(archive_path)));
  }
  const fs::path folder = pack_directory(data_root, pack);
  // Staging lies beside the final folder, which normally puts both on one filesystem.
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  // Removed with everything in it on every failure below; declared before the files written
  // into it, so that they are closed first.
  auto staging = KELVO_TRY(util::staging_dir(parent, ".extract-"));
  auto file = os::File::open_read(archive_path);
  if (!file) return kelvo_base::fail(KelvoError::io("Cannot read " + os::path_to_utf8(archive_path), file.error()));
  auto opened = zip::Archive::open(std::move(*file));
  if (!opened) return kelvo_base::fail(zip_error(pack, opened.error()));
  zip::Archive& zipped = *opened;

  for (const auto& member : pack.members) {
    KELVO_TRY(cancel.check());
    // Entries are looked up by the catalogue's names, and the target path comes from the same
    // list. Other entries in the archive are ignored, and no name stored in it decides where a
    // file is written.
    const std::string name = pack.archive_folder + std::string(kUiPackTitleFolder) + member.path;
    auto reader = zipped.open_entry(std::string_view(name));
    if (!reader) {
      if (reader.error().kind == zip::ZipErrorKind::FileNotFound) {
        return kelvo_base::fail(KelvoError::invalid("The " + title + " archive has no " + member.path));
      }
      return kelvo_base::fail(zip_error(pack, reader.error()));
    }
    // Compares the size the archive states before any output is created; the content is checked in
    // the second loop.
    if (reader->entry().size != member.bytes) {
      return kelvo_base::fail(
          KelvoError::make(ErrorKind::ArtifactIntegrity, member.path + " differs from " + title + " " + pack.version()));
    }
    const fs::path target = util::join_slash(staging.path(), prepared_path(member.path));
    if (auto made = os::create_directories(target.parent_path()); !made) {
      return kelvo_base::fail(KelvoError::io("Cannot create " + os::path_to_utf8(target.parent_path()), made.error()));
    }
    // Closed at the end of each pass, so the second loop reads finished files and nothing in
    // staging is still open when it is published.
    auto out = os::File::create_truncate(target);
    if (!out) return kelvo_base::fail(KelvoError::io("Cannot write " + os::path_to_utf8(target), out.error()));
    kelvo_base::hashing::FileWriter writer(*out);
    KELVO_TRY(kelvo_base::hashing::copy_hashing(*reader, &writer, kelvo_base::hashing::kNoLimit, cancel));
  }

  // Reads the files back from staging, so the check covers what was stored and not just what was
  // unpacked.
  for (const auto& member : pack.members) {
    const fs::path file_path = util::join_slash(staging.path(), prepared_path(member.path));
    if (!KELVO_TRY(util::file_matches(file_path, member.bytes, member.sha256, cancel))) {
      return kelvo_base::fail(KelvoError::make(
          ErrorKind::ArtifactIntegrity, title + ": " + member.path + " is missing or differs from version " + pack.version()));
    }
  }
  // prepared_pack reads back "mod" and "version", which must stay strings equal to the pack's; the
  // other members only document origin and terms.
  const JsonValue record = JsonObject{
      {"attribution", JsonValue(catalog::attribution(pack))},
      {"license", JsonValue(pack.license)},
      {"license_url", JsonValue(pack.license_url)},
      {"mod", JsonValue(pack.id)},
      {"origin", JsonValue("archive:" + contract.sha256)},
      {"private_local_artifact", JsonValue(true)},
      {"redistributable", JsonValue(false)},
      {"source_url", JsonValue(pack.page)},
      {"version", JsonValue(pack.version())},
  };
  // Written inside staging after the members have matched, so the record reaches the final folder
  // together with the files it stands for.
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(staging.path() / "source.json",
                                                   kelvo_base::legacy_json::pretty_file_bytes(record)));
  KELVO_TRY(util::publish_directory(std::move(staging), folder));
  // Runs the test that later calls use on the published folder, so the path returned is one they
  // would accept at this moment.
  auto prepared = KELVO_TRY(prepared_pack(data_root, pack, cancel));
  if (!prepared) {
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::ArtifactIntegrity, title + ": the extracted files changed while they were stored"));
  }
  return std::move(*prepared);
}

Result<archive::StoredState> pack_status(const fs::path& package_root, const fs::path& data_root,
                                         const std::optional<archive::ArchiveContract>& contract,
                                         const catalog::UiTexturePack& pack, const kelvo_base::CancelToken& cancel) {
  // A prepared folder settles the answer, even when there is no contract or the archive is gone.
  if (KELVO_TRY(prepared_pack(data_root, pack, cancel))) return archive::StoredState::Ready;
  if (contract && archive::stored_archive(package_root, data_root, *contract, cancel)) {
    return archive::StoredState::Archive;
  }
  // A cancelled look for the stored copy finds nothing; report the cancellation instead.
  KELVO_TRY(cancel.check());
  return archive::StoredState::Missing;
}

Result<std::optional<fs::path>> prepare_ui_texture_pack(const fs::path& package_root, const fs::path& data_root,
                                                        const JsonValue& recipes, const catalog::UiTexturePack& pack,
                                                        const Progress& progress,
                                                        const kelvo_base::CancelToken& cancel) {
  // Unlike in pack_status, the contract comes first: without one no pack is given, even if a
  // prepared folder exists.
  const auto contract = KELVO_TRY(archive::archive_contract(recipes, pack));
  if (!contract) return std::optional<fs::path>{};
  if (auto prepared = KELVO_TRY(prepared_pack(data_root, pack, cancel))) return prepared;
  const auto stored = archive::stored_archive(package_root, data_root, *contract, cancel);
  if (!stored) {
    // As in pack_status, an empty search may mean cancellation, which must not look like a missing
    // archive.
    KELVO_TRY(cancel.check());
    return std::optional<fs::path>{};
  }
  const auto report = [&](const std::string& message) {
    // progress may be empty here; the messages are then dropped.
    if (progress) progress(kUiPackStage, message);
  };
  report("Preparing " + pack.title() + " " + pack.version() + " from the original archive...");
  auto extracted = extract_archive(*stored, data_root, *contract, pack, cancel);
  if (extracted) return std::optional<fs::path>(std::move(*extracted));
  // Cancellation goes to the caller as an error. Any other extraction failure becomes a message
  // and an empty result, so a bad archive does not stop the caller.
  if (extracted.error().kind == ErrorKind::Cancelled) return kelvo_base::fail(std::move(extracted).error());
  report(extracted.error().message + " The game uses the native UI textures.");
  return std::optional<fs::path>{};
}

// Tests only that the file exists and does no hashing, so the folder should come from
// prepare_ui_texture_pack, which has checked the catalogued members. A pack without this texture
// gives nothing.
std::optional<fs::path> ui_atlas_hd(const std::optional<fs::path>& pack_folder) {
  if (!pack_folder) return std::nullopt;
  fs::path atlas = util::join_slash(*pack_folder, kUiPackAtlas);
  if (!ui_pack_regular_file(atlas)) return std::nullopt;
  return atlas;
}

}  // namespace kelvo_mods::ui_pack
