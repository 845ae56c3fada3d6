#include "kelvo_core/data/pending.hpp"

#include <system_error>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/installation/inventory.hpp"

namespace kelvo_core::restore {

namespace fs = std::filesystem;

namespace {

// A journal whose bytes were read and are no JSON object (cut, emptied, a byte changed out of
// its syntax), or a link at its name, which the restore never makes: nothing of it can be
// trusted, whether the restore ended or not. It is no pending restore: it blocks no command for
// ever and nothing is settled on its word, and its folder with the snapshot stays where it is,
// so nothing the user had is removed either. A journal that cannot be read at all (no rights to
// it) is not known to be damaged and stays pending, as does an object of another form, which
// the recovery refuses by name.
bool journal_damaged(const fs::path& journal) {
  auto own = kelvo_base::os::attributes_nofollow(journal);
  if (own && own->is_link) return true;
  auto bytes = kelvo_base::fsutil::read_file(journal, kelvo_base::fsutil::kDocumentLimit);
  if (!bytes) return kelvo_base::fsutil::is_over_limit(bytes.error());
  return !kelvo_base::legacy_json::load_object(*bytes).has_value();
}

}  // namespace

std::optional<fs::path> pending_restore(const fs::path& data_root) {
  std::optional<fs::path> newest;
  std::error_code ec;
  fs::directory_iterator it(data_root / "backups", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = kelvo_base::os::path_to_utf8(it->path().filename());
    if (!name.starts_with("restore-")) continue;
    // A folder whose journal was never written holds nothing to settle.
    const fs::path journal_path = it->path() / "journal.json";
    std::error_code file_ec;
    if (!fs::is_regular_file(journal_path, file_ec)) continue;
    if (journal_damaged(journal_path)) continue;
    auto journal = kelvo_base::fsutil::load_json_object(journal_path);
    if (journal) {
      const auto* state = journal->find("state");
      const std::string* s = state ? state->as_string() : nullptr;
      if (s && (*s == "complete" || *s == "rolled_back")) continue;
    }
    // Folder names carry the time stamp YYYYMMDD-HHMMSS, so the greatest path is the newest.
    if (!newest || journal_path > *newest) newest = journal_path;
  }
  return newest;
}

kelvo_base::KelvoError pending_restore_error(const fs::path& journal) {
  return kelvo_base::KelvoError::make(kelvo_base::ErrorKind::RecoveryRequired,
                                      "An interrupted restore must be recovered first (" +
                                          inventory::lossy_text(journal) + ")")
      .with_operation(kelvo_base::ErrorOperation::Restore)
      .with_reason(kelvo_base::ErrorReason::InterruptedRestore);
}

kelvo_base::Status refuse_while_restore_pending(const fs::path& data_root) {
  if (auto pending = pending_restore(data_root)) return kelvo_base::fail(pending_restore_error(*pending));
  return {};
}

void remove_stopped_restore_leftovers(const fs::path& data_root) {
  std::error_code ec;
  fs::directory_iterator it(data_root / "backups", ec);
  if (ec) return;
  std::vector<fs::path> abandoned;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    if (!kelvo_base::os::path_to_utf8(folder.filename()).starts_with("restore-")) continue;
    auto attributes = kelvo_base::os::attributes_nofollow(folder);
    if (!attributes || !attributes->is_directory || attributes->is_link) continue;
    bool only_temporaries = true;
    std::error_code inner_ec;
    fs::directory_iterator inner(folder, inner_ec);
    if (inner_ec) continue;
    for (; only_temporaries && inner != fs::directory_iterator(); inner.increment(inner_ec)) {
      if (inner_ec) {
        only_temporaries = false;
        break;
      }
      const fs::path entry = inner->path();
      auto own = kelvo_base::os::attributes_nofollow(entry);
      only_temporaries = own && !own->is_directory && !own->is_link &&
                         kelvo_base::leftovers::is_write_temporary(kelvo_base::os::path_to_utf8(entry.filename()));
    }
    if (only_temporaries) {
      abandoned.push_back(folder);
    } else {
      // The journal's later writes are atomic writes in the folder itself; a stopped one
      // leaves its temporary beside the journal.
      kelvo_base::leftovers::remove_write_temporaries(folder);
    }
  }
  for (const fs::path& folder : abandoned) (void)kelvo_base::os::remove_tree(folder);
}

}  // namespace kelvo_core::restore

namespace kelvo_core::data_actions {

std::optional<std::string> removed_recipe(const std::filesystem::path& data_root) {
  auto record = kelvo_base::fsutil::load_json_object(data_root / "prepared-game-removed.json");
  if (!record) return std::nullopt;
  const auto* format = record->find("format");
  if (!format || !format->as_string() || *format->as_string() != "ostrelin_prepared_game_removed_v1") return std::nullopt;
  const auto* recipe = record->find("recipe");
  if (!recipe || !recipe->as_string()) return std::nullopt;
  return *recipe->as_string();
}

}  // namespace kelvo_core::data_actions
