/*
 * Accepts a ready-made light catalog carried by a recipe once it is shown to match the local room
 * files. `prepare` runs in a fixed order: it checks the recipe entry, parses the catalog text,
 * lets `room_check_catalog` validate rooms and exclusions while filling a `RoomCoverage`, then
 * passes the matching RomFS files through `RoomCoverage::verify`. The coverage object is the
 * shared state: `expect` records a digest per source name, `verify` ticks names off, and both
 * collections must end at the same size. After that the text goes to the catalog cache as it
 * stands, along with a summary of the counts.
 */
#include "kelvo_assets/room_catalog.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_assets/catalog_cache.hpp"
#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_assets/scene_lights/emitters.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"

namespace kelvo_assets::room_catalog {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

constexpr std::size_t kRoomMaxCatalogBytes = 16 * 1024 * 1024;
constexpr std::size_t kRoomMaxRooms = 4096;
constexpr std::size_t kRoomMaxExclusions = 4096;
constexpr std::size_t kRoomMaxEmitters = 256;

// A value that is not an object yields the shared null value, so lookups can be chained through a
// document of unknown shape and the type test that follows does the refusing. The result is a
// reference, so the document must outlive it.
const JsonValue& room_member(const JsonValue& value, std::string_view key) {
  const JsonObject* object = value.as_object();
  return object ? kelvo_base::pyvalue::get(*object, key) : kelvo_base::pyvalue::null_value();
}

// Plain ranges keep the test to ASCII whatever the locale; a byte of 0x80 or above fails it.
bool room_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A text of `min` to `max` bytes, each accepted by `allowed`.
template <class Allowed>
bool room_text_of(const JsonValue& value, std::size_t min, std::size_t max, Allowed allowed) {
  // Both bounds are included and count bytes; `std::string::npos` as `max` means no upper bound.
  const std::string* text = value.as_string();
  if (text == nullptr || text->size() < min || text->size() > max) return false;
  for (char c : *text)
    if (!allowed(c)) return false;
  return true;
}

// Upper-case digits are refused because digests are compared as text, so one value must have one
// spelling.
bool room_hex(const JsonValue& value, std::size_t length) {
  return room_text_of(value, length, length, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool room_name_char(char c) { return room_alnum(c) || c == '.' || c == '-' || c == '_'; }

// A number written as an integer, within the range.
bool room_integer_in(const JsonValue& value, std::int64_t min, std::int64_t max) {
  if (!value.is_integer()) return false;
  const auto n = value.as_i64();  // nothing for an unsigned value above the signed range
  return n && *n >= min && *n <= max;
}

// NaN has to stop here: it is neither below 0 nor above 4, so range tests written that way in the
// callers would let it through.
std::optional<double> room_finite(const JsonValue& value) {
  const auto d = value.as_f64();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx. For "é", stored as C3
// A9, C3 counts and A9 does not, which gives 1.
std::size_t room_code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The publisher's promise: which room files exist and the digest of each one's content.
struct RoomCoverage {
  // These three refer to strings inside the recipe's JSON, which must outlive this object.
  const std::string& directory;
  const std::string& suffix;
  const std::string& separator;
  std::map<std::string, std::string> expected;  // source -> sourceSha256
  // The names whose content matched; a name gets in after it was found in `expected`, so this
  // stays a subset of its keys.
  std::set<std::string> verified;

  bool source_name(const JsonValue& value) const {
    // `indexed_name` puts no limit on the characters of the stem, so ".." and backslashes are
    // refused separately.
    const std::string* text = value.as_string();
    return text != nullptr && indexed_name(*text, directory, suffix, separator) &&
           text->find("..") == std::string::npos && text->find('\\') == std::string::npos;
  }

  // Both values are dereferenced unchecked, so callers run `source_name` and `room_hex` first.
  // False means the source was already listed; rooms and exclusions share the map, so a file
  // cannot be in both.
  bool expect(const JsonValue& source, const JsonValue& digest) {
    return expected.emplace(*source.as_string(), *digest.as_string()).second;
  }

  // Names outside the room pattern pass untouched, while a room file that the catalog does not
  // list is a failure. The digest is taken over the output of `unpack_lzs`, not over the bytes as
  // stored. Meeting the same name twice fails as well, because the second insert reports false.
  Status verify(const std::string& name, std::span<const std::uint8_t> bytes) {
    if (!indexed_name(name, directory, suffix, separator)) return {};
    const auto found = expected.find(name);
    if (found == expected.end()) return fail(bad());
    const auto content = KELVO_TRY(model_catalog::unpack_lzs(bytes));
    if (kelvo_base::hashing::sha256_hex(content) != found->second || !verified.insert(name).second) return fail(bad());
    return {};
  }
};

bool room_emitter(const JsonValue& value) {
  if (!value.is_object()) return false;
  const JsonValue& category = room_member(value, "category");
  if (!category.is_string() || !scene_lights::emitters::is_category(*category.as_string())) return false;
  if (!triple(room_member(value, "position"), false) || !triple(room_member(value, "colour"), true)) return false;
  // Zero is refused for the radius but accepted for the gain, which may run from 0 to 4 inclusive.
  const auto radius = room_finite(room_member(value, "radius"));
  if (!radius || !(*radius > 0)) return false;
  const auto gain = room_finite(room_member(value, "gain"));
  if (!gain || *gain < 0 || *gain > 4) return false;
  const JsonArray* surfaces = room_member(value, "surfaces").as_array();
  if (surfaces == nullptr || surfaces->empty() || surfaces->size() > 2) return false;
  for (const auto& s : *surfaces)
    if (!hex16(s)) return false;
  return room_member(value, "independentEmission").is_bool();
}

// Totals of the listed rooms for the summary; exclusions add to neither.
struct RoomCounts {
  std::uint64_t rooms = 0;
  std::uint64_t emitters = 0;
};

// Steps that need no file: the entry, the catalog document, the rooms and the exclusions.
Result<RoomCounts> room_check_catalog(const JsonValue& entry, const JsonValue& catalog, RoomCoverage& coverage) {
  if (!room_integer_in(room_member(entry, "version"), 1, 1)) return fail(bad());
  if (!(room_member(catalog, "schema") == JsonValue("ostrelin.scene-lights"))) return fail(bad());
  if (!room_integer_in(room_member(catalog, "version"), 1, 1)) return fail(bad());
  // `prepare` has already required the entry's title to be text, so a catalog without a title
  // cannot match by both being null.
  if (!(room_member(catalog, "title") == room_member(entry, "title"))) return fail(bad());
  // The list must be present and empty: a missing one reads as null, gives no array and is
  // refused.
  const JsonArray* rejected = room_member(catalog, "rejected").as_array();
  if (rejected == nullptr || !rejected->empty()) return fail(bad());
  const JsonArray* rooms = room_member(catalog, "rooms").as_array();
  if (rooms == nullptr || rooms->empty() || rooms->size() > kRoomMaxRooms) return fail(bad());

  RoomCounts counts;
  // Two rooms may not claim the same scene and room number, even when their source files differ.
  std::set<std::pair<std::int64_t, std::int64_t>> places;
  for (const auto& room : *rooms) {
    if (!room.is_object()) return fail(bad());
    const JsonValue& source = room_member(room, "source");
    const JsonValue& digest = room_member(room, "sourceSha256");
    const JsonValue& scene = room_member(room, "scene");
    const JsonValue& number = room_member(room, "room");
    // These tests must precede the two inserts below, which dereference the numbers and texts
    // without looking again.
    if (!coverage.source_name(source) || !room_hex(digest, 64) || !room_integer_in(scene, 0, 65535) ||
        !room_integer_in(number, -1, 127) || !hex16(room_member(room, "fingerprint")))
      return fail(bad());
    if (!places.emplace(*scene.as_i64(), *number.as_i64()).second) return fail(bad());
    if (!coverage.expect(source, digest)) return fail(bad());
    const JsonArray* emitters = room_member(room, "emitters").as_array();
    // An empty emitter list is valid: the room still counts, and its file must still match.
    if (emitters == nullptr || emitters->size() > kRoomMaxEmitters) return fail(bad());
    for (const auto& emitter : *emitters)
      if (!room_emitter(emitter)) return fail(bad());
    counts.emitters += emitters->size();
    ++counts.rooms;
  }

  const JsonObject* entry_object = entry.as_object();
  // The list is optional, but once the key exists it must hold an array. An excluded file
  // contributes no lights, yet its digest joins the coverage, so the file has to be there and
  // match like a listed room.
  if (entry_object != nullptr && entry_object->contains("excluded_rooms")) {
    const JsonArray* excluded = entry_object->find("excluded_rooms")->as_array();
    if (excluded == nullptr || excluded->size() > kRoomMaxExclusions) return fail(bad());
    for (const auto& exclusion : *excluded) {
      const JsonValue& source = room_member(exclusion, "source");
      const JsonValue& digest = room_member(exclusion, "sourceSha256");
      const std::string* reason = room_member(exclusion, "reason").as_string();
      if (!exclusion.is_object() || !coverage.source_name(source) || !room_hex(digest, 64) || reason == nullptr) {
        return fail(bad());
      }
      // The limit is in code points, not bytes: 256 times "é" takes 512 bytes and still fits.
      const std::size_t length = room_code_points(*reason);
      if (length < 1 || length > 256 || !coverage.expect(source, digest)) return fail(bad());
    }
  }
  return counts;
}

}  // namespace

// The checks here share this one error, so its text does not tell which of them refused.
KelvoError bad() {
  return KelvoError::make(ErrorKind::ArtifactIntegrity,
                          "Invalid or uncovered room analysis; regenerate with this title's publisher tools");
}

bool indexed_name(std::string_view name, std::string_view directory, std::string_view suffix,
                  std::string_view separator) {
  // The length test keeps the index and `substr` below in range. An empty separator is refused
  // because `rfind` would find it at the very end, leaving no digits.
  if (separator.empty() || name.size() < directory.size() + 1 + suffix.size()) return false;
  if (!name.starts_with(directory) || name[directory.size()] != '/' || !name.ends_with(suffix)) return false;
  // With directory "scene", suffix "_info.zsi" and separator "_", the name
  // "scene/hakadan_ch_3_info.zsi" leaves "hakadan_ch_3". The last separator is at 10, so the stem
  // is "hakadan_ch" and the index "3".
  const std::string_view middle = name.substr(directory.size() + 1, name.size() - directory.size() - 1 - suffix.size());
  const std::size_t at = middle.rfind(separator);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view index = middle.substr(at + separator.size());
  if (index.empty()) return false;
  for (char c : index)
    if (c < '0' || c > '9') return false;
  return true;
}

bool hex16(const JsonValue& value) { return room_hex(value, 16); }

bool triple(const JsonValue& value, bool colour) {
  const JsonArray* items = value.as_array();
  if (items == nullptr || items->size() != 3) return false;
  for (const auto& item : *items) {
    const auto d = room_finite(item);
    if (!d || (colour && (*d < 0 || *d > 4))) return false;
  }
  return true;
}

Result<fs::path> prepare(const fs::path& data_root, const JsonValue& recipe, const fs::path& romfs,
                         const Report& report, const CancelToken& cancel) {
  // 1. The recipe entry.
  const JsonValue& entry = room_member(recipe, "room_catalog");
  // Missing members turn into null here and are refused together by the text tests below.
  const JsonValue& title = room_member(entry, "title");
  const JsonValue& directory = room_member(entry, "directory");
  const JsonValue& suffix = room_member(entry, "filename_suffix");
  const JsonValue& separator = room_member(entry, "index_separator");
  const JsonValue& romfs_digest = room_member(room_member(room_member(recipe, "inputs"), "romfs"), "sha256");
  const JsonValue& generator = room_member(entry, "generator_sha256");
  const JsonValue& catalog_json = room_member(entry, "catalog_json");
  // With letters, digits and underscores alone, the directory is a single path component, so
  // joining it to the RomFS folder cannot lead out of that folder.
  if (!room_text_of(title, 1, 32, [](char c) { return room_alnum(c) || c == '-'; }) ||
      !room_text_of(directory, 1, std::string::npos, [](char c) { return room_alnum(c) || c == '_'; }) ||
      !room_text_of(suffix, 1, 64, room_name_char) || !room_text_of(separator, 1, 64, room_name_char) ||
      !room_hex(romfs_digest, 64) || !room_hex(generator, 64) ||
      !room_text_of(catalog_json, 0, kRoomMaxCatalogBytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return fail(bad());

  // 2-5. The catalog document and what it covers.
  auto parsed = kelvo_base::legacy_json::parse(*catalog_json.as_string());
  if (!parsed) return fail(bad());
  RoomCoverage coverage{*directory.as_string(), *suffix.as_string(), *separator.as_string(), {}, {}};
  // Fills `coverage.expected`, so it has to run before the first file is verified.
  const RoomCounts counts = KELVO_TRY(room_check_catalog(entry, parsed->value, coverage));

  // 6. An image must be the verified RomFS.
  const auto kind = os::status_follow(romfs);
  const bool is_folder = kind && kind->type == os::FileType::Directory;
  // An extracted folder has no single digest to compare; for it, the per-file digests of step 7
  // carry the proof.
  if (kind && kind->type == os::FileType::Regular) {
    const auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(romfs, cancel));
    if (kelvo_base::hashing::hex(identity.digest) != *romfs_digest.as_string()) return fail(bad());
  }

  // 7. Every room file of the RomFS, byte for byte.
  if (is_folder) {
    // A folder that cannot be listed gives no entries. Since the catalog names at least one room,
    // step 8 then refuses it.
    for (const auto& item : romfs::sorted_entries(romfs / os::path_from_utf8(coverage.directory))) {
      KELVO_TRY(cancel.check());
      const std::string name = coverage.directory + "/" + item.name;
      // `verify` would ignore such a file too, but testing the name first avoids reading it.
      if (!indexed_name(name, coverage.directory, coverage.suffix, coverage.separator)) continue;
      auto bytes = kelvo_base::fsutil::read_file(item.path, model_catalog::kMaxRomfsFileBytes);
      if (!bytes) return fail(KelvoError::io("Cannot read room", std::move(bytes).error()));
      KELVO_TRY(coverage.verify(name, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
    }
  } else {
    const std::vector<std::string> wanted{coverage.directory};
    // The walk also hands over files that are not rooms, which `verify` lets pass. A payload cut
    // short by the lenient reader does not get past the content check.
    KELVO_TRY(romfs::image_files(romfs, wanted, cancel,
                                 [&](const std::string& name, romfs::Bytes bytes) { return coverage.verify(name, bytes); }));
  }

  // 8. Nothing listed may be missing.
  if (coverage.verified.size() != coverage.expected.size()) return fail(bad());

  // 9. Install the catalog text unchanged.
  const std::string profile = kelvo_base::legacy_json::dumps(
      entry, {.sort_keys = true, .ensure_ascii = true, .layout = kelvo_base::legacy_json::DumpLayout::Compact});
  JsonObject identity;
  identity.append_new("catalog_version", JsonValue(1));
  identity.append_new("room_table_revision", JsonValue(1));
  identity.append_new("romfs_sha256", romfs_digest);
  identity.append_new("generator_sha256", generator);
  // The digest spans the whole entry, catalog text and exclusions included. Sorted keys make it
  // independent of member order, while a changed value gives a different identity.
  identity.append_new("profile_sha256", kelvo_base::hashing::sha256_hex(std::string_view(profile)));
  JsonObject summary;
  summary.append_new("rooms", JsonValue(counts.rooms));
  summary.append_new("emitters", JsonValue(counts.emitters));
  // Excluded files count here but not under "rooms": 10 rooms and 2 exclusions give 10 and 12.
  summary.append_new("content_verified", JsonValue(static_cast<std::uint64_t>(coverage.verified.size())));
  // The producer moves `summary` away and refers to locals of this function, so it can be run
  // once, and before this function returns.
  return catalog_cache::prepare_impl(
      data_root, "scene-lights", "scene_lights.json", std::move(identity),
      [&]() -> Result<catalog_cache::Produced> {
        if (report) report("scene_lights", "Matching the title's computed room analysis to verified local content...");
        return catalog_cache::Produced{*catalog_json.as_string(), JsonValue(std::move(summary))};
      },
      true, catalog_cache::kSceneLightsLimit);
}

}  // namespace kelvo_assets::room_catalog
