/*
 * Loads a prepared title folder and checks it against its own records, stopping at the first
 * failure. The two JSON documents are read first, then their formats and their agreement with each
 * other are checked, and only then is anything hashed. The process manifest comes next, and last
 * the inputs of the kinds the caller listed, each by size before digest. The helpers turn
 * lower-level failures into messages that say which stage failed, while a cancelled hash keeps its
 * own error.
 */
#include "kelvo_prepare/content.hpp"

#include <algorithm>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_prepare/paths.hpp"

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

// A member as text: its own characters, "" when missing, else its value text.
std::string get_str(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (!v) return {};
  return py::py_str(*v);
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Result<JsonObject> read_document(const fs::path& path) {
  auto bytes = kelvo_base::fsutil::read_file(path);
  if (!bytes) {
    // This error is built only for its kind and message: the kind is kept, so a caller can still
    // tell one read failure from another, and the message goes behind the common prefix.
    KelvoError e = KelvoError::io("Cannot read " + os::path_to_utf8(path), bytes.error());
    return fail(KelvoError::make(e.kind, "prepared Kelvo output is incomplete: " + e.message));
  }
  auto object = kelvo_base::legacy_json::load_object(*bytes);
  if (!object) {
    return fail(KelvoError::make(ErrorKind::InvalidInput, "prepared Kelvo output is incomplete: " +
                                                              os::path_to_utf8(path) +
                                                              " does not contain a JSON object: " + object.error()));
  }
  return std::move(*object);
}

const JsonObject* object_member(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? v->as_object() : nullptr;
}

// Size and digest of a file, with a hashing failure worded under `what`.
Result<kelvo_base::hashing::Identity> identity(const fs::path& path, const std::string& what,
                                               const kelvo_base::CancelToken& cancel) {
  auto id = kelvo_base::hashing::sha256_file(path, cancel);
  if (!id) {
    // Cancellation is passed on unworded, so that it is not reported as a file that failed its
    // check.
    if (id.error().kind == ErrorKind::Cancelled) return fail(std::move(id).error());
    return fail(KelvoError::make(id.error().kind, prefixed(what, id.error().message)));
  }
  return *id;
}

}  // namespace

// Gives the first match, or null for a kind that was not listed when the folder was loaded. The
// pointer leads into the vector and must not be kept past a change to it.
const VerifiedInput* PreparedContent::input(std::string_view kind) const {
  for (const auto& i : inputs) {
    if (i.kind == kind) return &i;
  }
  return nullptr;
}

std::string prefixed(std::string_view prefix, std::string_view text) {
  // Keeps a message that is wrapped at two levels from carrying the same prefix twice.
  if (text.starts_with(prefix)) return std::string(text);
  return std::string(prefix) + ": " + std::string(text);
}

Result<PreparedContent> load_prepared_content(const fs::path& directory, std::span<const std::string_view> kinds,
                                              const kelvo_base::CancelToken& cancel) {
  const fs::path folder = KELVO_TRY(paths::resolve(paths::expanduser(directory)));
  auto attrs = os::attributes_nofollow(folder);
  if (!attrs || !attrs->is_directory || attrs->is_link) {
    return fail(KelvoError::invalid("prepared directory is invalid: " + os::path_to_utf8(folder)));
  }
  JsonObject index = KELVO_TRY(read_document(folder / "content.tap"));
  JsonObject state = KELVO_TRY(read_document(folder / "kelvo-state.json"));

  const JsonValue* index_format = index.find("format");
  const JsonValue* state_format = state.find("format");
  const JsonValue* private_local = index.find("private_local_artifact");
  const JsonValue* redistributable = index.find("redistributable");
  // Each pointer is tested before it is dereferenced, so a missing member is refused in the same
  // way as a wrong value.
  if (!index_format || *index_format != JsonValue("ostrelin_content_index_v1") || !private_local ||
      *private_local != JsonValue(true) || !redistributable || *redistributable != JsonValue(false) || !state_format ||
      *state_format != JsonValue("ostrelin_kelvo_state_v1")) {
    return fail(KelvoError::make(ErrorKind::UnsupportedFormat, "prepared Kelvo output has an unsupported format"));
  }

  const JsonObject* content_state = object_member(state, "content");
  const JsonObject* process_state = object_member(state, "process");
  // Each document may be well formed alone; comparing recipe and content key catches a state file
  // that belongs to another title. Both the content and the process must also have reached
  // "ready".
  if (!py::get_eq(state, "recipe", py::get(index, "recipe")) ||
      !py::get_eq(state, "content_key", py::get(index, "content_key")) || !content_state ||
      !py::get_eq(*content_state, "status", JsonValue("ready")) || !process_state ||
      !py::get_eq(*process_state, "status", JsonValue("ready"))) {
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, "Kelvo state does not match its prepared content"));
  }

  const JsonObject* manifest = object_member(index, "process_manifest");
  const JsonObject* inputs = object_member(index, "inputs");
  if (!manifest || !inputs) return fail(KelvoError::invalid("content.tap is missing process or input metadata"));

  const fs::path recorded = KELVO_TRY(paths::resolve_reference(os::path_from_utf8(get_str(*manifest, "path")), folder));
  const fs::path expected = KELVO_TRY(paths::resolve(folder / "process-manifest.json"));
  // Both sides are resolved before they are compared, so the spelling of the recorded path does
  // not matter, only where it leads. A path to any other file is refused even if that file has the
  // right bytes.
  if (recorded != expected) {
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, "content.tap process manifest escapes its prepared directory"));
  }
  const auto manifest_id = KELVO_TRY(identity(folder / "process-manifest.json", "cannot verify process manifest", cancel));
  // The recorded digest is lowered first, so upper and lower case hex count as equal. Size and
  // digest must both match.
  if (!py::py_eq(py::get(*manifest, "bytes"), JsonValue(manifest_id.size)) ||
      lower(get_str(*manifest, "sha256")) != kelvo_base::hashing::hex(manifest_id.digest)) {
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, "process manifest changed after content preparation"));
  }

  // The documents are moved into the result here, so the manifest and inputs pointers taken from
  // the local index must not be used below.
  PreparedContent out{folder, std::move(index), std::move(state), {}};
  // Looked up again in the moved index; the dereference relies on the check above that "inputs" is
  // an object.
  const JsonObject& input_index = *object_member(out.index, "inputs");
  // With no kinds listed the loop does not run, and the result holds the documents with an empty
  // input list. Results follow the order of the kinds.
  for (std::string_view kind : kinds) {
    const JsonObject* entry = object_member(input_index, kind);
    if (!entry) return fail(KelvoError::invalid("content.tap is missing " + std::string(kind) + " input metadata"));
    const fs::path path = KELVO_TRY(paths::resolve_reference(os::path_from_utf8(get_str(*entry, "path")), folder));
    const std::string digest = lower(get_str(*entry, "sha256"));
    const std::string what = "cannot verify prepared " + std::string(kind) + " input";
    // Stays false unless size and digest both match, so a folder in the file's place, another size
    // and another digest all end in the one "changed" error below.
    bool unchanged = false;
    std::uint64_t size = 0;
    auto attrs_in = os::attributes_nofollow(path);
    if (attrs_in && !attrs_in->is_directory && !attrs_in->is_link) {
      auto file = os::File::open_read(path);
      if (!file) {
        // A file that vanished after its attributes were read falls through as changed; other open
        // failures say nothing about the content and are reported as I/O errors.
        if (file.error().klass != os::IoClass::NotFound) return fail(KelvoError::io(what, file.error()));
      } else {
        auto measured = file->size();
        if (!measured) return fail(KelvoError::io(what, measured.error()));
        size = *measured;
        // The handle served only to measure the size; the hashing below opens the file by its
        // path.
        file->close();
        // The cheap test goes first: with 4096 bytes recorded and 4095 found, the file is refused
        // without being hashed.
        if (py::py_eq(py::get(*entry, "bytes"), JsonValue(size))) {
          const auto id = KELVO_TRY(identity(path, what, cancel));
          unchanged = kelvo_base::hashing::hex(id.digest) == digest;
        }
      }
    }
    if (!unchanged) {
      return fail(KelvoError::make(ErrorKind::ArtifactIntegrity,
                                   std::string(kind) + " input changed after content preparation"));
    }
    out.inputs.push_back({std::string(kind), path, digest, size});
  }
  return out;
}

}  // namespace kelvo_prepare::content
