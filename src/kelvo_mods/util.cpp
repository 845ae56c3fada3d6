/*
 * Turns a cache identity into a SHA-256 key and carries folders from staging to their final place.
 * For a key, identity_key sorts the top-level members and formats them through python_str_repr and
 * python_value_repr, which refuse non-ASCII text first. For a folder, staging_dir clears abandoned
 * leftovers and returns a StagingDir to fill, which publish_directory then renames into place. The
 * handle's owned_ flag decides the cleanup: while it is set, destroying or overwriting the handle
 * deletes the folder. remove_stopped_work does similar clearing for a whole data root.
 */
#include "kelvo_mods/util.hpp"

#include <algorithm>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_mods/user_textures.hpp"

namespace kelvo_mods::util {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

KelvoError mods_identity_not_ascii() { return KelvoError::invalid("A cache identity must be ASCII"); }

bool mods_text_is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every text and key inside the value is ASCII.
bool mods_value_is_ascii(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::String: return mods_text_is_ascii(*value.as_string());
    case JsonValue::Kind::Array:
      return std::all_of(value.as_array()->begin(), value.as_array()->end(),
                         [](const JsonValue& element) { return mods_value_is_ascii(element); });
    case JsonValue::Kind::Object:
      return std::all_of(value.as_object()->begin(), value.as_object()->end(), [](const JsonObject::Member& m) {
        return mods_text_is_ascii(m.first) && mods_value_is_ascii(m.second);
      });
    // The other kinds hold no text of their own, so nothing in them can break the rule.
    default: return true;
  }
}

std::string mods_path_text(const fs::path& p) { return os::path_to_utf8(p); }

}  // namespace

// Once every text is known to be ASCII, the shared value text is exactly this one: it differs
// only in how it shows characters above U+007F.
Result<std::string> python_value_repr(const JsonValue& value) {
  if (!mods_value_is_ascii(value)) return fail(mods_identity_not_ascii());
  return kelvo_base::pyvalue::repr(value);
}

Result<std::string> python_str_repr(std::string_view text) {
  if (!mods_text_is_ascii(text)) return fail(mods_identity_not_ascii());
  return kelvo_base::pyvalue::repr_str(text);
}

// Members {"b": 1, "a": "x"} become "[('a', 'x'), ('b', 1)]" before hashing, so the order in which
// the top level was filled does not change the key. Any change to the separators or brackets
// changes every key.
Result<std::string> identity_key(const JsonObject& identity) {
  std::vector<const JsonObject::Member*> members;
  members.reserve(identity.size());
  // Pointers into `identity` are sorted instead of copies; the object is not modified here, so
  // they stay valid.
  for (const auto& member : identity) members.push_back(&member);
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string text = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ", ";
    text += '(';
    text += KELVO_TRY(python_str_repr(members[i]->first));
    text += ", ";
    text += KELVO_TRY(python_value_repr(members[i]->second));
    text += ')';
  }
  text += ']';
  return kelvo_base::hashing::sha256_hex(text);
}

// For "a/b" the loop appends "a", moves start to 2, then appends the rest, "b", and stops. A
// leading slash gives an empty first part, so it does not replace the base as appending an
// absolute path would.
fs::path join_slash(const fs::path& base, std::string_view relative) {
  fs::path out = base;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part = relative.substr(start, slash == std::string_view::npos ? relative.size() - start
                                                                                          : slash - start);
    out /= os::path_from_utf8(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Both exchanges are needed: a moved-from optional still counts as holding a value, and a source
// left with owned_ set would try to delete the folder from its destructor.
StagingDir::StagingDir(StagingDir&& other) noexcept
    : mark_(std::exchange(other.mark_, std::nullopt)),
      path_(std::move(other.path_)),
      owned_(std::exchange(other.owned_, false)) {}

StagingDir& StagingDir::operator=(StagingDir&& other) noexcept {
  // Without this test, moving a handle onto itself would delete its own folder.
  if (this != &other) {
    // The folder held so far is removed while its mark is still held, the same order the
    // destructor keeps.
    remove_now();
    mark_.reset();
    mark_ = std::exchange(other.mark_, std::nullopt);
    path_ = std::move(other.path_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

StagingDir::~StagingDir() { remove_now(); }

void StagingDir::remove_now() {
  if (!owned_) return;
  // Cleared before the removal, so the handle tries only once; a failed removal is ignored because
  // destructors have no way to report it.
  owned_ = false;
  (void)os::remove_tree(path_);
}

Result<StagingDir> staging_dir(const fs::path& parent, std::string_view prefix) {
  if (auto made = os::create_directories(parent); !made)
    return fail(KelvoError::io("Cannot create " + mods_path_text(parent), made.error()));
  // Sweeping comes before the new folder is made and matches on the prefix, so each kind of
  // staging needs its own prefix within a parent.
  kelvo_base::leftovers::remove_abandoned_named(parent, prefix, "");
  auto made = kelvo_base::leftovers::make_marked_folder(parent, prefix, "");
  if (!made) return fail(KelvoError::io("Cannot create a staging folder in " + mods_path_text(parent), made.error()));
  return StagingDir(std::move(made->path), std::move(made->mark));
}

void remove_stopped_work(const fs::path& data_root) {
  namespace leftovers = kelvo_base::leftovers;
  leftovers::remove_abandoned_named(data_root / "downloads", ".", ".part");
  // The same prefix that the texture import gives to staging_dir; changing one without the other
  // would leave its folders behind here.
  leftovers::remove_abandoned_named(data_root / "textures" / "load", ".import-", "");
  // Swaps keep the replaced pack under a ".previous-" name, which the sweep above does not match
  // and which may have to be moved back instead of deleted.
  user_textures::recover_stopped_swaps(data_root / "textures" / "load");
  leftovers::remove_abandoned_named(data_root / "mods" / "romfs-sources", ".extract-", "");
  leftovers::remove_abandoned_named(data_root / "mods" / "ui-textures", ".extract-", "");
  // The result is dropped, so an overlay that cannot be entered does not keep the later ones from
  // being handled.
  for (const fs::path& overlay : leftovers::subfolders(data_root / "mods" / "romfs"))
    (void)leftovers::enter_write_folder(overlay);
}

Result<bool> file_matches(const fs::path& path, std::uint64_t size, std::string_view sha256,
                          const kelvo_base::CancelToken& cancel) {
  // Looked up without following links first, because status_follow below would describe a link's
  // target and let the link pass as a regular file.
  auto attributes = os::attributes_nofollow(path);
  if (!attributes || attributes->is_link || attributes->is_directory) return false;
  auto status = os::status_follow(path);
  // A wrong size settles the answer without reading the file, so only a file of the right length
  // is hashed.
  if (!status || status->type != os::FileType::Regular || status->size != size) return false;
  const auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(path, cancel));
  return kelvo_base::hashing::hex(identity.digest) == sha256;
}

// The handle is taken by value, so each early return destroys it and with it the staged folder.
Status publish_directory(StagingDir staged, const fs::path& target) {
  // Whatever holds the name goes, a dangling link included: it would block the rename.
  if (os::attributes_nofollow(target)) {
    if (auto removed = os::remove_tree(target); !removed)
      return fail(KelvoError::io("Cannot replace " + mods_path_text(target), removed.error()));
  }
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = os::create_directories(parent); !made)
      return fail(KelvoError::io("Cannot create " + mods_path_text(parent), made.error()));
  }
  if (auto renamed = os::rename_noreplace(staged.path(), target); !renamed)
    return fail(KelvoError::io("Cannot store " + mods_path_text(target), renamed.error()));
  // Only after the rename has succeeded; set earlier, a failed rename would leave the staged
  // folder behind.
  staged.owned_ = false;
  return {};
}

}  // namespace kelvo_mods::util
