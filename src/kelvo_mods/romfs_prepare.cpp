/*
 * Gathers the member files of the enabled mods, lays the custom folder's files over them and turns
 * the merged map into one overlay file. prepare_romfs_mods drives this: it collects sources, asks
 * for the service view, derives an identity from all inputs and looks in the folder named by that
 * identity's key. reusable_overlay decides whether the overlay lying there still counts; if not,
 * the overlay is built first and its record written last, so a build stopped halfway is not
 * mistaken for a finished one. romfs_service_view reads the view's offset and size from a process
 * manifest.
 */
#include "kelvo_mods/romfs_prepare.hpp"

#include <algorithm>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/extract.hpp"
#include "kelvo_mods/util.hpp"

namespace kelvo_mods::overlay {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

constexpr std::string_view kPrepareStage = "mods";

// A failed status query counts as "not a file", so a missing path and one that cannot be examined
// get the same answer.
bool prepare_is_file(const fs::path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Regular;
}

// Equal documents, objects compared without regard to member order and numbers by kind and
// value (1 is not 1.0, and true is not 1).
bool prepare_same_value(const JsonValue& a, const JsonValue& b) {
  // The accessors below are dereferenced without a check, which holds only because both kinds are
  // known to match from here on.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return *a.as_bool() == *b.as_bool();
    case JsonValue::Kind::UInt: return *a.as_u64() == *b.as_u64();
    case JsonValue::Kind::NegInt: return *a.as_i64() == *b.as_i64();
    case JsonValue::Kind::Float: return *a.as_float() == *b.as_float();
    case JsonValue::Kind::String: return *a.as_string() == *b.as_string();
    case JsonValue::Kind::Array: {
      const JsonArray& x = *a.as_array();
      const JsonArray& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!prepare_same_value(x[i], y[i])) return false;
      return true;
    }
    case JsonValue::Kind::Object: {
      const JsonObject& x = *a.as_object();
      const JsonObject& y = *b.as_object();
      // Only the keys of x are looked up in y, so this test is what catches extra members in y:
      // {"a": 1} against {"a": 1, "b": 2} fails here, not in the loop.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        const JsonValue* other = y.find(key);
        if (other == nullptr || !prepare_same_value(value, *other)) return false;
      }
      return true;
    }
  }
  // Every case above returns, so only a kind without a case gets here; it counts as different.
  return false;
}

// One error for each way the manifest can lack a usable view: no "source" object, a missing field,
// a field that is not an unsigned integer, or a size of zero.
KelvoError prepare_no_service_view() { return KelvoError::invalid("The process manifest has no RomFS service view"); }

}  // namespace

Result<bool> reusable_overlay(const fs::path& overlay_path, const fs::path& record_path, const JsonObject& identity,
                              const kelvo_base::CancelToken& cancel) {
  // The cheap tests come first; the overlay is hashed only once both files exist and the record
  // has loaded.
  if (!prepare_is_file(overlay_path) || !prepare_is_file(record_path)) return false;
  auto record = kelvo_base::fsutil::load_json_object(record_path);
  if (!record) return false;
  auto hashed = kelvo_base::hashing::sha256_file(overlay_path, cancel);
  if (!hashed) {
    // Cancellation must not pass for "not reusable", or the caller would go on to build an
    // overlay. Other hashing failures simply lead to a new build.
    if (hashed.error().kind == ErrorKind::Cancelled) return fail(std::move(hashed.error()));
    return false;
  }
  const JsonValue* source = record->find("source");
  const JsonValue* digest = record->find("overlay_sha256");
  // The whole identity is compared, although the folder name is already derived from it. Kinds
  // must match too: a size recorded as 4096.0 does not equal 4096, and the overlay is built again.
  return source != nullptr && prepare_same_value(*source, JsonValue(identity)) && digest != nullptr &&
         digest->is_string() && *digest->as_string() == kelvo_base::hashing::hex(hashed->digest);
}

Result<ServiceView> romfs_service_view(const fs::path& manifest) {
  const JsonObject document = KELVO_TRY(kelvo_base::fsutil::load_json_object(manifest));
  const JsonValue* source = document.find("source");
  if (source == nullptr || !source->is_object()) return fail(prepare_no_service_view());
  const JsonValue* offset = source->as_object()->find("romfs_service_offset");
  const JsonValue* size = source->as_object()->find("romfs_service_size");
  // An offset of 0 is accepted, a size of 0 is not. The is_uint tests stand before the dereference
  // of as_u64 and must stay there.
  if (offset == nullptr || !offset->is_uint() || size == nullptr || !size->is_uint() || *size->as_u64() == 0)
    return fail(prepare_no_service_view());
  return ServiceView{*offset->as_u64(), *size->as_u64()};
}

// Gives an empty optional at three points: no mod or custom file is available, the merge leaves
// nothing to replace, or the build refuses the game data.
Result<std::optional<fs::path>> prepare_romfs_mods(const RomfsModRequest& request,
                                                   const ServiceViewSource& service_view, const Progress& progress) {
  // Called without testing for an empty function, so the caller must pass a callable progress; an
  // empty std::function throws when called.
  const auto report = [&](const std::string& message) { progress(kPrepareStage, message); };
  const std::vector<std::string> enabled_ids =
      KELVO_TRY(romfs_mods::enabled_mods(request.data_root, request.catalog));

  std::vector<Applied> applied;
  for (const std::string& id : enabled_ids) {
    const catalog::RomFsMod* entry = request.catalog.find(id);
    // An enabled id without a catalogue entry is skipped without a message, as there is no title
    // to report.
    if (entry == nullptr) continue;
    const auto contract = KELVO_TRY(archive::archive_contract(request.recipes, *entry));
    if (!contract) {
      report(entry->title() + " does not support this game revision; it is not applied.");
      continue;
    }
    // Members extracted earlier are used directly, so the original archive is not needed any more
    // for them.
    auto stored = KELVO_TRY(romfs_mods::stored_members(request.data_root, *entry, request.cancel));
    if (stored) {
      applied.push_back(Applied{*contract, *entry, std::move(*stored)});
      continue;
    }
    const auto archive_path =
        archive::stored_archive(request.package_root, request.data_root, *contract, request.cancel);
    if (!archive_path) {
      // The search finds nothing once cancelled; that is not a missing download.
      KELVO_TRY(request.cancel.check());
      report(entry->title() + " is enabled but not downloaded; the native files are used.");
      continue;
    }
    report("Extracting " + entry->title() + " " + entry->version() + " from the original archive...");
    auto members = romfs_mods::extract_archive(*archive_path, request.data_root, *entry, *contract,
                                               request.extractor, request.cancel);
    if (!members) {
      // A failed extraction costs only this mod, and the loop goes on with the next. Cancellation
      // is the exception and ends the whole call.
      if (members.error().kind == ErrorKind::Cancelled) return fail(std::move(members.error()));
      report(members.error().message + " The native files are used.");
      continue;
    }
    applied.push_back(Applied{*contract, *entry, std::move(*members)});
  }

  std::optional<custom_romfs::Scan> kept_scan;
  if (KELVO_TRY(custom_romfs::enabled(request.data_root))) {
    custom_romfs::Scan scan = KELVO_TRY(custom_romfs::scan(request.data_root, request.cancel));
    // One rejected file turns down the whole custom folder, and only the first reason is reported.
    // The catalogued mods still apply.
    if (!scan.rejected.empty()) {
      report("The custom RomFS folder is not applied: " + scan.rejected.front().message() + ".");
    } else if (scan.files.empty()) {
      report("The custom RomFS folder is on but holds no files.");
    } else {
      kept_scan = std::move(scan);
    }
  }
  // Must stay ahead of the service_view call: its failure is an error for the caller, which would
  // then hit titles that have nothing to apply.
  if (applied.empty() && !kept_scan) return std::optional<fs::path>();

  const ServiceView view = KELVO_TRY(service_view());
  Replacements replacements;
  // Later mods overwrite earlier ones on a shared path: with enabled order A, B and "UI/a.bin" in
  // both, the overlay carries B's file.
  for (const Applied& mod : applied) {
    for (const auto& [path, source] : mod.members) replacements.insert_or_assign(path, source);
  }
  std::optional<AppliedCustom> custom;
  // Must follow the loop above; run earlier, the mods' insert_or_assign would overwrite the custom
  // entries. An empty result leaves the mods to go on alone.
  if (kept_scan) {
    custom = KELVO_TRY(apply_custom(std::move(*kept_scan), applied, request.romfs_path, view.offset, view.size,
                                    replacements, progress));
  }
  if (replacements.empty()) return std::optional<fs::path>();

  // An array in applied order, because that order decides which mod wins a shared path: [A, B] and
  // [B, A] are different identities.
  JsonArray mod_identities;
  for (const Applied& mod : applied) {
    mod_identities.push_back(JsonValue(
        JsonArray{JsonValue(mod.entry.id), JsonValue(mod.entry.version()), JsonValue(mod.contract.sha256)}));
  }
  // Whatever shapes the overlay's bytes must be in here, since an equal identity lets an earlier
  // overlay be returned without a build.
  JsonObject identity{{"import_version", JsonValue(1)},
                      {"romfs_sha256", JsonValue(request.romfs_sha256)},
                      {"service_offset", JsonValue(view.offset)},
                      {"service_size", JsonValue(view.size)},
                      {"mods", JsonValue(std::move(mod_identities))}};
  // Covers the content of the custom files, so editing one in place also changes the identity. The
  // member is absent when the folder does not apply.
  if (custom) identity.insert_or_assign("custom_romfs", KELVO_TRY(custom->identity(request.cancel)));
  const std::string key = KELVO_TRY(util::identity_key(identity));
  const fs::path folder = request.data_root / "mods" / "romfs" / os::path_from_utf8(key);
  const fs::path overlay_path = folder / "romfs_overlay.z3ed";
  const fs::path record_path = folder / "import.json";
  if (KELVO_TRY(reusable_overlay(overlay_path, record_path, identity, request.cancel))) return overlay_path;

  std::string names;
  for (const Applied& mod : applied) {
    if (!names.empty()) names += ", ";
    names += mod.entry.title() + " " + mod.entry.version();
  }
  if (custom) names += std::string(names.empty() ? "" : ", ") + "the custom RomFS folder (unsupported)";
  report("Applying " + names + " to the local game data...");

  if (auto made = os::create_directories(folder); !made)
    return fail(KelvoError::io("Cannot create " + os::path_to_utf8(folder), made.error()));
  // Installs into one data root may build one overlay at once; the first that finds no other
  // writing removes the temporaries that stopped builds left.
  const auto writing = KELVO_TRY(kelvo_base::leftovers::enter_write_folder(folder));
  // Two layers of failure: KELVO_TRY passes errors to the caller, while a refusal of the game data
  // stays in built and becomes a message and an empty result. The writing guard stays in scope
  // until the record is stored.
  auto built = KELVO_TRY(
      build_overlay(request.romfs_path, view.offset, view.size, replacements, overlay_path, request.cancel));
  if (!built) {
    report("The enabled mods cannot be applied to this game data (" + built.error().sentence +
           "); the native files are used.");
    return std::optional<fs::path>();
  }
  // Hashes the file as it lies on disk, the same way reusable_overlay will recompute it.
  const auto hashed = KELVO_TRY(kelvo_base::hashing::sha256_file(overlay_path, request.cancel));

  // Details for the record alone: reusable_overlay reads just "source" and "overlay_sha256", so a
  // changed title or license text does not cause a new build.
  JsonArray mod_records;
  for (const Applied& mod : applied) {
    const catalog::RomFsMod& e = mod.entry;
    mod_records.push_back(JsonValue(JsonObject{{"id", JsonValue(e.id)},
                                               {"title", JsonValue(e.title())},
                                               {"version", JsonValue(e.version())},
                                               {"attribution", JsonValue(catalog::attribution(e))},
                                               {"license", JsonValue(e.license)},
                                               {"license_url", JsonValue(e.license_url)},
                                               {"source_url", JsonValue(e.page)}}));
  }
  JsonObject record{{"source", JsonValue(identity)},
                    {"overlay_sha256", JsonValue(kelvo_base::hashing::hex(hashed.digest))},
                    {"summary", JsonValue(JsonObject{{"files", JsonValue(built->files)},
                                                     {"base_view_bytes", JsonValue(built->base_view_bytes)},
                                                     {"appended_bytes", JsonValue(built->appended_bytes)}})},
                    {"private_local_artifact", JsonValue(true)},
                    {"redistributable", JsonValue(false)},
                    {"mods", JsonValue(std::move(mod_records))}};
  if (custom) record.insert_or_assign("custom_romfs", JsonValue(custom->receipt()));
  // Stored after the overlay it describes. A stop before this point leaves an overlay without a
  // matching record, which reusable_overlay turns down.
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(record_path, JsonValue(record)));
  return overlay_path;
}

}  // namespace kelvo_mods::overlay
