/*
 * Builds the scene light catalog of a RomFS, or hands the job to the recipe's own room catalog
 * when it has one. `prepare_scene_lights` makes that choice, gathers the cache identity and passes
 * `build_catalog` to the cache as the producer. `build_catalog` receives the room files from
 * `romfs_room_files`, takes their emitters from a precomputed table or from analysis, then sorts,
 * merges and serialises them. File names are decoded by `parse_room_file` and `scene_number`, and
 * `room_fingerprint` supplies the short content key that entries are merged by.
 */
#include "kelvo_assets/scene_lights/catalog.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvo_assets/asset_hash.hpp"
#include "kelvo_assets/catalog_cache.hpp"
#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_assets/precomputed_tables.hpp"
#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_assets/room_catalog.hpp"
#include "kelvo_assets/scene_lights/room_emitters.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_base/unicode_case.hpp"

namespace kelvo_assets::scene_lights {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::CancelToken;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

// Room-file scene names in scene-number order; the last one, "spot99", is scene 107.
constexpr std::array<std::string_view, 102> kSlSceneNames = {
    "ydan",          "ddan",           "bdan",           "bmori1",          "hidan",
    "mizusin",       "jyasinzou",      "hakadan",        "hakadan_ch",      "ice_doukutu",
    "ganon",         "men",            "gerudoway",      "ganontika",       "ganon_sonogo",
    "ganontikasonogo", "takaraya",     "ydan_boss",      "ddan_boss",       "bdan_boss",
    "moriboss",      "fire_bs",        "mizusin_boss",   "jyasinzou_boss",  "hakadan_boss",
    "ganon_boss",    "ganon_final",    "entra_day",      "entra_night",     "entra_ruins",
    "market_alley",  "market_alley_n", "market_day",     "market_night",    "market_ruins",
    "shrine",        "shrine_n",       "shrine_r",       "k_home",          "k_home3",
    "k_home4",       "k_home5",        "kakariko",       "kakariko_home3",  "shop",
    "kokiri",        "shop_golon",     "zoora",          "shop_drag",       "shop_alley",
    "shop_night",    "shop_face",      "link",           "kakariko_impa",   "stable",
    "labo",          "hylia_labo",     "tent",           "hut",             "daiyousei_izumi",
    "yousei_izumi_tate", "yousei_izumi_yoko", "kakusiana", "hakaana",       "hakaana2",
    "hakaana_ouke",  "syatekijyou",    "tokinoma",       "kenjyanoma",      "hairal_niwa",
    "hairal_niwa_n", "hiral_demo",     "hakasitarelay",  "turibori",        "nakaniwa",
    "bowling",       "souko",          "miharigoya",     "mahouya",         "ganon_demo",
    "kinsuta",       "spot00",         "spot01",         "spot02",          "spot03",
    "spot04",        "spot05",         "spot06",         "spot07",          "spot08",
    "spot09",        "spot10",         "spot11",         "spot12",          "spot13",
    "spot15",        "spot16",         "spot17",         "spot18",          "spot20",
    "ganon_tou",     "spot99"};

// One room file that has at least one emitter. Its emitters are referred to by index, not by
// pointer, because the list of records still grows while rows are being added.
struct SlRow {
  std::int64_t scene = 0;
  std::int64_t room = 0;
  bool master_quest = false;
  std::string fingerprint;
  std::size_t emitters = 0;  // index of the room's emitter records
};

bool sl_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal digits as a signed 64-bit number; nothing when it does not fit.
std::optional<std::int64_t> sl_number(std::string_view digits) {
  // The caller passes digits only. The limit is tested before multiplying, so the sum cannot
  // overflow: after 922337203685477580 a 7 is accepted, giving INT64_MAX, and an 8 is refused.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (value > (INT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

// The position in the table is the scene number, so inserting or reordering names would renumber
// scenes: "ydan" gives 0 and "ganon_tou" 100. The last entry, at index 101, is the exception and
// gives 107. The match is exact, including case.
std::optional<std::int64_t> scene_number(std::string_view scene_name) {
  for (std::size_t i = 0; i < kSlSceneNames.size(); ++i) {
    if (kSlSceneNames[i] == scene_name) return i + 1 == kSlSceneNames.size() ? 107 : static_cast<std::int64_t>(i);
  }
  return std::nullopt;
}

std::optional<RoomFileName> parse_room_file(std::string_view name) {
  constexpr std::string_view kPrefix = "scene/";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  // Tries the underscores from left to right until one is followed by digits and then exactly a
  // known ending. In "hakadan_ch_3_info.zsi" the underscore at 7 has no digits after it; the one
  // at 10 gives scene "hakadan_ch", room 3. Starting at 1 keeps the scene name from being empty.
  for (std::size_t at = 1; at < rest.size(); ++at) {
    if (rest[at] != '_') continue;
    std::size_t end = at + 1;
    while (end < rest.size() && sl_digit(rest[end])) ++end;
    if (end == at + 1) continue;
    const std::string_view tail = rest.substr(end);
    bool master_quest = false;
    // "ydan_0_dd_info.zsi" leaves "_dd_info.zsi" after the 0 and so is the Master Quest file of
    // room 0.
    if (tail == "_dd_info.zsi") {
      master_quest = true;
    } else if (tail != "_info.zsi") {
      continue;
    }
    const auto room = sl_number(rest.substr(at + 1, end - at - 1));
    // A room number too large for 64 bits means the name is not a room file; no later underscore
    // is tried.
    if (!room) return std::nullopt;
    return RoomFileName{std::string(rest.substr(0, at)), *room, master_quest};
  }
  return std::nullopt;
}

std::string room_fingerprint(std::span<const std::uint8_t> bytes) {
  // Skips the first 16 bytes and hashes at most the next 128: a file of 100 bytes contributes 84,
  // one of 5000 contributes 128. A file with nothing past the first 16 gets the start value. Files
  // that differ elsewhere can therefore share a fingerprint, which `build_catalog` has to allow
  // for.
  if (bytes.size() <= 16) return asset_hash_hex(kAssetHashStart);
  return asset_hash_hex(asset_hash(bytes.subspan(16, std::min<std::size_t>(bytes.size(), 144) - 16)));
}

Status romfs_room_files(const fs::path& romfs, const CancelToken& cancel, const RoomFileVisitor& visit) {
  if (model_catalog::is_romfs_folder(romfs)) {
    for (const romfs::Entry& entry : romfs::sorted_entries(romfs / "scene")) {
      KELVO_TRY(cancel.check());
      const std::string name = "scene/" + entry.name;
      if (!kelvo_base::unicode::lowercase(name).ends_with("_info.zsi")) continue;
      if (!parse_room_file(name)) continue;
      // Read after the name tests, so other files in the folder are not loaded.
      auto bytes = model_catalog::read_file_bytes(entry.path);
      if (!bytes) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(entry.path), std::move(bytes).error()));
      KELVO_TRY(visit(name, *bytes));
    }
    return {};
  }
  const std::vector<std::string> folders{"scene"};
  return romfs::image_files(romfs, folders, cancel, [&](const std::string& name, romfs::Bytes bytes) -> Status {
    if (!parse_room_file(name)) return {};
    return visit(name, bytes);
  });
}

Result<BuiltCatalog> build_catalog(const fs::path& romfs, const JsonObject* precomputed, const CancelToken& cancel) {
  // An empty table counts as no table, which also leaves "precomputed_rooms" out of the summary.
  if (precomputed != nullptr && precomputed->empty()) precomputed = nullptr;
  std::vector<SlRow> rows;
  // The emitter records of the rooms, shared by rows of the same content.
  std::vector<JsonArray> records;
  // Counts files found in the table, before merging and even when their stored list is empty, so
  // it can exceed the number of rooms in the summary.
  std::uint64_t precomputed_rooms = 0;
  // The analysis is a function of the file's bytes alone, and a Master Quest room is often the
  // same file as its normal one: each distinct content is analysed once.
  std::map<std::string, std::size_t> analysed;
  KELVO_TRY(romfs_room_files(romfs, cancel, [&](std::string_view name, std::span<const std::uint8_t> bytes) -> Status {
    const auto parsed = parse_room_file(name);
    if (!parsed) return {};
    const auto scene = scene_number(parsed->scene);
    // A room whose scene is not in the name table is left out without an error.
    if (!scene) return {};
    std::optional<std::size_t> emitters;
    const std::string digest = kelvo_base::hashing::sha256_hex(bytes);
    if (precomputed != nullptr) {
      const JsonValue* stored = precomputed->find(digest);
      if (stored != nullptr) {
        ++precomputed_rooms;
        // A stored value that is not a list is taken as no emitters, so the room gets no row
        // below.
        const JsonArray* list = stored->as_array();
        // The index is taken before the push, so it names the element about to be added.
        emitters = records.size();
        records.push_back(list != nullptr ? *list : JsonArray{});
      }
    }
    if (!emitters) {
      auto known = analysed.find(digest);
      if (known == analysed.end()) {
        JsonArray found = KELVO_TRY(emitters::room_emitters(bytes));
        // The same rule holds here: `records.size()` must be read before the push on the next
        // line.
        known = analysed.emplace(digest, records.size()).first;
        records.push_back(std::move(found));
      }
      emitters = known->second;
    }
    // The empty result stays in `records` and `analysed`, so a second file with the same content
    // is not analysed again.
    if (records[*emitters].empty()) return {};
    rows.push_back(SlRow{*scene, parsed->room, parsed->master_quest, room_fingerprint(bytes), *emitters});
    return {};
  }));

  // False sorts before true, so the normal file precedes its Master Quest twin and is the one kept
  // when both have the same fingerprint.
  std::stable_sort(rows.begin(), rows.end(), [](const SlRow& a, const SlRow& b) {
    return std::tie(a.scene, a.room, a.master_quest) < std::tie(b.scene, b.room, b.master_quest);
  });

  // One entry per (scene, room, fingerprint): the first in sort order. The Master Quest flag
  // takes no part, so identical normal and Master Quest files give one entry.
  std::map<std::tuple<std::int64_t, std::int64_t, std::string>, std::size_t> kept_at;
  // Points into `rows`, which must not grow or be reordered from here on.
  std::vector<const SlRow*> kept;
  std::uint64_t ambiguous = 0;
  for (const SlRow& row : rows) {
    // `kept.size()` is the position this row will take if it is new; for a known key the stored
    // position stays unchanged and leads to the first row.
    const auto [found, inserted] = kept_at.try_emplace({row.scene, row.room, row.fingerprint}, kept.size());
    if (!inserted) {
      const SlRow& first = *kept[found->second];
      // Equal emitters make the row a plain duplicate. Different ones mean two contents share a
      // fingerprint: the first is kept and the clash is counted for the summary.
      if (!kelvo_base::pyvalue::py_eq(JsonValue(records[row.emitters]), JsonValue(records[first.emitters])))
        ++ambiguous;
      continue;
    }
    kept.push_back(&row);
  }
  // Records that only one entry takes are moved into it rather than copied.
  std::vector<std::size_t> takers(records.size(), 0);
  // Counted over the kept rows, since dropped duplicates take nothing.
  for (const SlRow* row : kept) ++takers[row->emitters];

  std::map<std::string, std::uint64_t> categories;
  JsonArray entries;
  entries.reserve(kept.size());
  for (const SlRow* row : kept) {
    JsonArray& emitters = records[row->emitters];
    // Must run before the record is moved into its entry below. Two entries that share a record
    // both add to the totals, so the counts match the emitters written out.
    for (const JsonValue& emitter : emitters) {
      const JsonObject* object = emitter.as_object();
      const JsonValue* category = object != nullptr ? object->find("category") : nullptr;
      const std::string* text = category != nullptr ? category->as_string() : nullptr;
      ++categories[text != nullptr ? *text : std::string()];
    }
    JsonObject entry;
    entry.append_new("scene", JsonValue(static_cast<long long>(row->scene)));
    entry.append_new("room", JsonValue(static_cast<long long>(row->room)));
    entry.append_new("masterQuest", JsonValue(row->master_quest));
    entry.append_new("fingerprint", JsonValue(row->fingerprint));
    // With two takers, the first brings the count to 1 and gets a copy; the second brings it to 0
    // and gets the record itself.
    entry.append_new("emitters", --takers[row->emitters] == 0 ? JsonValue(std::move(emitters)) : JsonValue(emitters));
    entries.emplace_back(std::move(entry));
  }

  BuiltCatalog built;
  built.summary.append_new("rooms", JsonValue(static_cast<unsigned long long>(kept.size())));
  JsonObject counts;
  // The map yields the categories in name order, so the summary does not depend on the order of
  // the rooms.
  for (const auto& [category, count] : categories) counts.append_new(category, JsonValue(static_cast<unsigned long long>(count)));
  built.summary.append_new("emitters", JsonValue(std::move(counts)));
  if (precomputed != nullptr) built.summary.append_new("precomputed_rooms", JsonValue(static_cast<unsigned long long>(precomputed_rooms)));
  if (ambiguous != 0) built.summary.append_new("ambiguous_rooms", JsonValue(static_cast<unsigned long long>(ambiguous)));

  JsonObject document;
  document.append_new("schema", JsonValue("ostrelin.scene-lights"));
  document.append_new("version", JsonValue(1));
  document.append_new("rooms", JsonValue(std::move(entries)));
  // Keys are written in the order they were appended, so changing the order of the `append_new`
  // calls changes the catalog's bytes.
  kelvo_base::legacy_json::write_value(
      built.bytes, JsonValue(std::move(document)),
      {.sort_keys = false, .ensure_ascii = true, .layout = kelvo_base::legacy_json::DumpLayout::Compact}, 0);
  return built;
}

Result<std::optional<fs::path>> prepare_scene_lights(const fs::path& data_root, const JsonValue& recipe,
                                                     const fs::path& romfs, const std::optional<fs::path>& table,
                                                     const Report& report, const CancelToken& cancel) {
  const JsonObject* recipe_object = recipe.as_object();
  // The presence of the key decides, whatever its value. An error from that path is returned;
  // there is no falling back to the analysis below.
  if (recipe_object != nullptr && recipe_object->contains("room_catalog"))
    return std::optional<fs::path>(KELVO_TRY(room_catalog::prepare(data_root, recipe, romfs, report, cancel)));

  const JsonValue* romfs_source = pyvalue::recipe_romfs_source(recipe);
  // Without a RomFS source in the recipe there is nothing to identify the catalog by, so the
  // result is empty rather than an error.
  if (romfs_source == nullptr) return std::nullopt;
  JsonObject identity;
  identity.append_new("catalog_version", JsonValue(1));
  identity.append_new("generator_revision", JsonValue(4));
  identity.append_new("romfs_sha256", *romfs_source);

  std::optional<JsonObject> precomputed;
  if (table) {
    JsonObject document = KELVO_TRY(precomputed_tables::read_scene_lights_table(*table));
    // A table without a "rooms" object leaves `precomputed` unset, and the rooms are then analysed
    // from their files.
    if (JsonValue* rooms = document.find("rooms"); rooms != nullptr && rooms->is_object())
      precomputed = std::move(*rooms->as_object());
    auto bytes = kelvo_base::fsutil::read_file(*table, precomputed_tables::kSceneLightsTableLimit);
    if (!bytes) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(*table), std::move(bytes).error()));
    // The digest covers the table's raw bytes, so a different table gives a different identity
    // even if its rooms are the same.
    identity.append_new("table_sha256", kelvo_base::hashing::sha256_hex(std::string_view(*bytes)));
  }

  return std::optional<fs::path>(KELVO_TRY(catalog_cache::prepare_impl(
      data_root, "scene-lights", "scene_lights.json", std::move(identity),
      [&]() -> Result<catalog_cache::Produced> {
        if (report) report("scene_lights", "Cataloguing the rooms' light sources...");
        // The pointer leads into the local `precomputed`, so the producer has to run before this
        // function returns.
        BuiltCatalog built = KELVO_TRY(build_catalog(romfs, precomputed ? &*precomputed : nullptr, cancel));
        return catalog_cache::Produced{std::move(built.bytes), JsonValue(std::move(built.summary))};
      },
      true, catalog_cache::kSceneLightsLimit)));
}

}  // namespace kelvo_assets::scene_lights
