// The prepared title folder: its content key, layout, documents, and its creation, reuse or
// refusal.
#include <algorithm>
#include <array>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_prepare/process_manifest.hpp"
#include "kelvo_prepare/pyvalue.hpp"

namespace kelvo_prepare::content {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace py = kelvo_base::pyvalue;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
using kelvo_base::fail;

namespace {

// The three names are both file names and document content: the index and initial_state write some
// of them into JSON that is later compared for reuse. Changing one makes folders prepared earlier
// fail to load or to match.
constexpr std::string_view kIndexName = "content.tap";
constexpr std::string_view kStateName = "kelvo-state.json";
constexpr std::string_view kManifestName = "process-manifest.json";
constexpr Int128 kU32Max = 0xFFFFFFFF;
constexpr std::uint64_t kLinearHeapPhysical = 0x20000000;
constexpr std::uint64_t kVramPhysical = 0x18000000;
constexpr std::size_t kWindowsPathLimit = 259;

fs::path child(const fs::path& folder, std::string_view name) { return folder / os::path_from_utf8(name); }

// The parent folder, or the empty path for a root (which has none).
fs::path parent_of(const fs::path& p) { return p.has_relative_path() ? p.parent_path() : fs::path(); }

std::string display(const fs::path& p) { return os::path_to_utf8(p); }

// A recipe id becomes a folder name, so it must be exactly one plain name: never empty, "."
// or "..", and without anything that separates or qualifies names on either host.
Status check_folder_name(const std::string& id) {
  // The explicit length 4 keeps the NUL in the set of refused characters; a plain literal would
  // end before it. So "a/b", "a\b", "C:" and an id with an embedded NUL all fail, while "a.b"
  // passes.
  const bool plain = !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
  if (!plain) return fail(KelvoError::invalid("revision recipe id cannot name a title folder: " + py::repr_str(id)));
  return {};
}

std::string scope_text(bool external) { return external ? "external" : "relative"; }

// The casts drop the sign and the upper half, so values must be range-checked first;
// validate_process_manifest does that for guest and bytes and takes physical from constants.
JsonValue region_record(Int128 physical, Int128 guest, Int128 bytes) {
  return JsonObject{{"physical_base", static_cast<std::uint64_t>(physical)},
                    {"guest_base", static_cast<std::uint64_t>(guest)},
                    {"bytes", static_cast<std::uint64_t>(bytes)}};
}

struct Existing {
  JsonObject index;
  JsonObject state;
  JsonObject manifest;
};

Result<JsonObject> load_existing(const fs::path& path) {
  auto object = kelvo_base::fsutil::load_json_object(path);
  if (!object) return fail(incomplete(object.error()));
  return std::move(*object);
}

// Read from the state on disk and passed through whatever its value: "unknown" stands for a state
// with no module object, a default JsonValue for a module object with no status.
JsonValue module_status_of(const JsonObject& state) {
  const JsonObject* module = object_member(state, "module");
  if (!module) return JsonValue("unknown");
  const JsonValue* status = module->find("status");
  return status ? *status : JsonValue();
}

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ".<title folder name>-" + 6 letters or digits + ".tmp"; a title folder is named by the first
// 16 or all 64 hex digits of its content key.
bool is_staging_name(std::string_view name) {
  constexpr std::size_t kTail = 1 + 6 + 4;  // "-XXXXXX.tmp"
  // The minimum length keeps the unsigned subtraction below from wrapping. With kTail 11, a name
  // of 28 characters gives a title of 28 - 1 - 11 = 16 digits and one of 76 gives 64; other
  // lengths are turned down.
  if (name.size() < 1 + kTail || name.front() != '.') return false;
  const std::string_view title = name.substr(1, name.size() - 1 - kTail);
  return (title.size() == 16 || title.size() == 64) && lower_hex(title) &&
         kelvo_base::leftovers::is_random_name(name.substr(1 + title.size()), "-", ".tmp");
}

// A folder created beside the title folder under a name no reader looks for; it is removed
// again unless it was published. Its owner mark beside it is held from before it is made until
// after it is gone or published, so that the next preparation removes what a stopped one left.
class StagingFolder {
 public:
  // Sweeps the recipe folder first, then makes a folder called "." + title name + "-" + a random
  // part + ".tmp". This form must stay in step with is_staging_name, or the sweep would pass over
  // what a stopped run left.
  static Result<StagingFolder> create(const fs::path& parent, const fs::path& title) {
    remove_abandoned_staging(parent);
    std::string base(1, '.');
    base += display(title.filename());
    base += '-';
    auto made = kelvo_base::leftovers::make_marked_folder(parent, base, ".tmp");
    if (!made) return fail(KelvoError::io("Cannot create " + display(title), std::move(made).error()));
    return StagingFolder(std::move(made->path), std::move(made->mark));
  }
  // Only one object may own the folder: without clearing the source's flag, destroying the
  // moved-from object would delete the folder still in use.
  StagingFolder(StagingFolder&& o) noexcept : mark_(std::move(o.mark_)), path_(std::move(o.path_)), owned_(o.owned_) {
    o.owned_ = false;
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    // Runs on any return from prepare_content between create and a successful publish. The result
    // is dropped because a destructor cannot return an error; a folder that stays is left for
    // remove_abandoned_staging.
    if (owned_) (void)os::remove_tree(path_);
  }
  const fs::path& path() const { return path_; }
  // Moves the folder to its final name, which must still be free.
  Status publish(const fs::path& title) {
    // If another run has published the same title in the meantime, the rename fails instead of
    // replacing it, and owned_ stays true, so the destructor removes this copy.
    auto renamed = os::rename_noreplace(path_, title);
    if (!renamed) return fail(KelvoError::io("Cannot create " + display(title), std::move(renamed).error()));
    owned_ = false;
    (void)os::sync_folder(title.parent_path());  // durability only; the rename has happened
    return {};
  }

 private:
  StagingFolder(fs::path p, kelvo_base::leftovers::OwnerMark mark)
      : mark_(std::move(mark)), path_(std::move(p)), owned_(true) {}
  // Given up after the folder is gone, as members are destroyed in reverse order.
  kelvo_base::leftovers::OwnerMark mark_;
  fs::path path_;
  bool owned_;
};

}  // namespace

void remove_abandoned_staging(const fs::path& recipe_folder) {
  kelvo_base::leftovers::remove_abandoned(recipe_folder, is_staging_name);
}

// Hashes a fixed prefix, the recipe id and the three input digests. Any change to the prefix, the
// order or the fields gives every title a new key and so a new folder. The optional input takes no
// part, so a title has the same key with or without it.
std::string content_key(std::string_view recipe_id, const VerifiedInputs& inputs) {
  std::string text = "ostrelin-private-content-v1";
  for (std::string_view field : {recipe_id, std::string_view(inputs.code.sha256),
                                 std::string_view(inputs.exheader.sha256), std::string_view(inputs.romfs.sha256)}) {
    // The separator marks where one field ends: without it "ab" + "c" and "a" + "bc" would hash
    // alike. check_folder_name refuses an id with a NUL, so an id cannot imitate a boundary.
    text += '\0';
    text += field;
  }
  return kelvo_base::hashing::sha256_hex(text);
}

// Joins the id into the path as it stands, so check_folder_name must have accepted it first.
// Chooses a name and creates nothing.
Result<fs::path> title_directory(const fs::path& titles, std::string_view recipe_id, std::string_view key) {
  const fs::path root = KELVO_TRY(paths::resolve(paths::expanduser(titles)));
  const fs::path recipe_folder = root / os::path_from_utf8(recipe_id);
  const fs::path full = recipe_folder / os::path_from_utf8(key);
  // A folder already named by all 64 digits keeps its name and is found again; otherwise the first
  // 16 digits are used, which makes each path 48 characters shorter.
  auto s = os::status_follow(full);
  if (s && s->type == os::FileType::Directory) return full;
  return recipe_folder / os::path_from_utf8(key.substr(0, 16));
}

JsonObject initial_state(std::string_view recipe_id, std::string_view key) {
  return JsonObject{
      {"format", kStateFormat},
      {"tool_version", kToolVersion},
      {"recipe", recipe_id},
      {"content_key", key},
      {"content", JsonObject{{"status", "ready"}, {"index", kIndexName}}},
      {"process", JsonObject{{"status", "ready"}, {"manifest", kManifestName}}},
      {"module", JsonObject{{"status", "not_built"}, {"reason", "direct game.ovm code-generation backend is not implemented"}}},
      {"pipeline", JsonObject{{"status", "not_built"}}},
  };
}

// Covers the unsigned 64-bit range and the negative signed one, both of which fit in Int128. A
// missing member arrives as a null pointer and fails like a string does; negative numbers pass
// here and are left for the caller to refuse.
Result<Int128> manifest_integer(const JsonValue* value, std::string_view name) {
  if (value) {
    if (auto u = value->is_uint() ? value->as_u64() : std::nullopt) return static_cast<Int128>(*u);
    if (auto i = value->is_neg_int() ? value->as_i64() : std::nullopt) return static_cast<Int128>(*i);
  }
  return fail(KelvoError::invalid(std::string(name) + " is not an integer"));
}

KelvoError incomplete(const KelvoError& error) {
  return KelvoError::make(error.kind, "existing Kelvo output is incomplete: " + error.message);
}

// Checks a manifest from either source, the given builder or build_manifest, before
// prepare_content relies on its shape. Returns the two memory regions for the index, linear heap
// first and VRAM second.
Result<JsonArray> validate_process_manifest(const JsonValue& value, const JsonObject& recipe,
                                            const VerifiedInputs& inputs) {
  const JsonObject* manifest = value.as_object();
  if (!manifest) return fail(KelvoError::invalid("process manifest builder did not return an object"));
  const JsonValue* format = manifest->find("format");
  if (!format || !format->is_string() || *format->as_string() != process_manifest::kFormat) {
    return fail(KelvoError::invalid("process manifest builder returned an unsupported format"));
  }
  const JsonObject* source = object_member(*manifest, "source");
  const JsonObject* process = object_member(*manifest, "process");
  if (!source || !process) return fail(KelvoError::invalid("process manifest is missing source or process metadata"));
  // Ties the manifest to the files that were verified. Only the manifest's digest is lower-cased,
  // so VerifiedInput must already hold lower-case digits, which verify_input ensures by comparing
  // with a lower-cased contract.
  for (const auto& [key, input] : {std::pair<std::string_view, const VerifiedInput*>{"exheader_sha256", &inputs.exheader},
                                   {"code_bin_sha256", &inputs.code}}) {
    if (kelvo_base::unicode::lowercase(pyvalue::get_str(*source, key)) != input->sha256) {
      return fail(KelvoError::invalid("process manifest " + std::string(key) + " does not match verified input"));
    }
  }
  if (const JsonObject* expected = object_member(recipe, "process")) {
    const Int128 wanted = KELVO_TRY(manifest_integer(expected->find("entrypoint"), "recipe process entrypoint"));
    const Int128 built = KELVO_TRY(manifest_integer(process->find("entrypoint"), "process manifest entrypoint"));
    if (wanted != built) return fail(KelvoError::invalid("process manifest entrypoint does not match recipe"));
  }
  const JsonObject* linear_heap = object_member(*process, "linear_heap");
  const JsonValue* system_regions = process->find("system_regions");
  if (!linear_heap || !system_regions || !system_regions->is_array()) {
    return fail(KelvoError::invalid("process manifest has no physical-memory layout"));
  }
  struct Region {
    Int128 physical, guest, bytes;
  };
  std::array<Region, 2> regions;
  regions[0] = {kLinearHeapPhysical, KELVO_TRY(manifest_integer(linear_heap->find("base_address"), "linear heap base address")),
                KELVO_TRY(manifest_integer(linear_heap->find("size"), "linear heap size"))};
  const JsonObject* vram = nullptr;
  // The first region with this name wins. Entries that are not objects, or whose name is missing
  // or not a string, are passed over, so unrelated regions cannot make the check fail.
  for (const JsonValue& r : *system_regions->as_array()) {
    const JsonObject* o = r.as_object();
    const JsonValue* name = o ? o->find("name") : nullptr;
    if (name && name->is_string() && *name->as_string() == "ctr_vram") {
      vram = o;
      break;
    }
  }
  if (!vram) return fail(KelvoError::invalid("process manifest has no CTR VRAM region"));
  regions[1] = {kVramPhysical, KELVO_TRY(manifest_integer(vram->find("address"), "CTR VRAM address")),
                KELVO_TRY(manifest_integer(vram->find("mapped_size"), "CTR VRAM mapped size"))};
  JsonArray records;
  for (const Region& r : regions) {
    // A guest address may be 0 but a size may not: 0 to 0xFFFFFFFF is accepted for guest and 1 to
    // 0xFFFFFFFF for bytes, while 0x100000000 or -1 is refused. The narrowing casts in
    // region_record depend on this.
    if (r.guest < 0 || r.guest > kU32Max || r.bytes < 1 || r.bytes > kU32Max) {
      return fail(KelvoError::invalid("process manifest physical-memory region is invalid"));
    }
    records.push_back(region_record(r.physical, r.guest, r.bytes));
  }
  return records;
}

Result<JsonObject> PrepareResult::as_json() const {
  std::string directory_text = KELVO_TRY(paths::path_string(directory));
  std::string index_text = KELVO_TRY(paths::path_string(content_index));
  std::string manifest_text = KELVO_TRY(paths::path_string(process_manifest));
  return JsonObject{{"status", status},
                    {"directory", std::move(directory_text)},
                    {"content_index", std::move(index_text)},
                    {"process_manifest", std::move(manifest_text)},
                    {"module_status", module_status}};
}

// Builds every document in memory first and then either compares them with an existing title or
// writes them. A title folder that differs is refused and left as it is; a new one appears under
// its final name only with all three files in it.
Result<PrepareResult> prepare_content(const JsonObject& recipe, const VerifiedInputs& inputs, const fs::path& titles,
                                      const std::optional<VerifiedInput>& optional_input,
                                      const ManifestBuilder& builder, const kelvo_base::CancelToken& cancel) {
  const JsonValue* id_value = recipe.find("id");
  if (!id_value) return fail(KelvoError::invalid("revision recipe has no id"));
  const std::string recipe_id = py::py_str(*id_value);
  // Must precede title_directory, where an id such as ".." would lead out of the titles folder.
  KELVO_TRY(check_folder_name(recipe_id));
  const std::string key = content_key(recipe_id, inputs);
  const fs::path title = KELVO_TRY(title_directory(titles, recipe_id, key));
  const fs::path index_path = child(title, kIndexName);
  const fs::path state_path = child(title, kStateName);
  const fs::path manifest_path = child(title, kManifestName);

  Result<JsonValue> built = JsonValue();
  if (builder) {
    built = builder(inputs.exheader.path, inputs.code.path, inputs.romfs.path, cancel);
  } else if (auto m = process_manifest::build_manifest(inputs.exheader.path, inputs.code.path, inputs.romfs.path, cancel)) {
    built = JsonValue(std::move(*m));
  } else {
    built = fail(std::move(m).error());
  }
  if (!built) {
    // A cancellation goes back with its message unchanged; other errors keep their kind and gain
    // the prefix.
    if (built.error().kind == ErrorKind::Cancelled) return fail(std::move(built).error());
    return fail(KelvoError::make(built.error().kind, "cannot derive CTR process manifest: " + built.error().message));
  }
  JsonValue manifest_value = std::move(*built);
  const JsonArray regions = KELVO_TRY(validate_process_manifest(manifest_value, recipe, inputs));
  // Refers into manifest_value, so the edits made through it below are part of the bytes
  // serialised from manifest_value. The dereference relies on validate_process_manifest having
  // accepted the value as an object.
  JsonObject& manifest = *manifest_value.as_object();

  // The prepared title's digest-named folder is the tool's own: a file, FIFO or link at its
  // name holds no prepared title, is removed as itself and the title prepared anew.
  if (auto cleared = kelvo_base::fsutil::remove_unless_own_folder(title); !cleared)
    return fail(KelvoError::io("Cannot remove " + display(title), std::move(cleared).error()));
  // New titles record paths in relative form. An existing title dictates its own form instead, so
  // one whose index lacks this path_mode is compared using full paths and is not refused for the
  // notation alone.
  bool relative = true;
  if (os::status_follow(title)) {
    const JsonObject existing_index = KELVO_TRY(load_existing(index_path));
    const JsonValue* mode = existing_index.find("path_mode");
    relative = mode && mode->is_string() && *mode->as_string() == kManifestRelativeMode;
  }
  const fs::path titles_root = KELVO_TRY(paths::resolve(paths::expanduser(titles)));
  const paths::InstallationContext context(parent_of(titles_root));
  auto reference = [&](const fs::path& p) -> Result<std::pair<std::string, std::string>> {
    std::string ref = KELVO_TRY(context.reference(p, title));
    return std::pair{std::move(ref), scope_text(KELVO_TRY(context.scope(p, title)))};
  };

  if (relative) {
    JsonObject& source = *manifest.find("source")->as_object();
    JsonObject scopes;
    for (std::string_view key_name : {"code_bin_path", "exheader_path", "romfs_image_path"}) {
      JsonValue* v = source.find(key_name);
      if (!v || !v->is_string()) continue;
      auto [ref, scope] = KELVO_TRY(reference(os::path_from_utf8(*v->as_string())));
      *v = JsonValue(std::move(ref));
      scopes.insert_or_assign(std::string(key_name), std::move(scope));
    }
    manifest.insert_or_assign("source_path_scopes", std::move(scopes));
  }
  // Has to follow the path rewriting above. The same bytes are counted and hashed for the index
  // and later written to disk, so the index describes the file exactly.
  const std::string manifest_bytes = kelvo_base::legacy_json::pretty_file_bytes(manifest_value);

  auto input_record = [&](const VerifiedInput& in) -> Result<JsonObject> {
    JsonObject record = KELVO_TRY(in.as_json());
    if (relative) {
      auto [ref, scope] = KELVO_TRY(reference(in.path));
      record.insert_or_assign("path", std::move(ref));
      record.insert_or_assign("path_scope", std::move(scope));
    }
    return record;
  };
  JsonObject input_records;
  for (const VerifiedInput* in : {&inputs.code, &inputs.exheader, &inputs.romfs}) {
    input_records.insert_or_assign(in->kind, KELVO_TRY(input_record(*in)));
  }
  JsonObject optional_records;
  // Goes into the index but not into the content key, so adding or dropping the optional input
  // leads to the same folder, and the index comparison then refuses it.
  if (optional_input) optional_records.insert_or_assign(optional_input->kind, KELVO_TRY(input_record(*optional_input)));
  std::string manifest_reference = KELVO_TRY(paths::path_string(manifest_path));
  if (relative) manifest_reference = kManifestName;
  JsonObject index{
      {"format", kContentIndexFormat},
      {"private_local_artifact", true},
      {"redistributable", false},
      {"recipe", recipe_id},
      {"content_key", key},
      {"inputs", std::move(input_records)},
      {"optional_inputs", std::move(optional_records)},
      {"process_manifest",
       JsonObject{{"path", std::move(manifest_reference)},
                  {"bytes", manifest_bytes.size()},
                  {"sha256", kelvo_base::hashing::sha256_hex(manifest_bytes)}}},
      {"physical_memory_regions", regions},
  };
  // The next run reads this member to choose the notation; leaving it out is what marks an index
  // with full paths.
  if (relative) index.insert_or_assign("path_mode", kManifestRelativeMode);
  const JsonObject state = initial_state(recipe_id, key);

  if (os::status_follow(title)) {
    // One at a time: an early return from inside a braced initialiser would skip the
    // destruction of the members already built.
    Existing existing;
    existing.index = KELVO_TRY(load_existing(index_path));
    existing.state = KELVO_TRY(load_existing(state_path));
    existing.manifest = KELVO_TRY(load_existing(manifest_path));
    bool state_matches = true;
    // The members tool_version, module and pipeline are not compared, so a title stays reusable
    // after its module status has changed or when another tool version prepared it.
    for (std::string_view k : {"format", "recipe", "content_key", "content", "process"}) {
      state_matches = state_matches && py::py_eq(py::get(existing.state, k), py::get(state, k));
    }
    if (py::objects_eq(existing.index, index) && state_matches && py::objects_eq(existing.manifest, manifest)) {
      return PrepareResult{"reused", title, index_path, manifest_path, module_status_of(existing.state)};
    }
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity,
                                 "existing Kelvo output does not match inputs: " + KELVO_TRY(paths::path_string(title))));
  }

  const fs::path parent = title.parent_path();
  if (auto made = os::create_directories(parent); !made) {
    return fail(KelvoError::io("Cannot create " + display(parent), std::move(made).error()));
  }
  // From here each early return destroys staging and with it the unfinished folder.
  StagingFolder staging = KELVO_TRY(StagingFolder::create(parent, title));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(child(staging.path(), kManifestName), manifest_bytes));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(child(staging.path(), kIndexName), index));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(child(staging.path(), kStateName),
                                                   kelvo_base::legacy_json::pretty_file_bytes(state)));
  // All three files are written but nothing has been published yet. A process that ends here
  // leaves only a dot-named folder, which the next StagingFolder::create in this recipe folder
  // looks for.
  kelvo_base::kill_point::reach("prepare.staged");
  KELVO_TRY(staging.publish(title));
  return PrepareResult{"prepared", title, index_path, manifest_path, JsonValue("not_built")};
}

// Measures, for each recipe id, the path of a module file inside a 16-digit title folder and tests
// the longest. Everything after the root adds 63 characters plus the id, so with a 10-letter id a
// root of 186 characters gives 259 and passes, and one of 187 fails.
Status check_title_path_length(const fs::path& titles, std::span<const std::string> recipe_ids, bool enabled) {
  if (!enabled) return {};
  const fs::path root = KELVO_TRY(paths::resolve(titles));
  if (recipe_ids.empty()) return {};
  std::size_t longest = 0;
  for (const std::string& id : recipe_ids) {
    const fs::path probe = root / os::path_from_utf8(id) / "0000000000000000" / "modules" /
                           (std::string(32, '0') + ".ovm");
    const std::string text = KELVO_TRY(paths::path_string(probe));
    // Windows counts UTF-16 units, not bytes: "é" is two bytes in UTF-8 but one unit, and a
    // character beyond U+FFFF is two units.
    longest = std::max(longest, os::utf8_to_utf16(text).size());
  }
  if (longest <= kWindowsPathLimit) return {};
  // For a longest path of 270 the message asks for a folder at least 270 - 259 = 11 characters
  // shorter.
  return fail(KelvoError::make(ErrorKind::InvalidSettings,
                               "the Ostrelin folder's path is too long for Windows: its files would need " +
                                   std::to_string(longest) + " characters and Windows allows " +
                                   std::to_string(kWindowsPathLimit) +
                                   ". Move the Ostrelin folder to a path at least " +
                                   std::to_string(longest - kWindowsPathLimit) +
                                   " characters shorter, such as D:\\Games\\Ostrelin, and run Kelvo again.")
                  .with_operation(kelvo_base::ErrorOperation::Preflight)
                  .with_reason(kelvo_base::ErrorReason::PathTooLong));
}

}  // namespace kelvo_prepare::content
