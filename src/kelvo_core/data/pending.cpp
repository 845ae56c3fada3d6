#include "kelvo_core/data/pending.hpp"

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_core::restore {

namespace fs = std::filesystem;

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
