// Artifact records: locating a package file named by the catalog and proving it.
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/pyjson.hpp"

namespace kelvo_catalog::precompiled {

using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace hashing = kelvo_base::hashing;
namespace pyvalue = kelvo_base::pyvalue;

namespace {

// The trailing slash belongs to the prefix: what follows it is taken as the file name, and a
// folder such as "lib/arm64-v8a-old/" does not match.
constexpr std::string_view kNativeLibraryPrefix = "lib/arm64-v8a/";

// The native library folder: unset at start, set at most once, never cleared.
std::mutex native_mutex;
std::optional<fs::path> native_directory;

// Returns a copy made under the lock, so callers use the path after the mutex has been released.
std::optional<fs::path> native_library_directory() {
  std::lock_guard lock(native_mutex);
  return native_directory;
}

// The file name of a path that lies directly in the Android library folder.
std::optional<std::string_view> native_library_name(std::string_view rel) {
  // "lib/arm64-v8a/libx.so" gives "libx.so"; "lib/arm64-v8a/sub/libx.so" gives none and is then
  // looked up under the package root like other paths. The result is a view into `rel`, which must
  // outlive it.
  if (!rel.starts_with(kNativeLibraryPrefix)) return std::nullopt;
  std::string_view name = rel.substr(kNativeLibraryPrefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return name;
}

KelvoError linked(std::string_view rel) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity, "Linked precompiled artifact is forbidden: " + std::string(rel))
      .with_operation(ErrorOperation::PackageVerify);
}

// Alone among the three errors here it carries a reason, MissingModule, so a caller can tell an
// absent file from a damaged or linked one.
KelvoError missing(std::string_view rel) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity, "Precompiled artifact is missing: " + std::string(rel))
      .with_operation(ErrorOperation::PackageVerify)
      .with_reason(ErrorReason::MissingModule);
}

KelvoError failed_integrity(std::string_view rel) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity,
                          "Precompiled artifact failed integrity validation: " + std::string(rel))
      .with_operation(ErrorOperation::PackageVerify);
}

// Every leading part of `rel` under `base`, deepest first, must not be a link.
Status check_no_links(const fs::path& base, std::string_view rel) {
  // For "a/b/c" the loop collects base/a, base/a/b and base/a/b/c. The base itself is not in the
  // list, so a link there is not refused.
  std::vector<fs::path> levels;
  fs::path level = base;
  std::string_view rest = rel;
  while (true) {
    const auto slash = rest.find('/');
    level /= os::path_from_utf8(rest.substr(0, slash));
    levels.push_back(level);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    // A level whose attributes cannot be read is passed over here; an absent file is reported as
    // missing by verify_file.
    auto attributes = os::attributes_nofollow(*it);
    if (attributes && attributes->is_link) return fail(linked(rel));
  }
  return {};
}

// Keeps the bytes that pass through the hash, for a caller that reads the verified content.
class MemoryWriter final : public hashing::ByteWriter {
 public:
  // Holds a reference, so the string must outlive the writer.
  explicit MemoryWriter(std::string& out) : out_(out) {}
  os::OsResult<void> write_all(const void* data, std::size_t size) override {
    out_.append(static_cast<const char*>(data), size);
    return {};
  }

 private:
  std::string& out_;
};

// Opens the located file once, refusing a link in its place, and proves what was opened.
// `after_open` runs once the handle is held, before anything is read through it.
Result<fs::path> verify_file(const fs::path& file, const JsonValue& record, std::string_view rel,
                             const CancelToken& cancel, std::string* content,
                             const std::function<Status()>& after_open) {
  if (auto attributes = os::attributes_nofollow(file); attributes && attributes->is_link) return fail(linked(rel));
  std::error_code ec;
  // A folder or other non-regular entry counts as missing too. The error_code overload turns a
  // failed lookup into false instead of an exception.
  if (!fs::is_regular_file(file, ec)) return fail(missing(rel));
  const auto cannot_read = [&](os::OsError e) {
    return KelvoError::io("Cannot read " + os::path_to_utf8(file), std::move(e));
  };
  auto opened = os::File::open_read_nofollow(file);
  if (!opened) return fail(cannot_read(std::move(opened).error()));
  if (after_open) KELVO_TRY(after_open());
  // The size is asked of the open handle, not of the path, so it belongs to the same file that is
  // hashed below.
  auto size = opened->size();
  if (!size) return fail(cannot_read(std::move(size).error()));
  // The record must already be known to be an object: `checked` and `verified` both test that
  // before calling.
  const auto& fields = *record.as_object();
  // A wrong size is refused here, before the cost of hashing the whole file.
  if (!pyvalue::py_eq(pyvalue::get(fields, "bytes"), JsonValue(static_cast<unsigned long long>(*size))))
    return fail(failed_integrity(rel));
  hashing::FileReader reader(*opened);
  std::optional<MemoryWriter> writer;
  // The bytes reach `content` before the digest has been compared, so a caller may use the string
  // only after success.
  if (content != nullptr) {
    content->clear();
    content->reserve(static_cast<std::size_t>(*size));
    writer.emplace(*content);
  }
  const auto id = KELVO_TRY(hashing::copy_hashing(reader, writer ? &*writer : nullptr, hashing::kNoLimit, cancel));
  // The digest is compared as exact text, so the record has to spell it the way hashing::hex does.
  const JsonValue& sha = pyvalue::get(fields, "sha256");
  // The size is compared again on what was hashed: a file that grew after it was measured is
  // not the file of the record.
  if (id.size != *size || sha.as_string() == nullptr || *sha.as_string() != hashing::hex(id.digest))
    return fail(failed_integrity(rel));
  return file;
}

Result<fs::path> checked(const fs::path& root, const JsonValue& record, const CancelToken& cancel,
                         std::string* content) {
  if (!record.is_object())
    return fail(pyjson::malformed("artifact record is " + std::string(pyjson::type_name(record))));
  const JsonValue& path_value = pyvalue::get(*record.as_object(), "path");
  // A missing "path" leaves the text empty, while a present value of another kind becomes its
  // repr, so the path checks below judge a text in each case.
  std::string text;
  if (const auto* s = path_value.as_string())
    text = *s;
  else if (record.as_object()->contains("path"))
    text = pyvalue::repr(path_value);
  KELVO_TRY(kelvo_base::outside_path::check("precompiled artifact path", text));
  const std::string rel = KELVO_TRY(paths::normalize_relative_path(text));

  // One file name is joined to a folder that was resolved when it was set, so there are no inner
  // folders to test for links; verify_file still refuses a link at the file itself. With no folder
  // set, the path is looked up under the package root.
  if (auto name = native_library_name(rel)) {
    if (auto directory = native_library_directory())
      return verify_file(*directory / os::path_from_utf8(*name), record, rel, cancel, content, nullptr);
  }

  // The root is resolved first because relative_within below compares it with a resolved
  // candidate; an unresolved root could differ in spelling alone.
  const fs::path base = paths::resolve(root);
  const fs::path candidate = KELVO_TRY(paths::join_posix(base, rel));
  KELVO_TRY(check_no_links(base, rel));
  // A candidate that resolves to a place outside the package is reported as missing, not as
  // linked.
  if (!paths::relative_within(paths::resolve(candidate), base)) return fail(missing(rel));
  // A folder of the path swapped for a link between the check and the opening is caught by
  // checking again while the file is held open.
  KELVO_TRY(verify_file(candidate, record, rel, cancel, content, [&]() -> Status {
    KELVO_TRY(check_no_links(base, rel));
    if (!paths::relative_within(paths::resolve(candidate), base)) return fail(missing(rel));
    return {};
  }));
  return candidate;
}

}  // namespace

Result<fs::path> checked_file(const fs::path& root, const JsonValue& record, const CancelToken& cancel) {
  return checked(root, record, cancel, nullptr);
}

// The caller chooses the location here: `rel` serves only the error messages, and the folders
// above the file are not tested for links.
Result<fs::path> verified(const fs::path& file, const JsonValue& record, std::string_view rel,
                          const CancelToken& cancel) {
  if (!record.is_object())
    return fail(pyjson::malformed("artifact record is " + std::string(pyjson::type_name(record))));
  return verify_file(file, record, rel, cancel, nullptr, nullptr);
}

Result<JsonObject> checked_json_object(const fs::path& root, const JsonValue& record, const CancelToken& cancel) {
  std::string content;
  // The JSON is parsed from the very bytes that were hashed; reading the file a second time could
  // give other content.
  const fs::path file = KELVO_TRY(checked(root, record, cancel, &content));
  auto object = kelvo_base::legacy_json::load_object(content);
  if (!object)
    return fail(KelvoError::invalid(os::path_to_utf8(file) + " does not contain a JSON object: " + object.error()));
  return std::move(*object);
}

// Works out the location by the same rules as `checked`, but touches no file and proves nothing
// about one. The root is joined as given, without being resolved.
Result<fs::path> artifact_path(const fs::path& root, std::string_view text) {
  KELVO_TRY(kelvo_base::outside_path::check("precompiled artifact path", text));
  const std::string rel = KELVO_TRY(paths::normalize_relative_path(text));
  if (auto name = native_library_name(rel)) {
    if (auto directory = native_library_directory()) return *directory / os::path_from_utf8(*name);
  }
  return paths::join_posix(root, rel);
}

Status set_native_library_directory(const fs::path& folder) {
  const fs::path dir = paths::resolve(folder);
  std::lock_guard lock(native_mutex);
  // The first call decides. A repeat with the same folder succeeds, and a different one fails and
  // leaves the stored folder unchanged. After this line the optional holds a value, so the
  // dereferences below are valid.
  if (!native_directory) native_directory = dir;
  if (*native_directory == dir || paths::same_path(*native_directory, dir)) return {};
  return fail(KelvoError::internal("The native library directory is already set"));
}

}  // namespace kelvo_catalog::precompiled
