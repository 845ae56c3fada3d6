#include "kelvo_core/install/own_folders.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/precompiled.hpp"

namespace kelvo_core::install {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::KelvoError;
using kelvo_base::fail;

// A catalogue text usable as one folder name: no separator, no "." or "..", no drive.
bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string text_member(const kelvo_base::JsonObject& o, std::string_view key) {
  const kelvo_base::JsonValue* v = o.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

// A folder that lists, and whose first entry can be looked at (a folder without the right to
// pass through lists its names but nothing inside it can be reached).
std::optional<os::OsError> unreadable(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return os::OsError::from_error_code(ec);
  if (it == fs::directory_iterator()) return std::nullopt;
  if (auto inside = os::attributes_nofollow(it->path()); !inside && inside.error().klass != os::IoClass::NotFound)
    return inside.error();
  return std::nullopt;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return p != path.end();
}

}  // namespace

std::vector<fs::path> own_folder_names(const OwnFolderRoots& roots) {
  const fs::path& data = roots.data_root;
  std::vector<fs::path> names = {data / "config", data / "cache", data / "cache" / "water",
                                 data / "cache" / "scene-lights", data / "titles"};
  auto catalog = kelvo_catalog::precompiled::load_catalog(roots.package_root);
  const kelvo_base::JsonValue* titles = catalog ? catalog->find("titles") : nullptr;
  const kelvo_base::JsonArray* list = titles ? titles->as_array() : nullptr;
  std::vector<std::string> digests;
  if (list) {
    for (const kelvo_base::JsonValue& entry : *list) {
      const kelvo_base::JsonObject* title = entry.as_object();
      if (!title) continue;
      if (const std::string recipe = text_member(*title, "recipe"); plain_name(recipe))
        names.push_back(data / "titles" / os::path_from_utf8(recipe));
      const kelvo_base::JsonValue* plugin = title->find("plugin");
      if (plugin && plugin->as_object())
        if (const std::string digest = text_member(*plugin->as_object(), "sha256"); hex_digest(digest))
          digests.push_back(digest);
    }
  }
  for (const char* name : {"mods", "mods/topscreen", "sources", "interior-sun"})
    names.push_back(data / os::path_from_utf8(name));
  if (roots.desktop) {
    const fs::path plugins = roots.activation_root / "private-plugins";
    names.push_back(plugins);
    for (const std::string& digest : digests) names.push_back(plugins / os::path_from_utf8(digest));
  }
  return names;
}

OwnFolderFinding own_folder_state(const fs::path& folder) {
  OwnFolderFinding finding{folder, OwnFolderState::Absent, std::nullopt};
  auto own = os::attributes_nofollow(folder);
  if (!own) {
    if (own.error().klass != os::IoClass::NotFound) {
      finding.state = OwnFolderState::Unreadable;
      finding.error = own.error();
    }
    return finding;
  }
  if (own->is_link) {
    // Only what the link leads to tells a folder handed over from a link to nothing, a file
    // or a device; a target that cannot be looked at is left as it is.
    auto led_to = os::status_follow(folder);
    if (!led_to && led_to.error().klass == os::IoClass::PermissionDenied) {
      finding.state = OwnFolderState::Unreadable;
      finding.error = led_to.error();
      return finding;
    }
    if (!led_to || led_to->type != os::FileType::Directory) {
      finding.state = OwnFolderState::Misplaced;
      return finding;
    }
  } else if (!own->is_directory) {
    finding.state = OwnFolderState::Misplaced;
    return finding;
  }
  finding.error = unreadable(folder);
  finding.state = finding.error ? OwnFolderState::Unreadable : OwnFolderState::Folder;
  return finding;
}

std::vector<OwnFolderFinding> own_folder_findings(const OwnFolderRoots& roots) {
  std::vector<OwnFolderFinding> out;
  for (const fs::path& name : own_folder_names(roots)) {
    OwnFolderFinding finding = own_folder_state(name);
    if (finding.state == OwnFolderState::Misplaced || finding.state == OwnFolderState::Unreadable)
      out.push_back(std::move(finding));
  }
  return out;
}

kelvo_base::Status clear_own_folder_names(const OwnFolderRoots& roots) {
  std::vector<fs::path> unreadable_folders;
  for (const fs::path& name : own_folder_names(roots)) {
    // Nothing inside a folder that cannot be read is looked at.
    bool below_unreadable = false;
    for (const fs::path& folder : unreadable_folders) below_unreadable = below_unreadable || inside(name, folder);
    if (below_unreadable) continue;
    const OwnFolderFinding finding = own_folder_state(name);
    if (finding.state == OwnFolderState::Unreadable) unreadable_folders.push_back(name);
    if (finding.state != OwnFolderState::Misplaced) continue;
    // Removed as itself: a file, FIFO or device is unlinked, never opened, and a link goes as
    // a link. The name alone is removed, so a folder another run made there meanwhile stays.
    auto removed = os::remove_file(name);
    if (!removed && removed.error().klass != os::IoClass::NotFound) {
      // A link to a folder is no file to Windows.
      auto own = os::attributes_nofollow(name);
      if (own && own->is_link) removed = os::remove_tree(name);
    }
    if (!removed && removed.error().klass != os::IoClass::NotFound)
      return fail(KelvoError::io("Cannot remove " + os::path_to_utf8(name), std::move(removed).error()));
  }
  return {};
}

}  // namespace kelvo_core::install
