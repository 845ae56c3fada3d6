#include "kelvo_assets/mm3d_ui.hpp"

#include <array>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_assets::mm3d_ui {
namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

constexpr std::string_view kReceiptFormat = "ostrelin_mm3d_native_ui_v1";
constexpr std::array<std::string_view, 5> kLanguageCodes = {"eue", "eug", "euf", "eus", "eui"};

// The layer path without a trailing separator, so that its last component is the folder.
fs::path layer_folder(const fs::path& layer) {
  if (layer.has_filename() || !layer.has_parent_path()) return layer;
  return layer.parent_path();
}

// A "/"-separated member name below the layer, as a path.
fs::path member_path(const fs::path& layer, std::string_view name) {
  fs::path out = layer;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    out /= os::path_from_utf8(name.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<std::string> file_digest(const fs::path& path, const kelvo_base::CancelToken& cancel) {
  const auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(path, cancel));
  return kelvo_base::hashing::hex(identity.digest);
}

const std::string* text_member(const JsonObject* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const JsonValue* value = object->find(key);
  return value == nullptr ? nullptr : value->as_string();
}

Result<std::string> required_text(const JsonObject& entry, std::string_view key) {
  const std::string* text = text_member(&entry, key);
  if (text == nullptr) return fail(KelvoError::invalid("Missing MM preparation field " + std::string(key)));
  return *text;
}

// A failed listing as an OS error: the standard library gives the platform's own codes in the
// system category, and errno values in the generic one.
os::OsError layer_listing_error(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && os::host_family() == os::HostFamily::Windows)
    return os::OsError::windows(ec.value());
  return os::OsError::from_errno(ec.value());
}

bool is_layout_member(std::string_view output) {
  return output.starts_with("romfs/") && output.find(".mm3d-") == std::string_view::npos;
}

// Every file and folder below the layer, refusing links and anything not expected.
Result<std::set<std::string>> layer_inventory(const fs::path& layer, const std::set<std::string>& expected) {
  const auto folder_is_expected = [&](const std::string& rel) {
    const std::string prefix = rel + "/";
    for (const std::string& name : expected) {
      if (name.starts_with(prefix)) return true;
    }
    return false;
  };

  std::set<std::string> found;
  // Each folder with its name relative to the layer (empty for the layer itself).
  std::vector<std::pair<fs::path, std::string>> pending{{layer, std::string()}};
  while (!pending.empty()) {
    auto [folder, folder_rel] = std::move(pending.back());
    pending.pop_back();
    const auto own = os::attributes_nofollow(folder);
    if (!own) return fail(KelvoError::io("Cannot inspect MM layer", own.error()));
    if (!own->is_directory || own->is_link) return fail(KelvoError::invalid("Linked MM preparation directory"));

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(KelvoError::io("Cannot enumerate MM layer", layer_listing_error(ec)));
    for (const fs::directory_iterator end; it != end;) {
      const fs::path entry = it->path();
      const auto attributes = os::attributes_nofollow(entry);
      if (!attributes) return fail(KelvoError::io("Cannot inspect MM member", attributes.error()));
      if (attributes->is_link) return fail(KelvoError::invalid("Linked MM preparation member"));
      // The name exactly as stored. A backslash is a separator only where the host says so
      // (posix_spelling turns it into "/" on Windows); on POSIX it is part of a name, and
      // reading it as a separator would let a file at the top count as a member below.
      const auto name = kelvo_prepare::paths::posix_spelling(entry.filename());
      if (!name) return fail(KelvoError::invalid("Non-UTF8 MM member"));
      std::string rel = folder_rel.empty() ? *name : folder_rel + "/" + *name;
      if (attributes->is_directory) {
        if (!folder_is_expected(rel)) return fail(KelvoError::invalid("Unexpected MM preparation directory"));
        pending.emplace_back(entry, std::move(rel));
      } else {
        if (!expected.contains(rel)) return fail(KelvoError::invalid("Unexpected MM preparation member"));
        found.insert(std::move(rel));
      }
      it.increment(ec);
      if (ec) return fail(KelvoError::io("Cannot inspect MM member", layer_listing_error(ec)));
    }
  }
  return found;
}

}  // namespace

fs::path receipt_path(const fs::path& layer) {
  fs::path receipt = layer_folder(layer);
  receipt.replace_extension(".receipt.json");
  return receipt;
}

fs::path font_pack_path(const fs::path& layer) {
  return layer_folder(layer).parent_path() / "font_coverage.zip";
}

Status verify_layer(const fs::path& layer, const kelvo_base::CancelToken& cancel) {
  return verify_layer(layer, embedded_fingerprints(), cancel);
}

Status verify_layer(const fs::path& layer_in, std::string_view fingerprints, const kelvo_base::CancelToken& cancel) {
  const fs::path layer = layer_folder(layer_in);
  const JsonObject receipt = KELVO_TRY(kelvo_base::fsutil::load_json_object(receipt_path(layer)));
  const std::string* format = text_member(&receipt, "format");
  if (format == nullptr || *format != kReceiptFormat) return fail(KelvoError::invalid("Unknown MM UI receipt"));

  auto manifest = kelvo_base::legacy_json::load_object(fingerprints);
  if (!manifest) return fail(KelvoError::invalid(std::move(manifest.error())));
  const JsonValue* entries_value = manifest->find("files");
  const kelvo_base::JsonArray* entries = entries_value == nullptr ? nullptr : entries_value->as_array();
  if (entries == nullptr) return fail(KelvoError::invalid("Invalid embedded MM fingerprints"));

  const JsonValue* files_value = receipt.find("files");
  const JsonObject* recorded = files_value == nullptr ? nullptr : files_value->as_object();
  std::set<std::string> expected;

  for (const JsonValue& entry_value : *entries) {
    static const JsonObject kNoFields;
    const JsonObject* entry_object = entry_value.as_object();
    const JsonObject& entry = entry_object == nullptr ? kNoFields : *entry_object;
    const std::string output = KELVO_TRY(required_text(entry, "output"));
    if (!is_layout_member(output)) continue;
    std::string name = output.substr(6);
    const std::string want = KELVO_TRY(required_text(entry, "output_sha256"));
    // The file is hashed before the receipt is consulted, so a missing member reports its read
    // error whatever the receipt says.
    const std::string have = KELVO_TRY(file_digest(member_path(layer, name), cancel));
    const std::string* receipt_digest = text_member(recorded, name);
    if (have != want || receipt_digest == nullptr || *receipt_digest != want)
      return fail(KelvoError::invalid("MM UI asset changed: " + name + "; prepare again"));
    expected.insert(std::move(name));
  }

  // The archives' bytes come from the user's own game data, so only the receipt knows them.
  for (std::string_view code : kLanguageCodes) {
    std::string path = "message/eu/" + std::string(code) + ".gmsg";
    expected.insert(path);
    const std::string* receipt_digest = text_member(recorded, path);
    if (receipt_digest == nullptr) return fail(KelvoError::invalid("MM UI receipt lacks a prepared language archive"));
    const std::string have = KELVO_TRY(file_digest(member_path(layer, path), cancel));
    if (have != *receipt_digest) return fail(KelvoError::invalid("Prepared MM archive changed: " + path));
  }

  const std::set<std::string> found = KELVO_TRY(layer_inventory(layer, expected));
  if (found != expected) return fail(KelvoError::invalid("Incomplete MM preparation inventory"));

  const std::string font = KELVO_TRY(file_digest(font_pack_path(layer), cancel));
  const std::string* font_digest = text_member(&receipt, "font_sha256");
  if (font_digest == nullptr || *font_digest != font)
    return fail(KelvoError::invalid("Prepared MM HD font changed; prepare again"));
  return {};
}

}  // namespace kelvo_assets::mm3d_ui
