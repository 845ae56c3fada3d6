#include "kelvo_core/update/swap_steps.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_prepare/path_rules.hpp"

namespace kelvo_core::update_journal {

namespace fs = std::filesystem;
namespace fsutil = kelvo_base::fsutil;
namespace os = kelvo_base::os;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

// The release whose file names an update swaps: the Windows package.
constexpr std::string_view kSwapTarget = "x86_64-w64-windows-gnu";

Status swap_move(const fs::path& from, const fs::path& to) {
  if (auto moved = fsutil::replace_file(from, to); !moved) return fail(fsutil::file_error("Cannot replace", to, moved.error()));
  return {};
}

// The record text of a target: characters a path cannot give as UTF-8 become U+FFFD, as the
// JSON writer would write them.
std::string swap_target_text(const fs::path& p) {
  return kelvo_prepare::path_rules::lossy(kelvo_prepare::path_rules::host_style(), os::path_to_utf8(p));
}

}  // namespace

Status copy_synced(const fs::path& source, const fs::path& destination) {
  return transaction::copy_synced(source, destination, ".update-");
}

Status move_root_runtime_aside(const Journal& journal) {
  const auto record = KELVO_TRY(journal.root_runtime());
  if (!record || !record->sha256) return {};
  const fs::path root = os::path_from_utf8(journal.text("activation"));
  const fs::path live = KELVO_TRY(kelvo_catalog::paths::join_posix(root, record->path));
  if (!os::attributes_nofollow(live)) return {};
  const fs::path aside = KELVO_TRY(old_path(root, ".root/" + record->path));
  KELVO_TRY(create_parent(aside));
  KELVO_TRY(swap_move(live, aside));
  kelvo_base::kill_point::reach("update.root-aside");
  return {};
}

Status keep_root_runtime(const Journal& journal) {
  const auto record = KELVO_TRY(journal.root_runtime());
  if (!record || !record->sha256) return {};
  const fs::path root = os::path_from_utf8(journal.text("activation"));
  const fs::path live = KELVO_TRY(kelvo_catalog::paths::join_posix(root, record->path));
  if (os::attributes_nofollow(live)) return {};
  const fs::path aside = KELVO_TRY(old_path(root, ".root/" + record->path));
  if (!os::attributes_nofollow(aside)) return {};
  KELVO_TRY(copy_synced(aside, live));
  if (auto runnable = os::set_executable(live); !runnable)
    return fail(KelvoError::io("Cannot restore " + os::path_to_utf8(live), std::move(runnable).error()));
  kelvo_base::kill_point::reach("update.root-kept");
  return {};
}

Status replace_files(const Journal& journal) {
  const fs::path root = os::path_from_utf8(journal.text("activation"));
  const fs::path package = os::path_from_utf8(journal.text("staging")) / "package";
  const auto entries = KELVO_TRY(journal.entries());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // A planned removal whose file was already gone when the plan was made has neither side:
    // there is nothing to keep and nothing to place.
    if (!e.old_sha256 && !e.new_sha256) continue;
    const fs::path live = KELVO_TRY(kelvo_catalog::paths::join_posix(root, e.path));
    const fs::path old = KELVO_TRY(old_path(root, e.path));
    if (e.old_sha256 && !e.new_sha256) {
      KELVO_TRY(create_parent(old));
      KELVO_TRY(swap_move(live, old));
      prune_empty_parents(root, e.path);
      kelvo_base::kill_point::reach("update.replaced", i);
      continue;
    }
    if (e.old_sha256) {
      KELVO_TRY(create_parent(old));
      // A leftover of an interrupted attempt may stand in the slot; a link cannot be made over it.
      if (auto cleared = fsutil::remove(old, true); !cleared)
        return fail(fsutil::file_error("Cannot replace", old, cleared.error()));
      // The rename below replaces the live name only, so a hard link keeps the previous bytes
      // without copying them; where the file system has none, a copy does.
      if (!os::create_hard_link(live, old)) KELVO_TRY(copy_synced(live, old));
      kelvo_base::kill_point::reach("update.old-kept", i);
    }
    const fs::path staged = KELVO_TRY(kelvo_catalog::paths::join_posix(package, e.path));
    KELVO_TRY(create_parent(live));
    KELVO_TRY(swap_move(staged, live));
    kelvo_base::kill_point::reach("update.replaced", i);
  }
  return {};
}

Result<std::vector<fs::path>> activation_targets(const fs::path& root, const fs::path& data_root) {
  const layout::ReleasePlatform row = KELVO_TRY(layout::for_target(kSwapTarget));
  std::string name(row.runtime.substr(row.runtime.rfind('/') + 1));
  if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
  const fs::path profile = os::path_from_utf8(name + ".launch.json");

  // The install names its launch profile after the playable title, which is not the runtime's
  // name: the rebind may rewrite that profile too, so a rollback must be able to put it back.
  std::string playable(row.playable_title.substr(row.playable_title.rfind('/') + 1));
  if (playable.ends_with(".exe")) playable.resize(playable.size() - 4);
  const fs::path install_profile = os::path_from_utf8(playable + ".launch.json");

  std::vector<fs::path> listed;
  listed.push_back(KELVO_TRY(kelvo_catalog::paths::join_posix(root, row.runtime)));
  listed.push_back(root / profile);
  listed.push_back(layout::state_folder(root) / profile);
  if (install_profile != profile) {
    listed.push_back(root / install_profile);
    listed.push_back(layout::state_folder(root) / install_profile);
  }
  const fs::path active_title = data_root / "active-title.json";
  listed.push_back(active_title);
  listed.push_back(data_root / "config" / "Ostrelin.json");
  listed.push_back(data_root / "config" / "topscreen_ui.json");
  if (auto title = active_title::named_directory(active_title)) {
    listed.push_back(*title / "kelvo-state.json");
    listed.push_back(*title / "installed-package.json");
  }
  std::vector<fs::path> out;
  for (fs::path& p : listed)
    if (out.empty() || out.back() != p) out.push_back(std::move(p));
  return out;
}

Status back_up_activation(Journal& journal, std::span<const fs::path> targets) {
  const fs::path root = os::path_from_utf8(journal.text("activation"));
  const fs::path folder = update_gate::update_directory(root) / "activation";
  if (auto made = os::create_directories(folder); !made)
    return fail(KelvoError::io("Cannot create " + os::path_to_utf8(folder), std::move(made).error()));
  JsonArray records;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    JsonValue sha256;
    auto status = os::status_follow(targets[i]);
    if (status && status->type == os::FileType::Regular) {
      const fs::path backup = folder / os::path_from_utf8(std::to_string(i) + ".bak");
      KELVO_TRY(copy_synced(targets[i], backup));
      sha256 = JsonValue(KELVO_TRY(digest(backup)));
      kelvo_base::kill_point::reach("update.backup", i);
    }
    JsonObject record;
    record.append_new("target", JsonValue(swap_target_text(targets[i])));
    record.append_new("sha256", std::move(sha256));
    records.emplace_back(std::move(record));
  }
  journal.set("activation_targets", JsonValue(std::move(records)));
  return journal.advance(kStateRebinding);
}

void prune_empty_parents(const fs::path& root, std::string_view member) {
  auto start = kelvo_catalog::paths::join_posix(root, member);
  if (!start) return;
  fs::path current = std::move(*start);
  while (current.has_relative_path()) {
    fs::path parent = current.parent_path();
    if (parent == current) return;
    const auto below = kelvo_catalog::paths::relative_within(parent, root);
    if (!below || below->empty()) return;
    // A link is not a folder of the installation: it is never removed, nor anything above it.
    auto attributes = os::attributes_nofollow(parent);
    if (!attributes || !attributes->is_directory || attributes->is_link) return;
    std::error_code ec;
    if (!fs::remove(parent, ec) || ec) return;
    current = std::move(parent);
  }
}

}  // namespace kelvo_core::update_journal
