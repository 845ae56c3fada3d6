#include "kelvo_core/installation/own_rights.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/own_folders.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/session.hpp"

namespace kelvo_core::own_rights {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::KelvoError;

namespace {

// Visits one entry; true ends the walk.
using Visit = std::function<kelvo_base::Result<bool>(const fs::path& entry, bool program)>;

bool plain_folder(const fs::path& p) {
  auto own = os::attributes_nofollow(p);
  return own && own->is_directory && !own->is_link;
}

class Walk {
 public:
  explicit Walk(Visit visit) : visit_(std::move(visit)) {}

  // The entry itself; with `into`, then everything below it that is reached through folders
  // alone (a link inside is visited as itself and never entered).
  kelvo_base::Result<bool> entry(const fs::path& p, bool into, bool program = false) {
    if (!seen_.insert(p).second || !os::attributes_nofollow(p)) return false;
    if (KELVO_TRY(visit_(p, program))) return true;
    if (!into || !plain_folder(p)) return false;
    auto listed = os::list_folder(p);
    if (!listed) return false;
    for (const auto& name : *listed)
      if (KELVO_TRY(entry(p / name.name, true))) return true;
    return false;
  }

 private:
  Visit visit_;
  std::set<fs::path> seen_;
};

kelvo_base::Result<bool> walk(const Roots& roots, Visit visit) {
  Walk w(std::move(visit));
  const fs::path& data = roots.data_root;
  const install::OwnFolderRoots own{roots.data_root, roots.activation_root, roots.package_root, roots.desktop};
  // The settings folder and the mods folder hold the user's own files too: only the folder
  // itself and the documents the tool writes there.
  for (const fs::path& folder : install::own_folder_names(own)) {
    const bool shared = folder == data / "config" || folder == data / "mods";
    if (KELVO_TRY(w.entry(folder, !shared))) return true;
  }
  for (const char* name : {"Ostrelin.json", "Ostrelin.android.json", "topscreen_ui.json", "game_language.json",
                           "romfs_mods.json"})
    if (KELVO_TRY(w.entry(data / "config" / name, false))) return true;
  if (KELVO_TRY(w.entry(data / "active-title.json", false))) return true;
  // A restore's folder and its journal; the snapshot inside holds the user's files.
  if (auto listed = os::list_folder(data / "backups")) {
    for (const auto& listed_entry : *listed) {
      if (!os::path_to_utf8(listed_entry.name).starts_with("restore-")) continue;
      const fs::path folder = data / "backups" / listed_entry.name;
      if (KELVO_TRY(w.entry(folder, false))) return true;
      if (plain_folder(folder) && KELVO_TRY(w.entry(folder / "journal.json", false))) return true;
    }
  }
  // The state folder's lock files and the activation folder with the locks and journal inside.
  const fs::path state = layout::state_folder(roots.activation_root);
  if (KELVO_TRY(w.entry(state, false))) return true;
  if (KELVO_TRY(w.entry(session::installation_lock_path(roots.activation_root), false))) return true;
  if (KELVO_TRY(w.entry(session::runtime_query_lock_path(roots.activation_root), false))) return true;
  if (KELVO_TRY(w.entry(session::session_lock_path(roots.activation_root).parent_path(), true))) return true;
  if (roots.desktop) {
    if (auto profile = install::default_runtime_launch_profile_path(roots.package_root))
      if (KELVO_TRY(w.entry(*profile, false))) return true;
    if (KELVO_TRY(w.entry(layout::installed_runtime_path(roots.package_root, layout::host_release()), false, true)))
      return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> first_without_rights(const Roots& roots) {
  std::optional<fs::path> found;
  (void)walk(roots, [&](const fs::path& entry, bool program) -> kelvo_base::Result<bool> {
    if (!os::owner_rights_missing(entry, program)) return false;
    found = entry;
    return true;
  });
  return found;
}

kelvo_base::Status give_back(const Roots& roots) {
  KELVO_TRY(walk(roots, [](const fs::path& entry, bool program) -> kelvo_base::Result<bool> {
    if (!os::owner_rights_missing(entry, program)) return false;
    if (auto given = os::give_owner_rights(entry, program); !given)
      return kelvo_base::fail(KelvoError::io("Cannot give back your rights to " + os::path_to_utf8(entry),
                                             std::move(given).error())
                                  .with_path(entry));
    return false;
  }));
  return {};
}

}  // namespace kelvo_core::own_rights
