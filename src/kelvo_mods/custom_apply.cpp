/*
 * Lays the files of a scanned custom folder over the replacements already gathered from the mods.
 * The image's records decide which files stay, clashes with mods are reported, and the remaining
 * files and the name move into an AppliedCustom. That object then describes itself as a receipt,
 * or as an identity that includes content hashes.
 */
#include <map>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/romfs_prepare.hpp"
#include "kelvo_mods/romfs_records.hpp"

namespace kelvo_mods::overlay {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

Result<JsonValue> AppliedCustom::identity(const kelvo_base::CancelToken& cancel) const {
  JsonArray out;
  out.reserve(files.size());
  for (const auto& file : files) {
    // The digest is taken from the source file at the time of this call, while the byte count is
    // the one stored in the entry.
    const auto hashed = KELVO_TRY(kelvo_base::hashing::sha256_file(file.source, cancel));
    out.push_back(JsonValue(JsonArray{JsonValue(file.path), JsonValue(file.bytes),
                                      JsonValue(kelvo_base::hashing::hex(hashed.digest))}));
  }
  return JsonValue(std::move(out));
}

JsonObject AppliedCustom::receipt() const {
  JsonArray paths;
  for (const auto& file : files) paths.push_back(JsonValue(file.path));
  return JsonObject{{"unsupported", JsonValue(true)},
                    {"name", name ? JsonValue(*name) : JsonValue(nullptr)},
                    {"files", JsonValue(static_cast<std::uint64_t>(files.size()))},
                    {"paths", JsonValue(std::move(paths))}};
}

Result<std::optional<AppliedCustom>> apply_custom(custom_romfs::Scan scan, const std::vector<Applied>& mods,
                                                  const fs::path& image, std::uint64_t view_offset,
                                                  std::uint64_t view_size, Replacements& replacements,
                                                  const Progress& progress) {
  auto file = os::File::open_read(image);
  if (!file) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(image), file.error()));
  // There are two layers of failure: KELVO_TRY passes the outer one to the caller, while an inner
  // error, tested below, only skips the custom folder with a message.
  auto records = KELVO_TRY(read_records(*file, view_offset, view_size));
  file->close();
  if (!records) {
    progress("mods", "The custom RomFS folder is not applied: the game data cannot be read (" +
                         records.error().sentence + ").");
    return std::optional<AppliedCustom>();
  }
  // Must run before check_mods: it drops files the game does not have, which would otherwise also
  // be reported as conflicts.
  scan.check_romfs([&](std::string_view path) { return records->files.contains(std::string(path)); });
  std::map<std::string, std::string> mod_paths;
  for (const Applied& mod : mods) {
    // When several mods supply a path, the last one's title stays and is named in the notice.
    for (const auto& [path, source] : mod.members) mod_paths.insert_or_assign(path, mod.entry.title());
  }
  scan.check_mods(mod_paths);
  for (const auto& notice : scan.flagged) progress("mods", "Custom RomFS folder: " + notice.message() + ".");
  // Overwrites a mod's source for the same path, so the custom file wins.
  for (const auto& custom_file : scan.files) replacements.insert_or_assign(custom_file.path, custom_file.source);
  return std::optional<AppliedCustom>(AppliedCustom{std::move(scan.files), std::move(scan.name)});
}

}  // namespace kelvo_mods::overlay
