// The portable shader seed: the release's pack, or one compiled from its inventories (fed by
// imported transferable caches), kept in a folder named by the key of everything it was made
// from and reused while its receipt still matches the pack on disk.
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_native/d3er.hpp"
#include "kelvo_native/pyerr.hpp"
#include "kelvo_native/shader.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_native::shader {

namespace {

namespace os = kelvo_base::os;
namespace pyvalue = kelvo_base::pyvalue;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

// Required of the package's section and written into the receipt as well.
constexpr std::string_view kSeedFormat = "ostrelin_shader_preparation_v1";

// A checked tool and the digest the release gives for it, which the run demands again of the
// very file it starts.
struct SeedTool {
  Path path;
  // Empty when the record has no "sha256" string; the run then has no digest to demand.
  std::optional<std::string> sha256;
};

// Filled only in "citra_transferable" mode: the caches to convert, the dialect they are in and the
// tool that converts them.
struct SeedImport {
  std::string dialect;
  std::vector<Path> caches;
  SeedTool importer;
};

// Comes in two shapes. With `pack` set, the compiler, the lists and the import stay empty and
// nothing is run; without it, the compiler is run, after the importer if `import` is set.
struct SeedPlan {
  // At least 1 in a finished plan; each pack header is checked against it.
  std::uint64_t schema = 0;
  std::optional<Path> pack;  // portable_pack
  SeedTool compiler;
  std::vector<Path> inventories;
  std::vector<Path> dependencies;
  std::optional<SeedImport> import;
  std::vector<Path> artifacts;  // in the order their digests enter the key
};

std::optional<std::string> seed_record_sha256(const JsonValue& record) {
  if (const JsonObject* o = record.as_object()) {
    if (const std::string* s = pyvalue::get(*o, "sha256").as_string()) return *s;
  }
  return std::nullopt;
}

Result<SeedTool> seed_tool(const Path& root, const JsonObject& section, std::string_view key,
                           const kelvo_base::CancelToken& token) {
  const JsonValue* record = KELVO_TRY(kelvo_catalog::precompiled::index_map(section, key));
  SeedTool tool;
  tool.path = KELVO_TRY(kelvo_catalog::precompiled::checked_file(root, *record, token));
  tool.sha256 = seed_record_sha256(*record);
  return tool;
}

// Only reads and checks, and starts no tool. Every file the plan names has passed checked_file by
// the time the plan is returned, so prepare_shader_seed can hash and use the paths without looking
// at the section's members again.
Result<SeedPlan> seed_plan(const Path& root, const JsonObject& section) {
  const std::string* format = pyvalue::get(section, "format").as_string();
  if (!format || *format != kSeedFormat) return kelvo_base::fail(contract("Unsupported shader preparation contract"));
  const JsonValue& schema = pyvalue::get(section, "descriptor_schema_version");
  const auto schema_value = schema.is_uint() ? schema.as_u64() : std::nullopt;
  if (!schema_value || *schema_value < 1) {
    return kelvo_base::fail(contract("Shader preparation requires a descriptor schema"));
  }
  SeedPlan plan;
  plan.schema = *schema_value;
  // Nothing ever sets this token: the seed is not cancellable.
  const kelvo_base::CancelToken token;
  const std::string* mode_text = pyvalue::get(section, "mode").as_string();
  // A missing mode, or one that is not text, becomes the empty string and ends in the
  // unsupported-mode refusal below.
  const std::string mode = mode_text ? *mode_text : std::string();
  if (mode == "portable_pack") {
    const JsonValue* record = KELVO_TRY(kelvo_catalog::precompiled::index_map(section, "pack"));
    plan.pack = KELVO_TRY(kelvo_catalog::precompiled::checked_file(root, *record, token));
    // Only success matters here: a pack that does not fit the schema is refused before any folder
    // is made. The module count is read later.
    KELVO_TRY(d3er::pack_header(*plan.pack, plan.schema));
    plan.artifacts.push_back(*plan.pack);
    return plan;
  }
  // Past this point the mode is one of the two that compile.
  if (mode != "source_inventories" && mode != "citra_transferable") {
    return kelvo_base::fail(contract("Unsupported shader preparation mode"));
  }
  if (mode == "citra_transferable") {
    const std::string* dialect = pyvalue::get(section, "dialect").as_string();
    if (!dialect || (*dialect != "azahar-v1" && *dialect != "citra-legacy-v1")) {
      return kelvo_base::fail(contract("Shader cache requires an explicit Citra/Azahar dialect"));
    }
    SeedImport import;
    import.dialect = *dialect;
    import.caches = KELVO_TRY(checked_files(root, section.find("caches"), "caches", token));
    // An absent "caches" member also arrives here as an empty list, so both cases are refused
    // alike.
    if (import.caches.empty()) return kelvo_base::fail(contract("Shader preparation has no transferable inputs"));
    import.importer = KELVO_TRY(seed_tool(root, section, "importer", token));
    plan.import = std::move(import);
  }
  plan.compiler = KELVO_TRY(seed_tool(root, section, "compiler", token));
  plan.inventories = KELVO_TRY(checked_files(root, section.find("inventories"), "inventories", token));
  // Inventories may be empty in "citra_transferable" mode, because the import supplies one before
  // the compiler runs.
  if (mode == "source_inventories" && plan.inventories.empty()) {
    return kelvo_base::fail(contract("Shader preparation has no source inventories"));
  }
  plan.dependencies = KELVO_TRY(checked_files(root, section.find("dependencies"), "dependencies", token));
  // The order is part of the key. Two caches, one inventory and one dependency give six entries:
  // cache, cache, importer, compiler, inventory, dependency. Changing the order would change the
  // key, and seeds already prepared would no longer be found.
  if (plan.import) {
    plan.artifacts = plan.import->caches;
    plan.artifacts.push_back(plan.import->importer.path);
  }
  plan.artifacts.push_back(plan.compiler.path);
  plan.artifacts.insert(plan.artifacts.end(), plan.inventories.begin(), plan.inventories.end());
  plan.artifacts.insert(plan.artifacts.end(), plan.dependencies.begin(), plan.dependencies.end());
  return plan;
}

// Links are followed, and a status that cannot be read counts as no regular file.
bool seed_regular_file(const Path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Regular;
}

// Whether the seed in place still is the one its receipt describes.
bool seed_reusable(const Path& receipt_path, const Path& pack_path, const JsonValue& identity, std::uint64_t schema) {
  // Any doubt from here on answers false, which leads to a rebuild and not to an error. The tests
  // that need no hashing come first.
  if (!seed_regular_file(receipt_path) || !seed_regular_file(pack_path)) return false;
  auto receipt = pyerr::load_json_object(receipt_path);
  if (!receipt) return false;
  // The folder's name is only a hash of the identity; the receipt must hold the identity itself.
  if (!pyvalue::py_eq(pyvalue::get(*receipt, "identity"), identity)) return false;
  const std::string* recorded = pyvalue::get(*receipt, "pack_sha256").as_string();
  if (!recorded) return false;
  auto actual = file_sha256(pack_path);
  // Catches a pack that was changed or replaced after its receipt was written.
  if (!actual || *actual != *recorded) return false;
  return d3er::pack_header(pack_path, schema).has_value();
}

// Converts the caches into one more inventory inside the stage and adds it to the caller's list,
// so it must run before the compile request takes that list.
kelvo_base::Status seed_import(const services::NativeServices& services, const Path& package_root,
                               const SeedImport& import, const Path& stage, std::vector<Path>& inventories) {
  services::TransferableImport request;
  request.program = import.importer.path;
  request.cwd = package_root;
  request.dialect = import.dialect;
  request.output = stage / "transferable.json";
  request.inputs = import.caches;
  request.program_sha256 = import.importer.sha256;
  KELVO_TRY(checked_run(services.import_transferable_shaders(request)));
  const JsonObject report = KELVO_TRY(pyerr::load_json_object(request.output));
  const JsonObject* outcome = pyvalue::get(report, "transferable_import").as_object();
  const JsonValue* complete = outcome ? outcome->find("complete_import") : nullptr;
  // Exit code 0 is not enough: the report must hold a boolean true. A missing member, false or the
  // number 1 all count as incomplete.
  if (!complete || !complete->is_bool() || !*complete->as_bool()) {
    return kelvo_base::fail(KelvoError::make(ErrorKind::PreparationFailed, "Transferable shader import was incomplete"));
  }
  // The import report doubles as an inventory and goes in front: [a, b] becomes
  // [transferable.json, a, b].
  inventories.insert(inventories.begin(), request.output);
  return {};
}

}  // namespace

// The plan's files give a key, the key names a folder, and the folder either holds a matching seed
// or gets a new one. The returned path lies in the data root and not in the package, even when the
// release brings a finished pack.
Result<std::optional<Path>> prepare_shader_seed(const services::NativeServices& services, const Path& package_root,
                                                const Path& data_root, const JsonObject& entry,
                                                const services::ProgressFn& progress) {
  const JsonValue* found = entry.find("shader_preparation");
  if (!found || found->is_null()) return std::optional<Path>();
  const JsonObject* section = found->as_object();
  if (!section) return kelvo_base::fail(contract("Unsupported shader preparation contract"));
  SeedPlan plan = KELVO_TRY(seed_plan(package_root, *section));

  JsonArray hashes;
  // Hashed from the files themselves, not copied from the digests in the records.
  for (const auto& artifact : plan.artifacts) hashes.emplace_back(KELVO_TRY(file_sha256(artifact)));
  const JsonValue* recipe = KELVO_TRY(kelvo_catalog::precompiled::index_map(entry, "recipe"));
  // Holds the whole section as it stands, so a change to any member of it, or to the recipe, leads
  // to another key and another folder.
  const JsonValue identity(JsonObject{{"contract", *found}, {"recipe", *recipe}, {"artifact_hashes", JsonValue(std::move(hashes))}});
  // Sorted keys and a fixed layout give equal identities equal text. Changing these options would
  // change the keys and cause existing seeds to be prepared anew.
  const std::string key = kelvo_base::hashing::sha256_hex(kelvo_base::legacy_json::dumps(
      identity, {.sort_keys = true, .ensure_ascii = true, .layout = kelvo_base::legacy_json::DumpLayout::Spaced}));

  const Path seed = KELVO_TRY(kelvo_prepare::paths::resolve(data_root)) / "shader-seeds" / key;
  const Path pack_path = seed / "portable.d3er";
  const Path receipt_path = seed / "preparation.json";
  // Reuse returns before any folder or stage is made, so it writes nothing.
  if (seed_reusable(receipt_path, pack_path, identity, plan.schema)) {
    if (progress) progress("shaders", "Reusing prepared portable shaders...");
    return std::optional<Path>(pack_path);
  }

  KELVO_TRY(shader::create_directory(seed));
  if (progress) progress("shaders", "Preparing portable shaders (no game recompilation)...");
  // Placed in the seed's own folder, where remove_stopped_stages looks for leftovers.
  TemporaryStage stage = KELVO_TRY(temporary_stage(seed));
  Path source_pack;
  if (plan.pack) {
    source_pack = *plan.pack;
  } else {
    // A copy, since the import puts its output into the list while the plan stays as it was
    // hashed.
    std::vector<Path> inventories = plan.inventories;
    if (plan.import) KELVO_TRY(seed_import(services, package_root, *plan.import, stage.path(), inventories));
    services::PortableCompile request;
    request.program = plan.compiler.path;
    request.cwd = package_root;
    request.pack = stage.path() / "compiled.d3er";
    request.manifest = stage.path() / "compile.json";
    request.inventories = std::move(inventories);
    request.program_sha256 = plan.compiler.sha256;
    KELVO_TRY(checked_run(services.compile_portable_shaders(request)));
    source_pack = request.pack;
  }
  // Checked before the copy, so a compiled pack with the wrong schema does not replace what is in
  // place. For a ready pack this repeats the plan's check and supplies the module count.
  const std::uint32_t modules = KELVO_TRY(d3er::pack_header(source_pack, plan.schema));
  // The pack goes first: a receipt is trusted only while its digest matches the pack on disk.
  const std::string digest = KELVO_TRY(atomic_copy(source_pack, pack_path));
  // The identity and digest are what seed_reusable compares on the next call, so their member
  // names must match the ones it reads.
  const JsonObject receipt{{"format", JsonValue(std::string(kSeedFormat))},
                           {"identity", identity},
                           {"pack_sha256", JsonValue(digest)},
                           {"modules", JsonValue(static_cast<std::uint64_t>(modules))},
                           {"device_pipeline_prewarm", JsonValue("not_performed")},
                           {"game_coverage_proven", JsonValue(false)}};
  // If the run stops before this write on a first preparation, no receipt exists, and the next
  // call finds the seed not reusable and prepares it again.
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(receipt_path, JsonValue(receipt)));
  stage.remove();
  if (progress) progress("shaders", "Prepared " + std::to_string(modules) + " portable shader modules.");
  return std::optional<Path>(pack_path);
}

}  // namespace kelvo_native::shader
