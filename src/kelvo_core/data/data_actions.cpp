/*
 * Turns an installation inventory into deletion plans, carries them out and builds the JSON
 * documents that describe them. Inventory entries pass through consider, which sorts them into
 * targets and kept ones, and then through spare_chosen_contents, which withdraws folders that
 * enclose something protected. The report and the destructive actions call the same plan
 * functions, so both follow one rule for what goes and what stays. The destructive actions quiesce
 * the installation before they plan or delete, and work from the inventory the caller passed in.
 */
#include "kelvo_core/data/data_actions.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/backup_plan.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::data_actions {

namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonArray;
using kelvo_base::KelvoError;
using inventory::Category;
using inventory::Entry;
using inventory::Inventory;

// Links are followed, so a linked file counts when it leads to a regular one. Size and content are
// not looked at: an empty "code.bin" passes, while one missing or unreadable file rejects the
// folder.
bool holds_kept_inputs(const fs::path& folder) {
  for (const char* name : {"code.bin", "exheader.bin", "romfs.bin"}) {
    auto status = kelvo_base::os::status_follow(folder / name);
    if (!status || status->type != kelvo_base::os::FileType::Regular) return false;
  }
  return true;
}

// The folder of the active title's "code" input, as its content index records it.
std::optional<fs::path> active_code_folder(const fs::path& data_root) {
  // Each step that fails here gives none instead of an error, so retained_source can go on to scan
  // the "sources" folder.
  auto folder = active_title::named_directory(data_root / "active-title.json");
  if (!folder) return std::nullopt;
  auto content = kelvo_prepare::content::load_prepared_content(*folder, {}, kelvo_base::CancelToken());
  if (!content) return std::nullopt;
  const JsonObject* inputs = kelvo_prepare::content::object_member(content->index, "inputs");
  const JsonObject* code = inputs ? kelvo_prepare::content::object_member(*inputs, "code") : nullptr;
  const JsonValue* path = code ? code->find("path") : nullptr;
  if (!path || !path->as_string()) return std::nullopt;
  auto stored = kelvo_base::outside_path::to_path("path", *path->as_string());
  if (!stored) return std::nullopt;
  // The stored path is resolved with the content's own directory as its base, not the working
  // directory.
  auto file = kelvo_prepare::paths::resolve_reference(*stored, content->directory);
  // A bare file name has an empty parent, and joining names to an empty folder would look for them
  // in the working directory.
  if (!file || !file->has_parent_path()) return std::nullopt;
  return file->parent_path();
}

// Every value but ChosenByUser comes out as "outside_installation", so a reason added to the enum
// needs its own case here.
std::string_view kept_reason_code(KeptReason reason) {
  return reason == KeptReason::ChosenByUser ? "chosen_by_user" : "outside_installation";
}

// Fills in the operation only where the error has none; one set deeper down stays as it is.
KelvoError cleanup_error(KelvoError error) {
  if (!error.operation) error.operation = ErrorOperation::Cleanup;
  return error;
}

// The pending restore is looked for only once the installation is quiesced, so the answer is not
// one taken beforehand. Callers keep the returned object in a local until their deletions are
// over.
Result<session::Quiescence> quiesce_for_cleanup(const Inventory& inv) {
  session::Quiescence held = KELVO_TRY(session::quiesce(inv.roots.activation, ErrorOperation::Cleanup));
  KELVO_TRY(restore::refuse_while_restore_pending(inv.roots.data));
  return held;
}

// A target folder that holds a present entry the user chose (or one outside the installation,
// reached through a link) is not deleted: removing the folder would remove that entry too.
void spare_chosen_contents(Deletion& deletion, const Inventory& inv) {
  // Example: target "/data/gen" and a present, explicitly set entry "/data/gen/mine". The entry
  // lies within the target and is not the target itself, so the whole of "/data/gen" moves to the
  // kept list; its other content stays on disk too.
  std::vector<Target> kept_targets;
  for (Target& target : deletion.targets) {
    bool holds_chosen = false;
    for (const Entry& entry : inv.entries) {
      // Only absent entries and managed ones that were not set explicitly are passed over. An
      // unmanaged entry protects its enclosing folder whatever its origin.
      if (!entry.present || (entry.managed && entry.origin != inventory::EntryOrigin::Explicit)) continue;
      // An entry at the target's own path is not something held inside it, so it must not count
      // here.
      if (inventory::is_within(entry.path, target.path) && !inventory::same_path(entry.path, target.path))
        holds_chosen = true;
    }
    if (holds_chosen) {
      deletion.kept.push_back({target.path, target.name, KeptReason::ChosenByUser});
    } else {
      kept_targets.push_back(std::move(target));
    }
  }
  // The survivors keep their relative order. The old vector, whose moved-from elements are no
  // longer usable, is replaced as a whole.
  deletion.targets = std::move(kept_targets);
}

// The renderer cache as one deletion: the first entry of that name, if any.
Deletion renderer_cache_plan(const Inventory& inv) {
  Deletion deletion;
  // With no such entry, or an absent one, the deletion stays empty, and clear_renderer_cache then
  // reports zero bytes and no targets.
  if (const Entry* cache = inv.entry("renderer_cache")) consider(deletion, *cache);
  spare_chosen_contents(deletion, inv);
  return deletion;
}

JsonObject named_path(const Entry& entry) {
  JsonObject item;
  item.append_new("name", entry.logical_name);
  item.append_new("path", inventory::lossy_text(entry.path));
  return item;
}

// {"source", "bytes"}: the kept game data a rebuild starts from, and its size.
JsonObject rebuild_document(const std::optional<fs::path>& source) {
  std::uint64_t bytes = 0;
  if (source) {
    // The folder comes from retained_source, which has seen all three files. One that has vanished
    // since adds nothing to the sum instead of failing the document.
    for (const char* name : {"code.bin", "exheader.bin", "romfs.bin"})
      if (auto status = kelvo_base::os::status_follow(*source / name)) bytes += status->size;
  }
  JsonObject doc;
  doc.append_new("source", source ? JsonValue(inventory::lossy_text(*source)) : JsonValue());
  doc.append_new("bytes", bytes);
  return doc;
}

}  // namespace

// Only targets count: two targets of 10 and 30 bytes give 40, however many entries are kept.
std::uint64_t Deletion::bytes() const {
  std::uint64_t sum = 0;
  for (const Target& target : targets) sum += target.bytes;
  return sum;
}

// The figures come from the plan, not from the disk. A document made after the deletion therefore
// still gives the planned sizes, including those of targets that were already gone.
JsonObject Deletion::to_value() const {
  JsonArray target_items;
  for (const Target& target : targets) {
    JsonObject item;
    item.append_new("name", target.name);
    item.append_new("path", inventory::lossy_text(target.path));
    item.append_new("bytes", target.bytes);
    item.append_new("files", target.files);
    target_items.emplace_back(std::move(item));
  }
  JsonArray kept_items;
  for (const Kept& entry : kept) {
    JsonObject item;
    item.append_new("name", entry.name);
    item.append_new("path", inventory::lossy_text(entry.path));
    item.append_new("reason", kept_reason_code(entry.reason));
    kept_items.emplace_back(std::move(item));
  }
  JsonObject doc;
  doc.append_new("bytes", bytes());
  doc.append_new("targets", std::move(target_items));
  doc.append_new("kept", std::move(kept_items));
  return doc;
}

// Being unmanaged is tested before the origin, so an entry that is both unmanaged and explicit is
// kept as OutsideInstallation, not as ChosenByUser.
void consider(Deletion& deletion, const Entry& entry) {
  if (!entry.present) return;
  if (!entry.managed) {
    deletion.kept.push_back({entry.path, entry.logical_name, KeptReason::OutsideInstallation});
  } else if (entry.origin == inventory::EntryOrigin::Explicit) {
    deletion.kept.push_back({entry.path, entry.logical_name, KeptReason::ChosenByUser});
  } else {
    deletion.targets.push_back({entry.path, entry.logical_name, entry.size, entry.files});
  }
}

Deletion prepared_game_plan(const Inventory& inv) {
  Deletion plan;
  const std::span<const Entry> entries(inv.entries);
  for (const Entry& entry : entries) {
    // The title record is taken whatever its category and whatever encloses it.
    bool take = entry.logical_name == "active_title";
    if (!take && entry.category == Category::Generated) {
      take = true;
      // Only the outermost generated entry is taken. If a generated folder of 100 bytes encloses
      // another of 40, the plan has one target of 100; taking both would count the inner bytes
      // twice and delete its path twice.
      for (const Entry* outer : backup::ancestors(entries, entry))
        if (outer->category == Category::Generated) take = false;
    }
    if (take) consider(plan, entry);
  }
  // This runs once all targets are known. When it spares an outer folder, the generated entries
  // inside are not added in its place, so they stay as well.
  spare_chosen_contents(plan, inv);
  return plan;
}

// Nothing is rolled back on failure. With targets A, B and C and an error at B, A is gone, B may
// be partly removed and C is untouched.
Status delete_targets(std::span<const Target> targets) {
  for (const Target& target : targets) {
    auto attributes = kelvo_base::os::attributes_nofollow(target.path);
    kelvo_base::os::OsResult<void> removed;
    if (!attributes) {
      // A failed lookup goes through the same test as a failed removal, so a target missing before
      // the call and one that vanishes during it are both passed over.
      removed = std::unexpected(attributes.error());
    } else if (attributes->is_directory || attributes->is_link) {
      // A link is removed as itself, and links inside a folder are never entered.
      removed = kelvo_base::os::remove_tree(target.path);
    } else {
      removed = kelvo_base::fsutil::remove(target.path, true);
    }
    if (!removed && removed.error().klass != kelvo_base::os::IoClass::NotFound)
      return kelvo_base::fail(cleanup_error(kelvo_base::fsutil::file_error("Cannot remove", target.path, removed.error())));
  }
  return {};
}

Result<JsonObject> data_actions(const Inventory& inv, std::span<const std::string> chosen) {
  const std::optional<fs::path> source = retained_source(inv.roots.data);
  // The plan's failure is the document's only one, so it is made before anything else counts.
  const backup::BackupPlan plan = KELVO_TRY(backup::backup_plan(inv, chosen, std::nullopt));
  // Built as a plain deletion document first; the recipe is then added as a further member, null
  // when none is installed.
  JsonObject prepared = prepared_game_plan(inv).to_value();
  const std::optional<std::string> recipe = backup::installed_recipe(inv.roots.data);
  prepared.append_new("recipe", recipe ? JsonValue(*recipe) : JsonValue());
  const Deletion renderer = renderer_cache_plan(inv);

  JsonObject doc;
  doc.append_new("format", "ostrelin_data_actions_v1");
  doc.append_new("backup", plan.to_value());
  doc.append_new("renderer_cache", renderer.to_value());
  doc.append_new("prepared_game", std::move(prepared));
  doc.append_new("rebuild", rebuild_document(source));
  doc.append_new("uninstall", uninstall_help(inv));
  std::optional<fs::path> pending = restore::pending_restore(inv.roots.data);
  // The document names the journal file itself. A path that already ends in "journal.json", as
  // pending_restore returns it, passes unchanged.
  if (pending && pending->filename() != "journal.json") pending = *pending / "journal.json";
  doc.append_new("pending_restore", pending ? JsonValue(inventory::lossy_text(*pending)) : JsonValue());
  return doc;
}

Result<JsonObject> clear_renderer_cache(const Inventory& inv) {
  // The local is not read again; it stays in scope so that the quiescence lasts until the deletion
  // is done.
  const session::Quiescence held = KELVO_TRY(quiesce_for_cleanup(inv));
  const Deletion deletion = renderer_cache_plan(inv);
  KELVO_TRY(delete_targets(deletion.targets));
  JsonObject result;
  result.append_new("cleared", deletion.to_value());
  return result;
}

// Works in three steps: removal record, active title record, everything else. A failure in one
// step returns at once, so the later steps do not run.
Result<JsonObject> remove_prepared_game(const Inventory& inv) {
  const session::Quiescence held = KELVO_TRY(quiesce_for_cleanup(inv));
  const Deletion plan = prepared_game_plan(inv);
  // Read before any deletion, since both the record and the result need it afterwards. Without a
  // recipe no record is written, but the deletions still go ahead.
  const std::optional<std::string> recipe = backup::installed_recipe(inv.roots.data);
  if (recipe) {
    // The record goes first: once anything is deleted, the state inspection must be able to
    // tell a removed game from a broken one.
    JsonObject record;
    // removed_recipe accepts the record only with exactly this format text and a textual recipe,
    // so the writer and that reader must change together.
    record.append_new("format", "ostrelin_prepared_game_removed_v1");
    record.append_new("recipe", *recipe);
    record.append_new("removed", log::timestamp(std::chrono::system_clock::now()));
    record.append_new("bytes", plan.bytes());
    auto written = kelvo_base::fsutil::atomic_write_json(inv.roots.data / "prepared-game-removed.json", record);
    // If the record cannot be written, the action ends here with nothing deleted.
    if (!written) return kelvo_base::fail(cleanup_error(std::move(written).error()));
    kelvo_base::kill_point::reach("remove_prepared_game.recorded");
  }
  std::vector<Target> first;
  std::vector<Target> rest;
  // The plan is in inventory order, so the title record is picked out here: A, active_title, B
  // becomes active_title, then A, B. A stop among the folders then does not leave that record
  // standing over content that is partly gone.
  for (const Target& target : plan.targets) (target.name == "active_title" ? first : rest).push_back(target);
  KELVO_TRY(delete_targets(first));
  kelvo_base::kill_point::reach("remove_prepared_game.title_record_removed");
  KELVO_TRY(delete_targets(rest));
  JsonObject result;
  result.append_new("removed", plan.to_value());
  result.append_new("recipe", recipe ? JsonValue(*recipe) : JsonValue());
  return result;
}

JsonObject uninstall_help(const Inventory& inv) {
  JsonArray external;
  // Generated entries are left out even when they lie outside the installation.
  for (const Entry& entry : inv.entries)
    if (entry.present && !entry.managed && entry.category != Category::Generated) external.emplace_back(named_path(entry));
  JsonArray keep;
  // Listed whether managed or not, so a mods folder outside the installation can appear under both
  // "external" and "keep".
  for (const char* name : {"mods", "downloads"})
    if (const Entry* entry = inv.entry(name); entry && entry->present) keep.emplace_back(named_path(*entry));
  JsonObject doc;
  doc.append_new("platform", inventory::code(inv.roots.platform));
  doc.append_new("package", inventory::lossy_text(inv.roots.package));
  doc.append_new("activation", inventory::lossy_text(inv.roots.activation));
  doc.append_new("data", inventory::lossy_text(inv.roots.data));
  doc.append_new("external", std::move(external));
  doc.append_new("keep", std::move(keep));
  // On other platforms the member is missing altogether, not null.
  if (inv.roots.platform == inventory::InventoryPlatform::Flatpak) doc.append_new("flatpak_id", layout::kFlatpakAppId);
  return doc;
}

Result<JsonValue> rebuild_prepared_assets(const fs::path& package_root, const std::optional<std::string>& data_root,
                                          const std::optional<install::AndroidTarget>& android,
                                          const kelvo_native::services::NativeServices& services,
                                          const StageProgress& progress, const kelvo_base::CancelToken& cancel) {
  repair::RepairRequest request;
  request.package_root = package_root;
  // Without a data root the request keeps its own default for the field.
  if (data_root) request.data_root = kelvo_base::os::path_from_utf8(*data_root);
  request.android = android;
  request.hud_layout = publish::HudLayout::Keep;
  request.allow_downgrade = false;
  return repair::repair_installation(request, services, progress, cancel);
}

std::optional<fs::path> retained_source(const fs::path& data_root) {
  // The active title's folder wins even over a more recently modified one in "sources".
  if (auto folder = active_code_folder(data_root); folder && holds_kept_inputs(*folder)) return folder;

  std::optional<fs::path> newest;
  std::pair<std::int64_t, std::uint32_t> newest_time{};
  std::error_code ec;
  // The error code overload keeps a missing or unreadable "sources" folder from throwing; it
  // simply means there is no source.
  fs::directory_iterator it(data_root / "sources", ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while stepping ends the scan, and the best folder found so far is still returned.
    if (ec) break;
    const fs::path folder = it->path();
    auto status = kelvo_base::os::status_follow(folder);
    if (!status || status->type != kelvo_base::os::FileType::Directory || !holds_kept_inputs(folder)) continue;
    const std::pair<std::int64_t, std::uint32_t> time{status->last_write.seconds, status->last_write.nanoseconds};
    // Pairs compare seconds first, then nanoseconds: (100, 5) beats (99, 900). If "a" and "b" both
    // have (100, 5), "b" wins, so the result does not depend on directory order. The first test
    // accepts the first candidate whatever its time.
    if (!newest || time > newest_time || (time == newest_time && folder.filename() > newest->filename())) {
      newest = folder;
      newest_time = time;
    }
  }
  return newest;
}

}  // namespace kelvo_core::data_actions
