#include "kelvo_core/install/own_folders.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/kill_point.hpp"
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
  OwnFolderFinding finding{folder, OwnFolderState::Absent, std::nullopt, std::nullopt, false};
  // The identity first: should another object take the name between the two looks, the kind
  // told below is the newcomer's, and a clearing that removes only an object of the kind seen
  // and of the identity seen removes neither.
  if (auto identity = os::identity_nofollow(folder)) finding.identity = *identity;
  auto own = os::attributes_nofollow(folder);
  if (!own) {
    if (own.error().klass != os::IoClass::NotFound) {
      finding.state = OwnFolderState::Unreadable;
      finding.error = own.error();
    }
    return finding;
  }
  finding.link = own->is_link;
  if (own->is_link) {
    // Only what the link leads to tells a folder handed over from a link to nothing, a file
    // or a device; a target that cannot be looked at is left as it is.
    auto led_to = os::status_follow(folder);
    if (!led_to && led_to.error().klass == os::IoClass::PermissionDenied) {
      finding.state = OwnFolderState::Unreadable;
      finding.error = led_to.error();
      return finding;
    }
    if (!led_to && led_to.error().klass == os::IoClass::NotFound && os::link_target(folder)) {
      finding.state = OwnFolderState::Away;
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
    if (finding.state != OwnFolderState::Absent && finding.state != OwnFolderState::Folder)
      out.push_back(std::move(finding));
  }
  return out;
}

namespace {

// The prepared games' and the kept game data's folders: a link there, even one leading to a
// folder, would have the sweep and the publishing work elsewhere, so it is never taken as
// handed over.
bool game_data_folder(const fs::path& data_root, const fs::path& name) {
  return name == data_root / "titles" || name == data_root / "sources";
}

// Removes what stands at a game data folder's name and is no folder of the installation's own
// and makes the folder there; a missing one is left to the step that first writes there.
kelvo_base::Status make_game_data_folder(const fs::path& folder) {
  if (!os::attributes_nofollow(folder)) return {};
  if (auto made = kelvo_base::fsutil::make_own_folder(folder); !made)
    return fail(KelvoError::io("Cannot create " + os::path_to_utf8(folder), std::move(made).error()));
  return {};
}

// Removes the object `finding` saw at its name, as itself: a file, FIFO or device is unlinked,
// never opened, and a link goes as a link. It is moved aside first and removed only when it is
// that very object and of the kind seen (a link, or a node that is neither a link nor a
// folder): a folder another run made at the name since the look is put back, whatever number
// it was given.
kelvo_base::Status remove_as_seen(const OwnFolderFinding& finding) {
  if (!finding.identity) return {};  // gone before it could be told from a newcomer
  const bool link = finding.link;
  const kelvo_base::fsutil::RemovableKind of_the_kind_seen = [link](const fs::path& aside) {
    const auto attributes = os::attributes_nofollow(aside);
    if (!attributes) return false;
    return link ? attributes->is_link : !attributes->is_link && !attributes->is_directory;
  };
  kelvo_base::kill_point::reach("own-name.seen");
  auto cleared = kelvo_base::fsutil::remove_seen(finding.path, *finding.identity, of_the_kind_seen);
  if (!cleared)
    return fail(KelvoError::io("Cannot remove " + os::path_to_utf8(finding.path), std::move(cleared).error()));
  if (cleared->outcome == kelvo_base::fsutil::SeenAtName::Displaced)
    return fail(KelvoError::io("Cannot remove " + os::path_to_utf8(finding.path),
                               kelvo_base::fsutil::taken_while_cleared(cleared->aside)));
  return {};
}

}  // namespace

namespace {

// A link at `name` with nothing at its end, and the path it names.
std::optional<fs::path> away_target(const fs::path& name) {
  const auto own = os::attributes_nofollow(name);
  if (!own || !own->is_link) return std::nullopt;
  auto led_to = os::status_follow(name);
  if (led_to || led_to.error().klass != os::IoClass::NotFound) return std::nullopt;
  auto target = os::link_target(name);
  if (!target) return std::nullopt;
  return target->is_absolute() ? *target : name.parent_path() / *target;
}

KelvoError away_error(const fs::path& link, const fs::path& target) {
  return KelvoError::make(kelvo_base::ErrorKind::InvalidSettings,
                          os::path_to_utf8(link) + " is a link to " + os::path_to_utf8(target) +
                              ", which is missing: the drive or network share that holds it is not connected. "
                              "Connect it and try again; nothing was changed, and the link is kept")
      .with_subject(kelvo_base::Subject::Destination)
      .with_reason(kelvo_base::ErrorReason::NotFound)
      .with_path(link);
}

}  // namespace

std::optional<KelvoError> drive_away(const OwnFolderRoots& roots, const fs::path& data_root_name) {
  std::vector<fs::path> names = {data_root_name};
  for (const fs::path& name : own_folder_names(roots))
    if (!game_data_folder(roots.data_root, name)) names.push_back(name);
  names.push_back(roots.data_root / "savedata");
  for (const fs::path& name : names)
    if (auto target = away_target(name)) return away_error(name, *target);
  return std::nullopt;
}

kelvo_base::Status refuse_while_drive_away(const OwnFolderRoots& roots, const fs::path& data_root_name) {
  if (auto away = drive_away(roots, data_root_name)) return fail(std::move(*away));
  return {};
}

bool data_root_name_taken(const fs::path& data_root_name) {
  const auto own = os::attributes_nofollow(data_root_name);
  if (!own || (own->is_directory && !own->is_link)) return false;
  if (!own->is_link) return true;
  auto led_to = os::status_follow(data_root_name);
  // A folder handed over stays; so does a link whose end is missing (a drive away) or cannot
  // be looked at.
  if (led_to) return led_to->type != os::FileType::Directory;
  return led_to.error().klass != os::IoClass::NotFound && led_to.error().klass != os::IoClass::PermissionDenied;
}

KelvoError data_root_taken_error(const fs::path& data_root_name) {
  return KelvoError::make(kelvo_base::ErrorKind::InvalidInput,
                          "The data folder " + os::path_to_utf8(data_root_name) +
                              " is not a folder and holds no game data. Install the game again with your ROM: the "
                              "install removes what stands there and makes the data folder anew")
      .with_reason(kelvo_base::ErrorReason::MissingRetainedSource)
      .with_operation(kelvo_base::ErrorOperation::Inspect)
      .with_path(data_root_name);
}

kelvo_base::Status clear_data_root_name(const fs::path& data_root_name) {
  if (!data_root_name_taken(data_root_name)) return {};
  if (auto cleared = kelvo_base::fsutil::remove_unless_own_folder(data_root_name); !cleared)
    return fail(KelvoError::io("Cannot remove " + os::path_to_utf8(data_root_name), std::move(cleared).error()));
  return {};
}

kelvo_base::Status clear_own_folder_names(const OwnFolderRoots& roots) {
  KELVO_TRY(refuse_while_drive_away(roots, roots.data_root));
  std::vector<fs::path> unreadable_folders;
  for (const fs::path& name : own_folder_names(roots)) {
    // Nothing inside a folder that cannot be read is looked at.
    bool below_unreadable = false;
    for (const fs::path& folder : unreadable_folders) below_unreadable = below_unreadable || inside(name, folder);
    if (below_unreadable) continue;
    if (game_data_folder(roots.data_root, name)) KELVO_TRY(make_game_data_folder(name));
    const OwnFolderFinding finding = own_folder_state(name);
    if (finding.state == OwnFolderState::Unreadable) unreadable_folders.push_back(name);
    if (finding.state == OwnFolderState::Misplaced) KELVO_TRY(remove_as_seen(finding));
  }
  return {};
}

kelvo_base::Status clear_game_data_folder_names(const fs::path& data_root) {
  for (const char* name : {"titles", "sources"}) KELVO_TRY(make_game_data_folder(data_root / name));
  return {};
}

}  // namespace kelvo_core::install
