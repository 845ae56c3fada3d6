/*
 * Works out what a backup of an installation would take, without writing anything. backup_target
 * settles the game and its revisions from the recipe catalog and the active title; backup_plan
 * then walks the inventory and sorts entries into units, optional items, exclusions and
 * unreachable locations. An entry enclosed by one that plan_holds accepts gets no unit of its own,
 * and plan_directory_unit drops the enclosed places that must stay out. Both therefore rely on the
 * same small predicates, which have to change together. to_value turns the finished plan into a
 * JSON document.
 */
#include "kelvo_core/data/backup_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/texture_title.hpp"

namespace kelvo_core::backup {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using inventory::BackupRule;
using inventory::Category;
using inventory::EntryKind;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::fsutil::file_error;

namespace {

// Marks every case where the game or revision cannot be settled with one kind and reason. Trouble
// reading the disk is reported through other errors, so callers can tell the two apart.
KelvoError plan_target_refusal(std::string message) {
  return KelvoError::make(ErrorKind::IncompatibleTarget, std::move(message)).with_reason(ErrorReason::OtherGame);
}

bool plan_game_id_valid(std::string_view game) {
  if (game.empty() || game.size() > 64) return false;
  return std::all_of(game.begin(), game.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool plan_is_chosen(std::span<const std::string> chosen, std::string_view name) {
  return std::find(chosen.begin(), chosen.end(), name) != chosen.end();
}

// Whether a backup leaves this entry out when it is not enclosed by a unit.
bool plan_left_out(const inventory::Entry& entry, std::span<const std::string> chosen) {
  // State stays out even when its name is chosen. An optional entry stays out until its logical
  // name is in `chosen`. Presence and ownership are not looked at here, so callers test them
  // separately.
  return entry.category == Category::State || entry.backup == BackupRule::Exclude ||
         (entry.backup == BackupRule::Optional && !plan_is_chosen(chosen, entry.logical_name));
}

// Whether a unit made of this entry holds its descendants: present, the installation's, not
// state, and included or chosen.
bool plan_wanted(const inventory::Entry& entry, std::span<const std::string> chosen) {
  return entry.category != Category::State &&
         (entry.backup == BackupRule::Include ||
          (entry.backup == BackupRule::Optional && plan_is_chosen(chosen, entry.logical_name)));
}

// backup_plan asks this of the ancestors of an entry: one that holds makes the entry covered. An
// ancestor that is missing, not owned or not chosen covers nothing, and the entry is then judged
// by its own rule.
bool plan_holds(const inventory::Entry& entry, std::span<const std::string> chosen) {
  return entry.present && entry.owned && plan_wanted(entry, chosen);
}

// Being non-empty matters as much as the wording: BackupPlan::left_out reports just the exclusions
// that carry a reason.
constexpr std::string_view kNotOwnedReason = "not the installation's own place, so the backup does not read it";

// Why a location the backup wants is not there as its kind: something else stands at its name
// (a link to a FIFO or device, a file where a folder belongs). None where nothing stands there,
// which is an empty location, not one left out.
std::optional<std::string> plan_not_its_kind(const inventory::Entry& entry) {
  // Does not compare kinds itself. It relies on the caller having an entry the inventory marks as
  // not present, so anything found at the name must be something other than the wanted kind. The
  // link itself is looked at first, without following it.
  const auto own = os::attributes_nofollow(entry.path);
  if (!own) return std::nullopt;
  const std::string wanted = entry.kind == EntryKind::Directory ? "a folder" : "a file";
  if (own->is_link) {
    auto status = os::status_follow(entry.path);
    if (!status) return std::nullopt;  // a link with nothing at its end: the drive away
    return "a link to something that is not " + wanted + ", so the backup cannot read it";
  }
  return "not " + wanted + ", so the backup cannot read it";
}

Result<Unit> plan_directory_unit(const inventory::Inventory& inv, const inventory::Entry& entry,
                                 std::span<const std::string> chosen) {
  // Refuses a folder that is, or contains, one of the installation's roots. With the data root at
  // /home/u/app, a unit at /home/u is refused, while one at /home/u/app/saves passes because the
  // root does not lie within it.
  for (const fs::path* root : {&inv.roots.data, &inv.roots.activation, &inv.roots.package, &inv.roots.state}) {
    if (!root->empty() && is_within(*root, entry.path))
      return kelvo_base::fail(
          KelvoError::make(ErrorKind::InvalidSettings,
                           inventory::lossy_text(entry.path) +
                               " holds the installation itself and cannot be backed up as one folder")
              .with_subject(kelvo_base::Subject::Settings)
              .with_operation(ErrorOperation::Backup));
  }
  // Collects the places below this folder that must not travel with it: entries enclosed through
  // their parent names that are left out by rule or choice, or are not owned. Without this list,
  // walking the folder would pick them up, since list_files knows nothing of the inventory.
  std::vector<fs::path> skip;
  const std::span<const inventory::Entry> all(inv.entries);
  for (const inventory::Entry& other : inv.entries) {
    if (&other == &entry) continue;
    const auto chain = ancestors(all, other);
    // Compared by logical name and not by address, because `ancestors` resolves a parent name to
    // the first entry that bears it.
    const bool inside = std::any_of(chain.begin(), chain.end(),
                                    [&](const inventory::Entry* a) { return a->logical_name == entry.logical_name; });
    if (inside && (plan_left_out(other, chosen) || !other.owned)) skip.push_back(other.path);
  }
  // Only the path and the files are set here; backup_plan fills in the other members after the
  // call.
  Unit unit;
  unit.path = entry.path;
  unit.files = KELVO_TRY(list_files(entry.path, skip));
  return unit;
}

}  // namespace

Result<BackupTarget> backup_target(const inventory::Inventory& inv) {
  const fs::path recipes_file = kelvo_catalog::recipes::default_recipes(inv.roots.package, inv.roots.package);
  auto recipes = KELVO_TRY(kelvo_catalog::recipes::load_recipes(recipes_file));

  // One recipe with a "game" member makes the whole catalog title-aware, and then each recipe must
  // declare one. A catalog where none does puts them all under "dir3o"; adding the member to a
  // single recipe causes the others to be refused.
  const bool title_aware = std::any_of(recipes.begin(), recipes.end(), [](const JsonValue& recipe) {
    const JsonObject* object = recipe.as_object();
    return object != nullptr && object->find("game") != nullptr;
  });
  std::map<std::string, std::string> games;  // recipe id -> game, sorted by id
  for (const JsonValue& recipe : recipes) {
    const JsonObject* object = recipe.as_object();
    const JsonValue* id_value = object ? object->find("id") : nullptr;
    const std::string* id = id_value ? id_value->as_string() : nullptr;
    // Also catches a recipe that is not a JSON object, since its id is then null. That is what
    // makes the use of `object` below valid.
    if (id == nullptr || id->empty())
      return kelvo_base::fail(plan_target_refusal("A backup recipe has no revision identity"));
    std::string game = "dir3o";
    if (title_aware) {
      const JsonValue* game_value = object->find("game");
      const std::string* text = game_value ? game_value->as_string() : nullptr;
      if (text == nullptr)
        return kelvo_base::fail(plan_target_refusal("Every recipe in a title-aware catalog must declare its game"));
      game = *text;
    }
    // The duplicate has to be looked for before the insertion, because emplace would silently keep
    // the first recipe of that id.
    if (!plan_game_id_valid(game) || games.contains(*id))
      return kelvo_base::fail(
          plan_target_refusal("The backup recipe catalog has an invalid game or duplicate revision"));
    games.emplace(*id, std::move(game));
  }

  const fs::path active = inv.roots.data / "active-title.json";
  bool exists = true;
  if (auto status = os::status_follow(active); !status) {
    // Only a record that is not there leads to the fallback below. Any other failure ends the
    // call, so an unreadable record is never taken for an installation without an active title.
    if (status.error().klass != os::IoClass::NotFound)
      return kelvo_base::fail(file_error("Cannot inspect", active, status.error()));
    exists = false;
  }

  BackupTarget target;
  if (exists) {
    auto record = KELVO_TRY(kelvo_base::fsutil::load_json_object(active));
    const JsonValue* format = record.find("format");
    const std::string* format_text = format ? format->as_string() : nullptr;
    if (format_text == nullptr || *format_text != "ostrelin_active_title_v1")
      return kelvo_base::fail(plan_target_refusal("The active title has no valid identity"));
    const JsonValue* recipe = record.find("recipe");
    const std::string* recipe_text = recipe ? recipe->as_string() : nullptr;
    if (recipe_text == nullptr) return kelvo_base::fail(plan_target_refusal("The active title has no revision identity"));
    const auto found = games.find(*recipe_text);
    if (found == games.end())
      return kelvo_base::fail(plan_target_refusal("The active revision is absent from the package's recipes"));
    // The record's "game" is optional, but when present it must be text equal to the catalog's
    // game for that recipe. The catalog's value is the one used in either case.
    if (const JsonValue* game = record.find("game")) {
      const std::string* game_text = game->as_string();
      if (game_text == nullptr || *game_text != found->second)
        return kelvo_base::fail(plan_target_refusal("The active title and its recipe disagree about the game"));
    }
    target.game = found->second;
  } else {
    // Without an active title the game is accepted only if the whole catalog agrees on one. Two
    // recipes of the same game leave one distinct value and pass; two games, or an empty catalog,
    // are refused.
    std::set<std::string> distinct;
    for (const auto& [id, game] : games) distinct.insert(game);
    if (distinct.size() != 1)
      return kelvo_base::fail(
          plan_target_refusal("Backup recovery needs an active revision or an unambiguous single-game package"));
    target.game = *distinct.begin();
  }
  // The map is ordered by id, so the revisions come out sorted whatever the order of the catalog.
  for (const auto& [id, game] : games)
    if (game == target.game) target.revisions.push_back(id);
  return target;
}

Result<BackupPlan> backup_plan(const inventory::Inventory& inv, std::span<const std::string> chosen,
                               const std::optional<JsonObject>& touch_preferences) {
  // The target comes first, so no folder is walked for an installation whose game cannot be
  // settled.
  auto target = KELVO_TRY(backup_target(inv));
  const std::optional<std::string> activated = activated_title(inv.roots.data);
  BackupPlan plan;
  plan.game = std::move(target.game);
  plan.platform = inv.roots.platform;
  const std::span<const inventory::Entry> all(inv.entries);

  for (const inventory::Entry& entry : inv.entries) {
    const auto chain = ancestors(all, entry);
    const bool covered =
        std::any_of(chain.begin(), chain.end(), [&](const inventory::Entry* a) { return plan_holds(*a, chosen); });

    // Handled before the tests of presence and coverage, because the content comes from the caller
    // and not from a file in the inventory. The unit lists no files and so counts as 0 files and 0
    // bytes in the document; without preferences the plan only records that they are needed.
    if (entry.logical_name == "touch_preferences") {
      if (!touch_preferences) {
        plan.needs_touch_preferences = true;
      } else {
        Unit unit;
        unit.path = entry.path;
        unit.name = entry.logical_name;
        unit.managed = entry.managed;
        unit.kind = UnitKind::Json;
        unit.origin = entry.origin;
        unit.category = entry.category;
        plan.units.push_back(std::move(unit));
      }
      continue;
    }
    // A missing location is normally just empty. It counts as unreachable only if the backup would
    // want it and a link on the way to it leads nowhere, which would otherwise look like having no
    // data.
    if (!entry.present && !covered && !plan_left_out(entry, chosen) && entry.owned) {
      if (auto link = dangling_link_on(entry.path)) plan.unreachable.emplace_back(entry.path, std::move(*link));
    }
    // A dangling link gives no answer from plan_not_its_kind, so a location already noted as
    // unreachable is not listed a second time here.
    if (!entry.present && !covered && entry.owned && plan_wanted(entry, chosen))
      if (auto odd = plan_not_its_kind(entry))
        plan.excluded.push_back({entry.path, entry.logical_name, entry.category, entry.size, std::move(*odd)});
    // Must follow the two checks above, which concern entries that are not present.
    if (!entry.present || covered) continue;

    const bool is_chosen = plan_is_chosen(chosen, entry.logical_name);
    // Listed whether chosen or not, and before ownership is tested, so the choice remains visible
    // even if the entry ends up excluded. State is kept off the list because choosing it would
    // have no effect.
    if (entry.backup == BackupRule::Optional && entry.category != Category::State)
      plan.optional.push_back({entry.path, entry.logical_name, entry.size, entry.category, is_chosen});
    // A location that is not the installation's (the user's folder around a linked settings
    // file, a place a damaged launch profile names) is never read: the installation's own
    // files there are entries of their own.
    if (plan_left_out(entry, chosen) || !entry.owned) {
      // Here `wanted` can only be true for an entry that is not owned. Entries left out by rule or
      // choice get an empty reason and so do not appear in left_out().
      const bool wanted = !plan_left_out(entry, chosen);
      plan.excluded.push_back(
          {entry.path, entry.logical_name, entry.category, entry.size, wanted ? std::string(kNotOwnedReason) : ""});
      continue;
    }

    // Texture folders named for another title than the activated one hold that title's packs.
    std::optional<std::string> title_id;
    if (entry.category == Category::Textures) {
      // When an answer is given it is the reason text, so the folder is excluded visibly and
      // left_out() reports it.
      if (auto foreign = foreign_textures(inv, activated)) {
        plan.excluded.push_back({entry.path, entry.logical_name, entry.category, entry.size, std::move(*foreign)});
        continue;
      }
      title_id = activated;
    }

    Unit unit;
    if (entry.kind == EntryKind::File) {
      auto status = os::status_follow(entry.path);
      if (!status) return kelvo_base::fail(file_error("Cannot inspect", entry.path, status.error()));
      unit.path = entry.path;
      // The size is that of the file a link leads to, as the status follows links. The relative
      // path is empty, the form ManifestEntry uses for file units: member_name then gives
      // "files/settings" for a unit named "settings".
      unit.files.push_back({std::string(), entry.path, status->size});
      unit.kind = UnitKind::File;
    } else {
      // Replaces the whole unit, so the kind, name and other members have to be assigned after it.
      // A folder that cannot be listed fails the whole plan instead of yielding a partial unit.
      unit = KELVO_TRY(plan_directory_unit(inv, entry, chosen));
      unit.kind = UnitKind::Directory;
    }
    unit.name = entry.logical_name;
    unit.managed = entry.managed;
    unit.origin = entry.origin;
    unit.category = entry.category;
    unit.title_id = std::move(title_id);
    plan.units.push_back(std::move(unit));
  }
  return plan;
}

std::optional<fs::path> dangling_link_on(const fs::path& path) {
  // Climbs from the path towards the root and judges the first link it meets. For /home/u/saves/a,
  // where "saves" links to a missing drive, "a" cannot be inspected and is passed over, then
  // "saves" is returned. The walk stops at the bare root, or at an empty path for relative ones.
  for (fs::path at = path; at.has_relative_path(); at = at.parent_path()) {
    const auto own = os::attributes_nofollow(at);
    if (!own || !own->is_link) continue;
    // A link that leads somewhere: every folder above it is there too.
    if (os::status_follow(at)) return std::nullopt;
    return at;
  }
  return std::nullopt;
}

KelvoError unreachable_error(const fs::path& location, const fs::path& link, std::string_view retry,
                             ErrorOperation operation) {
  // The target is only wording: if the link cannot be read the message says "a path". `retry`
  // completes the last sentence, so "back up" ends it with "and back up again". The error carries
  // the link as its path, since that is what the user has to mend.
  const auto target = os::link_target(link);
  return KelvoError::make(ErrorKind::InvalidSettings,
                          "The " + std::string(operation == ErrorOperation::Backup ? "backup" : "restore") +
                              " cannot reach " + inventory::lossy_text(location) + ": " + inventory::lossy_text(link) +
                              " is a link to " + (target ? inventory::lossy_text(*target) : std::string("a path")) +
                              ", which is missing. Connect the drive that holds it, or remove the link, and " +
                              std::string(retry) + " again")
      .with_subject(kelvo_base::Subject::Destination)
      .with_operation(operation)
      .with_reason(ErrorReason::NotFound)
      .with_path(link);
}

Result<std::vector<FileItem>> list_files(const fs::path& root, std::span<const fs::path> skip) {
  std::vector<FileItem> found;
  // Folders still to be read, each with its path relative to the root in "/" form. An explicit
  // stack is used in place of recursion, so deep nesting does not consume call stack.
  std::vector<std::pair<fs::path, std::string>> pending{{root, std::string()}};
  while (!pending.empty()) {
    auto [folder, prefix] = std::move(pending.back());
    pending.pop_back();
    auto listed = os::list_folder(folder);
    if (!listed) {
      // A root that does not exist yields an empty list. A folder below it that vanishes between
      // being listed and being read is an error, since its files would otherwise be missing
      // without notice.
      if (listed.error().klass == os::IoClass::NotFound && folder == root) break;
      return kelvo_base::fail(file_error("Cannot read the folder", folder, listed.error()));
    }
    for (os::ListedEntry& item : *listed) {
      fs::path path = folder / item.name;
      // Comes before the name and type checks: a skipped item cannot fail the listing through its
      // name, and a skipped folder is never queued, so everything below it stays out too.
      if (std::any_of(skip.begin(), skip.end(), [&](const fs::path& s) { return same_path(path, s); })) continue;
      // The relative path is stored as UTF-8 text, and a name that has no exact Unicode form could
      // not be recreated from it. The listing fails instead of dropping the file silently.
      if (!item.unicode_name)
        return kelvo_base::fail(KelvoError::invalid("Cannot back up a file whose name is not Unicode: " +
                                                    inventory::lossy_text(path)));
      const std::string name = os::path_to_utf8(item.name);
      // For root/a/b.txt the folder "a" was queued with the prefix "a", which makes this
      // "a/b.txt". The separator is "/" on every system.
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      switch (item.type) {
        case os::ListedType::Directory:
          pending.emplace_back(std::move(path), std::move(relative));
          break;
        case os::ListedType::Regular:
          found.push_back({std::move(relative), std::move(path), item.size});
          break;
        case os::ListedType::Link:
        case os::ListedType::Other:
          // Links are never followed out of the unit's folder, and a FIFO, socket or device
          // holds no data of the user's that a backup could read without waiting on it.
          break;
      }
    }
  }
  // The order in which folders are listed is not relied on; sorting makes the result repeatable.
  // Whole texts are compared byte by byte, so "a-b" comes before "a/b".
  std::stable_sort(found.begin(), found.end(),
                   [](const FileItem& a, const FileItem& b) { return a.relative < b.relative; });
  return found;
}

std::vector<const ExcludedItem*> BackupPlan::left_out() const {
  std::vector<const ExcludedItem*> out;
  for (const ExcludedItem& item : excluded)
    if (!item.reason.empty()) out.push_back(&item);
  return out;
}

JsonValue BackupPlan::to_value() const {
  // The totals cover the units alone; the sizes of optional and excluded items appear only with
  // those items. An optional item that was chosen may therefore appear both there and as a unit.
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  JsonArray unit_values;
  for (const Unit& unit : units) {
    std::uint64_t bytes = 0;
    for (const FileItem& file : unit.files) bytes += file.size;
    total_bytes += bytes;
    total_files += unit.files.size();
    JsonObject value;
    value.append_new("name", unit.name);
    value.append_new("category", inventory::code(unit.category));
    value.append_new("kind", code(unit.kind));
    value.append_new("path", inventory::lossy_text(unit.path));
    value.append_new("origin", inventory::code(unit.origin));
    value.append_new("managed", unit.managed);
    value.append_new("files", static_cast<std::uint64_t>(unit.files.size()));
    value.append_new("bytes", bytes);
    unit_values.emplace_back(std::move(value));
  }
  JsonArray optional_values;
  for (const OptionalItem& item : optional) {
    JsonObject value;
    value.append_new("name", item.name);
    value.append_new("category", inventory::code(item.category));
    value.append_new("path", inventory::lossy_text(item.path));
    value.append_new("bytes", item.bytes);
    value.append_new("chosen", item.chosen);
    optional_values.emplace_back(std::move(value));
  }
  JsonArray excluded_values;
  for (const ExcludedItem& item : excluded) {
    JsonObject value;
    value.append_new("name", item.name);
    value.append_new("category", inventory::code(item.category));
    value.append_new("path", inventory::lossy_text(item.path));
    value.append_new("bytes", item.bytes);
    // The member is absent, not empty, for entries left out by rule or choice, so its presence
    // alone marks an item the backup wanted but could not take.
    if (!item.reason.empty()) value.append_new("reason", item.reason);
    excluded_values.emplace_back(std::move(value));
  }
  JsonObject doc;
  doc.append_new("format", kPlanFormat);
  doc.append_new("game", game);
  doc.append_new("platform", inventory::code(platform));
  doc.append_new("bytes", total_bytes);
  doc.append_new("files", total_files);
  doc.append_new("units", std::move(unit_values));
  doc.append_new("optional", std::move(optional_values));
  doc.append_new("excluded", std::move(excluded_values));
  doc.append_new("needs_touch_preferences", needs_touch_preferences);
  return doc;
}

}  // namespace kelvo_core::backup
