/*
 * Turns a prepared title's native images into one OVM container under the title's folder, and
 * points the active-title file at a title whose module is ready. Packaging loads the prepared
 * content, lets Ovm::build describe the container, derives the file name from the digests in its
 * metadata, and then either writes the file or proves the one standing there identical. The module
 * record goes into kelvo-state.json only after that, and activation reads that state again from
 * disk, so this order must hold. Each failing step returns at once, and the steps after it leave
 * no trace.
 */
#include "kelvo_prepare/module.hpp"

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/ovm.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_prepare::module {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace hashing = kelvo_base::hashing;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::fail;

namespace {

// Packaging hands this list to load_prepared_content and then reads the input "code" from the
// result without a check, so the two must name the same kind. Activation passes an empty list
// instead.
constexpr std::string_view kCodeKind[] = {"code"};

std::string display(const fs::path& p) { return os::path_to_utf8(p); }

// The parent of a bare root would be the root itself; this gives an empty path there.
// "/a/active.json" gives "/a", while "/" gives an empty path.
fs::path parent_of(const fs::path& p) { return p.has_relative_path() ? p.parent_path() : fs::path(); }

// The member as text, or none when it is missing or not text.
std::optional<std::string> text_member(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

// Checks only the shape of the records. Range, overlap and order are settled later by
// normalize_physical_memory_regions inside Ovm::build, and an empty array simply gives an empty
// list.
Result<std::vector<ovm::PhysicalMemoryRegion>> stored_regions(const kelvo_base::JsonArray& records) {
  std::vector<ovm::PhysicalMemoryRegion> regions;
  bool malformed = false;
  for (const JsonValue& element : records) {
    const JsonObject* r = element.as_object();
    if (!r) {
      // An element that is no object is only noted here and the loop goes on, so an incomplete or
      // non-integer region further down the array is reported in preference to it.
      malformed = true;
      continue;
    }
    const JsonValue* physical = r->find("physical_base");
    const JsonValue* guest = r->find("guest_base");
    const JsonValue* bytes = r->find("bytes");
    if (!physical || !guest || !bytes) {
      return fail(KelvoError::invalid("content.tap physical-memory region is incomplete"));
    }
    ovm::PhysicalMemoryRegion region;
    region.physical_base = KELVO_TRY(content::manifest_integer(physical, "physical base"));
    region.guest_base = KELVO_TRY(content::manifest_integer(guest, "guest base"));
    region.bytes = KELVO_TRY(content::manifest_integer(bytes, "physical region size"));
    regions.push_back(region);
  }
  if (malformed) return fail(KelvoError::invalid("content.tap physical-memory region is malformed"));
  return regions;
}

// The container already stored under this key must be exactly the one that would be written.
Result<std::string> verify_existing(const fs::path& container, const ovm::Ovm& built,
                                    const kelvo_base::CancelToken& cancel) {
  // The container's digest is not kept in the Ovm, so the whole container is produced once more
  // into a writer that keeps nothing. This reads the images again, and fails if one of them has
  // changed since the build.
  ovm::DiscardWriter nowhere;
  const hashing::Digest expected = KELVO_TRY(built.write_to(nowhere, cancel));
  // A link is never the entry, whatever it leads to or whether anything can be found at its
  // end (a link to itself, a link through a file); and what stands there is opened only as a
  // regular file, so that a FIFO swapped in is refused instead of waited on.
  auto own = os::attributes_nofollow(container);
  // Failing to look at the entry is an I/O error, not a damaged entry. is_damaged_cache_entry
  // therefore says no, and a caller that removes damaged entries leaves this one alone.
  if (!own) return fail(KelvoError::io("Cannot read " + display(container), std::move(own).error()));
  if (!own->is_link) {
    auto s = os::status_follow(container);
    if (!s) return fail(KelvoError::io("Cannot read " + display(container), std::move(s).error()));
    // A file of another length cannot match, so it is never hashed. The size is compared again
    // after hashing, because the file may have changed between this look and the read.
    if (s->type == os::FileType::Regular && s->size == built.file_size()) {
      auto file = os::File::open_read_regular(container);
      // InvalidData is the one open failure that falls through to the damaged-entry error below;
      // the others are reported as read errors.
      if (!file && file.error().klass != os::IoClass::InvalidData)
        return fail(KelvoError::io("Cannot read " + display(container), std::move(file).error()));
      if (file) {
        const auto id = KELVO_TRY(hashing::sha256_open_file(*file, cancel));
        if (id.size == built.file_size() && id.digest == expected) return hashing::hex(id.digest);
      }
    }
  }
  // The caller that removes a damaged entry learns from the error which one it is.
  return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, std::string(kDamagedCacheEntry)).with_path(container));
}

}  // namespace

// Recognition rests on the exact message and on there being one path, so an error from
// verify_existing has to reach the caller unwrapped. package_private_module passes it on as it is.
bool is_damaged_cache_entry(const KelvoError& error) {
  return error.kind == ErrorKind::ArtifactIntegrity && error.message == kDamagedCacheEntry && error.paths.size() == 1;
}

// The order of the fields and the leading text are part of the key: changing either gives every
// module a new name, and containers stored earlier are no longer found.
std::string module_cache_key(std::string_view target_triple, std::string_view translator_identity,
                             std::string_view native_image_sha256, std::string_view title_aot_image_sha256,
                             std::string_view metadata_sha256) {
  std::string text = "ostrelin-private-module-v1";
  for (std::string_view field :
       {target_triple, translator_identity, native_image_sha256, title_aot_image_sha256, metadata_sha256}) {
    // The separator keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" give
    // different texts. An empty title image digest still adds its separator. It must be appended
    // as a character, since the literal "\0" would append as an empty string.
    text += '\0';
    text += field;
  }
  return hashing::sha256_hex(text);
}

// The target is touched only by the last step, so a failed write, a changed image or a cancelled
// copy leaves whatever stood at that name. The flush comes before the replacement, so that the
// final name is not given to data still waiting to be written.
Result<std::string> write_module(const fs::path& container, const ovm::Ovm& built, const kelvo_base::CancelToken& cancel) {
  const fs::path folder = container.parent_path();
  if (auto made = kelvo_base::fsutil::make_own_folder(folder); !made) {
    return fail(KelvoError::io("Cannot create " + display(folder), std::move(made).error()));
  }
  auto temp = kelvo_base::fsutil::TempSibling::create_in(folder);
  if (!temp) return fail(KelvoError::io("Cannot write in " + display(folder), std::move(temp).error()));
  hashing::FileWriter writer(temp->file());
  // This digest is gathered while the bytes go out; the finished file is not read back.
  const hashing::Digest digest = KELVO_TRY(built.write_to(writer, cancel));
  if (auto flushed = temp->flush(); !flushed) {
    return fail(KelvoError::io("Cannot write " + display(container), std::move(flushed).error()));
  }
  KELVO_TRY(kelvo_base::fsutil::persist(std::move(*temp), container));
  return hashing::hex(digest);
}

// Runs the checks on the inputs first, then builds, then touches the title's folder. A repeat with
// unchanged inputs arrives at the same key and ends as "reused", yet still rewrites the state and,
// when asked, the active-title file.
Result<PackageResult> package_private_module(const fs::path& title, const fs::path& native_image,
                                             const std::optional<fs::path>& title_aot_image,
                                             std::string_view target_triple, std::string_view translator_identity,
                                             const std::optional<fs::path>& active_title_file,
                                             const kelvo_base::CancelToken& cancel, std::string_view tool_version) {
  const fs::path native_given = paths::expanduser(native_image);
  const fs::path native = KELVO_TRY(paths::resolve(native_given));
  // A link is seen only on the path as given; the resolved one leads past it.
  if (!content::is_regular_file(native_given)) {
    return fail(KelvoError::invalid("native module image is invalid: " + KELVO_TRY(paths::path_string(native))));
  }
  content::PreparedContent prepared = KELVO_TRY(content::load_prepared_content(title, kCodeKind, cancel));
  const JsonValue* region_records = prepared.index.find("physical_memory_regions");
  if (!region_records || !region_records->is_array()) {
    return fail(KelvoError::invalid("content.tap is missing module identity metadata"));
  }
  const std::string source_identity = prepared.input("code")->sha256;
  const std::optional<std::string> recipe = text_member(prepared.index, "recipe");
  if (!recipe || recipe->empty()) return fail(KelvoError::invalid("content.tap recipe is invalid"));
  std::vector<ovm::PhysicalMemoryRegion> regions = KELVO_TRY(stored_regions(*region_records->as_array()));

  ovm::ModuleSpec spec;
  spec.native_image = native;
  spec.recipe = *recipe;
  spec.target_triple = std::string(target_triple);
  spec.source_identity = source_identity;
  spec.translator_identity = std::string(translator_identity);
  // The order given here does not matter, as Ovm::build sorts the list. Since PICA is in it, a
  // title whose region array is empty is refused by the build.
  spec.required_services = {ovm::kServicePica, ovm::kServiceAudio, ovm::kServiceFiles, ovm::kServiceHid};
  spec.physical_memory_regions = std::move(regions);
  spec.title_aot_image = title_aot_image;
  spec.tool_version = std::string(tool_version);
  auto built = ovm::Ovm::build(spec, cancel);
  if (!built) {
    // Only invalid input gets the packaging prefix. Other kinds, such as an I/O failure, are
    // returned whole, with their own kind and details.
    if (built.error().kind != ErrorKind::InvalidInput) return fail(std::move(built).error());
    return fail(KelvoError::invalid("cannot package private game module: " + built.error().message));
  }

  // The digests are read back from the metadata, so the key is made of the very values the
  // container records. Ovm::build sets native_image and translator_identity_sha256 on each
  // success, which is why they are used unchecked; title_aot_image is there only when an image was
  // given.
  const JsonObject& metadata = built->metadata();
  const std::string native_sha = *text_member(*metadata.find("native_image")->as_object(), "sha256");
  std::optional<std::string> aot_sha;
  if (const JsonValue* aot = metadata.find("title_aot_image")) aot_sha = text_member(*aot->as_object(), "sha256");
  // This is the lowercased form, so a translator identity given in capitals leads to the same key
  // as one in small letters.
  const std::string translator = *text_member(metadata, "translator_identity_sha256");
  // The metadata section comes first in the container.
  const std::string metadata_sha = hashing::hex(built->sections().front().sha256);
  const std::string key = module_cache_key(target_triple, translator, native_sha, aot_sha.value_or(""), metadata_sha);
  // The name takes 32 of the 64 digits; the full key is kept in the state record as "cache_key".
  const std::string file_name = key.substr(0, 32) + ".ovm";
  const fs::path container = prepared.directory / "modules" / os::path_from_utf8(file_name);

  PackageResult result;
  // The title's module folder is the tool's own: a file, FIFO or link at its name is removed as
  // itself, so that the entry is looked for only in a folder of the title's own.
  if (auto made = kelvo_base::fsutil::make_own_folder(container.parent_path()); !made)
    return fail(KelvoError::io("Cannot create " + display(container.parent_path()), std::move(made).error()));
  // The entry's own name is looked at, not what a link there leads to: a link whose end is
  // missing or cannot be reached is an entry that stands there, damaged, not an absent one.
  auto present = os::attributes_nofollow(container);
  if (!present && present.error().klass == os::IoClass::NotFound) {
    auto written = write_module(container, *built, cancel);
    if (!written) {
      return fail(KelvoError::make(written.error().kind, "cannot write private game module: " + written.error().message));
    }
    result.status = "packaged";
    result.module_sha256 = std::move(*written);
  } else if (!present) {
    // Something is there that cannot even be looked at: it is reported, never written over.
    return fail(KelvoError::io("Cannot read " + display(container), std::move(present).error()));
  } else {
    result.status = "reused";
    result.module_sha256 = KELVO_TRY(verify_existing(container, *built, cancel));
  }

  // "ready" is the word activate_prepared_title asks for, unlike result.status, which tells what
  // this call did. The container is named relative to the title's folder, and a missing title
  // image is recorded as null.
  JsonObject record{
      {"bytes", built->file_size()},
      {"cache_key", key},
      {"container", "modules/" + file_name},
      {"native_image_sha256", native_sha},
      {"required_services", JsonArray{ovm::kServiceHid, ovm::kServicePica, ovm::kServiceAudio, ovm::kServiceFiles}},
      {"sha256", result.module_sha256},
      {"source_identity_sha256", source_identity},
      {"status", "ready"},
      {"target_triple", target_triple},
      {"title_aot_image_sha256", aot_sha ? JsonValue(*aot_sha) : JsonValue()},
      {"translator_identity_sha256", translator},
  };
  // Only the "module" member is replaced; the other members of the loaded state are written back
  // with it.
  prepared.state.insert_or_assign("module", std::move(record));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(prepared.directory / "kelvo-state.json", prepared.state));

  if (active_title_file) {
    // Must follow the state write above, because activation loads the title afresh and looks for
    // the "ready" record. If it fails, the module stays packaged and recorded, and a later call
    // can reuse it.
    result.active_title = KELVO_TRY(activate_prepared_title(prepared.directory, *active_title_file, cancel)).path;
  }
  result.directory = std::move(prepared.directory);
  result.module = container;
  result.native_image_sha256 = native_sha;
  result.title_aot_image_sha256 = std::move(aot_sha);
  return result;
}

Result<ActivationResult> activate_prepared_title(const fs::path& title, const fs::path& active_title_file,
                                                 const kelvo_base::CancelToken& cancel) {
  const content::PreparedContent prepared = KELVO_TRY(content::load_prepared_content(title, {}, cancel));
  const JsonValue* module_value = prepared.state.find("module");
  const JsonObject* module = module_value ? module_value->as_object() : nullptr;
  // A missing status, or one that is not text, is none and so differs from "ready"; it is refused
  // like any other word.
  if (!module || text_member(*module, "status") != std::optional<std::string>("ready")) {
    return fail(KelvoError::invalid("only a title with a verified private module can be active"));
  }
  // The record is replaced at its own name: a link planted there is replaced, never followed
  // to a file elsewhere.
  const fs::path file = KELVO_TRY(paths::resolve_keeping_name(paths::expanduser(active_title_file)));
  // The folder of the active-title file is the base from which the title's directory is referred
  // to, and "directory_scope" records next to it whether that directory counts as external.
  const fs::path root = parent_of(file);
  const paths::InstallationContext context(root);
  std::string directory = KELVO_TRY(context.reference(prepared.directory, root));
  const bool external = KELVO_TRY(context.scope(prepared.directory, std::nullopt));
  // A member absent from its source becomes null, so the document has the same six members each
  // time.
  auto copied = [](const JsonObject& o, std::string_view key) {
    const JsonValue* v = o.find(key);
    return v ? *v : JsonValue();
  };
  JsonObject document{
      {"format", kActiveTitleFormat},
      {"directory", std::move(directory)},
      {"directory_scope", external ? "external" : "relative"},
      {"recipe", copied(prepared.index, "recipe")},
      {"content_key", copied(prepared.index, "content_key")},
      {"module_sha256", copied(*module, "sha256")},
  };
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(file, document));
  return ActivationResult{file, std::move(document)};
}

// A missing title image shows as null, whereas a missing active title leaves its member out. A
// path that cannot be given as text fails the whole conversion.
Result<JsonObject> PackageResult::as_json() const {
  std::string directory_text = KELVO_TRY(paths::path_string(directory));
  std::string module_text = KELVO_TRY(paths::path_string(module));
  JsonObject out{
      {"status", status},
      {"directory", std::move(directory_text)},
      {"module", std::move(module_text)},
      {"module_sha256", module_sha256},
      {"native_image_sha256", native_image_sha256},
      {"title_aot_image_sha256", title_aot_image_sha256 ? JsonValue(*title_aot_image_sha256) : JsonValue()},
  };
  if (active_title) out.insert_or_assign("active_title", KELVO_TRY(paths::path_string(*active_title)));
  return out;
}

}  // namespace kelvo_prepare::module
