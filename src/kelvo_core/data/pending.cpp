#include "kelvo_core/data/pending.hpp"

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_core::restore {

namespace fs = std::filesystem;

std::optional<fs::path> pending_restore(const fs::path& data_root) {
  std::optional<fs::path> newest;
  std::string newest_name;
  std::error_code ec;
  fs::directory_iterator it(data_root / "backups", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = kelvo_base::os::path_to_utf8(it->path().filename());
    std::error_code dir_ec;
    if (!name.starts_with("restore-") || !it->is_directory(dir_ec)) continue;
    auto journal = kelvo_base::fsutil::load_json_object(it->path() / "journal.json");
    if (journal) {
      const auto* state = journal->find("state");
      const std::string* s = state ? state->as_string() : nullptr;
      if (s && (*s == "complete" || *s == "rolled_back")) continue;
    }
    // Folder names carry the time stamp YYYYMMDD-HHMMSS, so the greatest name is the newest.
    if (!newest || name > newest_name) {
      newest = it->path();
      newest_name = name;
    }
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
