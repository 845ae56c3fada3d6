// A prepared title folder read back and proved whole and untouched: every document check comes
// before any hashing, and the manifest before the inputs, so a damaged folder is refused
// without reading the game's files.
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_prepare/pyvalue.hpp"

namespace kelvo_prepare::content {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace py = kelvo_base::pyvalue;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::fail;

namespace {

Result<JsonObject> read_document(const fs::path& path) {
  auto object = kelvo_base::fsutil::load_json_object(path);
  if (!object) {
    return fail(KelvoError::make(object.error().kind, "prepared Kelvo output is incomplete: " + object.error().message));
  }
  return std::move(*object);
}

bool is_text(const JsonValue* v, std::string_view text) { return v && v->is_string() && *v->as_string() == text; }

// A failure while proving a file, worded under `what` with nothing else kept; cancellation
// passes as it is.
KelvoError verify_error(std::string_view what, const KelvoError& cause) {
  if (cause.kind == ErrorKind::Cancelled) return cause;
  return KelvoError::make(cause.kind, prefixed(what, cause.message));
}

// The stored path of a document or input, as given (joined to the folder) and resolved.
struct StoredPath {
  fs::path given;
  fs::path resolved;
};

// `field` names the record's "path" member in messages.
Result<StoredPath> stored_path(const JsonObject& record, const fs::path& folder, std::string_view field) {
  const fs::path stored = KELVO_TRY(kelvo_base::outside_path::to_path(field, pyvalue::get_str(record, "path")));
  StoredPath p;
  p.given = folder / stored;  // an absolute stored path replaces the folder
  p.resolved = KELVO_TRY(paths::resolve_reference(stored, folder));
  return p;
}

}  // namespace

const VerifiedInput* PreparedContent::input(std::string_view kind) const {
  for (const auto& i : inputs) {
    if (i.kind == kind) return &i;
  }
  return nullptr;
}

const JsonObject* object_member(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? v->as_object() : nullptr;
}

std::string prefixed(std::string_view prefix, std::string_view text) {
  if (text.starts_with(prefix)) return std::string(text);
  return std::string(prefix) + ": " + std::string(text);
}

Result<PreparedContent> load_prepared_content(const fs::path& directory, std::span<const std::string_view> kinds,
                                              const kelvo_base::CancelToken& cancel) {
  const fs::path given = paths::expanduser(directory);
  const fs::path folder = KELVO_TRY(paths::resolve(given));
  // Whether the folder is a link is asked of the path as given; once resolved, it never is.
  auto self = os::attributes_nofollow(given);
  auto target = os::status_follow(folder);
  if (!self || self->is_link || !target || target->type != os::FileType::Directory) {
    return fail(KelvoError::invalid("prepared directory is invalid: " + KELVO_TRY(paths::path_string(folder))));
  }
  JsonObject index = KELVO_TRY(read_document(folder / "content.tap"));
  JsonObject state = KELVO_TRY(read_document(folder / "kelvo-state.json"));

  if (!is_text(index.find("format"), kContentIndexFormat) || index.find("private_local_artifact") == nullptr ||
      *index.find("private_local_artifact") != JsonValue(true) || index.find("redistributable") == nullptr ||
      *index.find("redistributable") != JsonValue(false) || !is_text(state.find("format"), kStateFormat)) {
    return fail(KelvoError::make(ErrorKind::UnsupportedFormat, "prepared Kelvo output has an unsupported format"));
  }

  const JsonObject* content_state = object_member(state, "content");
  const JsonObject* process_state = object_member(state, "process");
  if (!py::get_eq(state, "recipe", py::get(index, "recipe")) ||
      !py::get_eq(state, "content_key", py::get(index, "content_key")) || !content_state ||
      !py::get_eq(*content_state, "status", JsonValue("ready")) || !process_state ||
      !py::get_eq(*process_state, "status", JsonValue("ready"))) {
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, "Kelvo state does not match its prepared content"));
  }

  const JsonObject* manifest = object_member(index, "process_manifest");
  const JsonObject* inputs = object_member(index, "inputs");
  if (!manifest || !inputs) return fail(KelvoError::invalid("content.tap is missing process or input metadata"));

  const fs::path recorded = KELVO_TRY(stored_path(*manifest, folder, "content.tap process_manifest.path")).resolved;
  const fs::path manifest_path = folder / "process-manifest.json";
  const fs::path expected = KELVO_TRY(paths::resolve(manifest_path));
  if (recorded != expected) {
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, "content.tap process manifest escapes its prepared directory"));
  }
  constexpr std::string_view kManifestWhat = "cannot verify process manifest";
  if (auto present = os::status_follow(manifest_path); !present) {
    return fail(verify_error(kManifestWhat, KelvoError::io(kManifestWhat, std::move(present).error())));
  }
  auto manifest_id = kelvo_base::hashing::sha256_file(manifest_path, cancel);
  if (!manifest_id) return fail(verify_error(kManifestWhat, manifest_id.error()));
  if (!py::py_eq(py::get(*manifest, "bytes"), JsonValue(manifest_id->size)) ||
      kelvo_base::unicode::lowercase(pyvalue::get_str(*manifest, "sha256")) != kelvo_base::hashing::hex(manifest_id->digest)) {
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, "process manifest changed after content preparation"));
  }

  PreparedContent out{folder, std::move(index), std::move(state), {}};
  const JsonObject& input_index = *object_member(out.index, "inputs");
  for (std::string_view kind : kinds) {
    const JsonObject* entry = object_member(input_index, kind);
    if (!entry) return fail(KelvoError::invalid("content.tap is missing " + std::string(kind) + " input metadata"));
    const StoredPath path = KELVO_TRY(stored_path(*entry, folder, "content.tap inputs." + std::string(kind) + ".path"));
    const std::string digest = kelvo_base::unicode::lowercase(pyvalue::get_str(*entry, "sha256"));
    const std::string what = "cannot verify prepared " + std::string(kind) + " input";
    // A missing file, a folder or a link in its place, a size or a digest of its own: changed.
    // Metadata that cannot be read for another reason (access denied, say) proves nothing
    // either way and is reported as the failure it is.
    bool unchanged = false;
    std::uint64_t size = 0;
    auto entry_self = os::attributes_nofollow(path.given);
    if (!entry_self && entry_self.error().klass != os::IoClass::NotFound)
      return fail(KelvoError::io(what, std::move(entry_self).error()));
    const bool is_link = entry_self && entry_self->is_link;
    auto status = os::status_follow(path.resolved);
    if (!status && !is_link && status.error().klass != os::IoClass::NotFound)
      return fail(KelvoError::io(what, std::move(status).error()));
    if (status && status->type == os::FileType::Regular && entry_self && !is_link) {
      size = status->size;
      if (py::py_eq(py::get(*entry, "bytes"), JsonValue(size))) {
        auto id = kelvo_base::hashing::sha256_file(path.resolved, cancel);
        if (!id) return fail(verify_error(what, id.error()));
        unchanged = kelvo_base::hashing::hex(id->digest) == digest;
      }
    }
    if (!unchanged) {
      return fail(KelvoError::make(ErrorKind::ArtifactIntegrity,
                                   std::string(kind) + " input changed after content preparation"));
    }
    out.inputs.push_back({std::string(kind), path.resolved, size, digest});
  }
  return out;
}

}  // namespace kelvo_prepare::content
