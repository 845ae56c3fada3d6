#pragma once
// The folders and files of one installation that diagnostics read, taken once from its
// inventory so that the report, the notices, the bundle plan and the redactor all look at the
// same places.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_core::inventory {
struct Inventory;
}

namespace kelvo_core::diagnostics {

struct Sources {
  std::filesystem::path package_root;
  std::filesystem::path activation_root;
  std::filesystem::path data_root;
  std::filesystem::path game_logs;   // the game's own logs
  std::filesystem::path kelvo_logs;  // the tool's logs
  std::optional<std::filesystem::path> crash_dumps;
  std::optional<std::filesystem::path> crash_dumps_legacy;
  std::optional<std::filesystem::path> runtime_state;
  std::optional<std::filesystem::path> runtime_config;
  std::optional<std::filesystem::path> launch_profile;
  std::optional<std::filesystem::path> android_diagnostics;
  std::string platform;  // the inventory's platform code

  // The first entry of each logical name, unless that place is not the installation's (see
  // inventory::Entry::owned); without "game_logs" the activation root's "logs",
  // without "kelvo_logs" the data root's "logs". Whether the paths exist is not tested.
  static Sources from_inventory(const inventory::Inventory& inventory);

  // The logs that catch the game's error output, those that are regular files at their names
  // themselves (a link there is not followed): "game-stderr.log" in kelvo_logs, then
  // "native-stderr.log" in game_logs.
  std::vector<std::filesystem::path> error_outputs() const;
};

}  // namespace kelvo_core::diagnostics
