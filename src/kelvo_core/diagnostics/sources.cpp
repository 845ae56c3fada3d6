#include "kelvo_core/diagnostics/sources.hpp"

#include <string_view>

#include "kelvo_core/diagnostics/own_files.hpp"
#include "kelvo_core/installation/inventory.hpp"

namespace kelvo_core::diagnostics {

namespace {

// A place that is not the installation's (named by a damaged launch profile) counts as
// absent: diagnostics read and bundle nothing there. A file is taken at the name it is given
// by, so that a link there is seen as a link rather than followed.
std::optional<std::filesystem::path> first_entry_path(const inventory::Inventory& inventory, std::string_view name) {
  if (const inventory::Entry* entry = inventory.entry(name); entry && entry->owned)
    return entry->named.empty() ? entry->path : entry->named;
  return std::nullopt;
}

}  // namespace

Sources Sources::from_inventory(const inventory::Inventory& inventory) {
  Sources s;
  s.package_root = inventory.roots.package;
  s.activation_root = inventory.roots.activation;
  s.data_root = inventory.roots.data;
  s.platform = std::string(inventory::code(inventory.roots.platform));
  s.game_logs = first_entry_path(inventory, "game_logs").value_or(s.activation_root / "logs");
  s.kelvo_logs = first_entry_path(inventory, "kelvo_logs").value_or(s.data_root / "logs");
  s.crash_dumps = first_entry_path(inventory, "crash_dumps");
  s.crash_dumps_legacy = first_entry_path(inventory, "crash_dumps_legacy");
  s.runtime_state = first_entry_path(inventory, "runtime_state");
  s.runtime_config = first_entry_path(inventory, "runtime_config");
  s.launch_profile = first_entry_path(inventory, "launch_profile");
  s.android_diagnostics = first_entry_path(inventory, "android_diagnostics");
  return s;
}

std::vector<std::filesystem::path> Sources::error_outputs() const {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& candidate : {kelvo_logs / "game-stderr.log", game_logs / "native-stderr.log"}) {
    if (own_file(candidate).kind == OwnFileKind::Regular) out.push_back(candidate);
  }
  return out;
}

}  // namespace kelvo_core::diagnostics
