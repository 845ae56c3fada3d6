// libFuzzer target: any bytes as one of the files an inventory reads for content (the launch
// profile, the runtime's settings, the save-state index, the migrations record) in a scratch
// portable installation, or as an inventory request document. The first byte chooses the file
// and the host. Content never fails an inventory; what it gives must keep the catalogue's
// promises: unique logical names, every parent a directory entry of another name that strictly
// contains the entry, and nothing measured that is not present.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/installation/inventory.hpp"

namespace fs = std::filesystem;
namespace inv = kelvo_core::inventory;

namespace {

const fs::path& inventory_fuzz_package() {
  static const fs::path root = [] {
    const fs::path p =
        fs::temp_directory_path() / ("kelvo-inventory-fuzz-" + std::to_string(kelvo_base::os::current_pid())) / "pkg";
    fs::create_directories(p / "data" / "config");
    fs::create_directories(p / "savestates");
    std::ofstream(p / "savestates" / "slot1.state") << "state";
    return p;
  }();
  return root;
}

void inventory_fuzz_check(const inv::Inventory& inventory) {
  for (const inv::Entry& e : inventory.entries) {
    if (!e.present && (e.size != 0 || e.files != 0)) std::abort();
    int same_name = 0;
    for (const inv::Entry& other : inventory.entries) same_name += other.logical_name == e.logical_name ? 1 : 0;
    if (same_name != 1) std::abort();
    if (!e.parent) continue;
    const inv::Entry* parent = inventory.entry(*e.parent);
    if (parent == nullptr || parent == &e || parent->kind != inv::EntryKind::Directory) std::abort();
    if (!inv::is_within(e.path, parent->path) || inv::same_path(e.path, parent->path)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned choice = data[0] % 5;
  if (choice == 4) {
    auto object = kelvo_base::legacy_json::load_object(bytes);
    if (!object) return 0;
    auto request = inv::InventoryRequest::parse(*object);
    if (!request && request.error().message.empty()) std::abort();
    return 0;
  }
  const fs::path& package = inventory_fuzz_package();
  const fs::path config = package / "data" / "config";
  const fs::path targets[] = {package / "data" / "Ostrelin.launch.json", config / "Ostrelin.json",
                              config / "savestates.json", config / "migrations.json"};
  const fs::path& target = targets[choice];
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  inv::Installation installation;
  installation.layout = kelvo_core::layout::HostLayout{package, package, false};
  installation.runtime_root = package;
  installation.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "APPDATA" || name == "HOME") return kelvo_base::os::path_to_utf8(inventory_fuzz_package() / "user");
    return std::nullopt;
  };
  installation.host = (data[0] & 0x80) != 0 ? kelvo_core::layout::HostPlatform::Linux
                                            : kelvo_core::layout::HostPlatform::Windows;
  auto inventory = inv::resolve_inventory(installation);
  std::error_code ec;
  fs::remove(target, ec);
  // Only resolving a path fails an inventory, and every path here is absolute.
  if (!inventory) std::abort();
  inventory_fuzz_check(*inventory);
  (void)inventory->to_value();
  return 0;
}
