// Writes backups for backup_zip_oracle.py: a small installation backed up as usual, and the same
// with ZIP64 records forced on every file. Prints one JSON line per archive: its path, the
// members that must carry ZIP64 records and the member count.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/backup_plan.hpp"
#include "kelvo_core/data/backup_writer.hpp"
#include "kelvo_core/installation/inventory.hpp"

namespace {

namespace fs = std::filesystem;
namespace inv = kelvo_core::inventory;
namespace backup = kelvo_core::backup;

// The stream is a temporary that closes at the end of its statement, so the file is complete on
// disk before the next call.
void driver_put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the same bytes for the same seed on every run. Blocks of 4096 bytes alternate between the
// generator's top byte, which hardly compresses, and the repeated text "save data ", which
// compresses well. 700000 bytes make 171 blocks, 86 of noise and 85 of text; 3000 bytes stay
// within the first block and are all noise.
std::string driver_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = (i / 4096) % 2 == 0 ? static_cast<char>(seed >> 24) : "save data "[i % 10];
  }
  return s;
}

inv::Entry driver_entry(std::string name, const fs::path& path, inv::EntryKind kind, inv::Category category) {
  inv::Entry e;
  e.logical_name = std::move(name);
  e.path = path;
  e.kind = kind;
  e.category = category;
  e.backup = inv::BackupRule::Include;
  e.present = true;
  e.managed = true;
  return e;
}

// The JSON is put together by hand and nothing is escaped, so names passed in must hold no quotes,
// backslashes or control characters. An empty list prints as [].
void driver_print(const fs::path& path, const std::vector<std::string>& zip64, std::size_t count) {
  std::string out = "{\"path\": \"" + kelvo_base::os::path_to_utf8(path.filename()) + "\", \"zip64\": [";
  for (std::size_t i = 0; i < zip64.size(); ++i) out += (i ? ", \"" : "\"") + zip64[i] + "\"";
  out += "], \"count\": " + std::to_string(count) + "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Returns 1 so that main can report and leave in one statement; 2 is kept for wrong usage.
int driver_fail(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: backup_zip_driver FOLDER\n");
    return 2;
  }
  const fs::path folder = kelvo_base::os::path_from_utf8(argv[1]);
  const fs::path tree = folder / "tree";
  driver_put(tree / "pkg" / "recipes" / "dir3o.json",
             R"({"format": "ostrelin_supported_revisions_v1", "recipes": [{"id": "demo-eur"}]})");
  const fs::path saves = tree / "data" / "savedata";
  driver_put(saves / "slot1" / "main.sav", driver_bytes(700000, 1));
  // The name is given as UTF-8 bytes and converted, so it does not depend on the system's narrow
  // encoding. The same bytes return in the member list at the end.
  driver_put(saves / kelvo_base::os::path_from_utf8("r\xC3\xA9sum\xC3\xA9.sav"), driver_bytes(3000, 2));
  // At zero bytes this file stays below the threshold of 1 used for the second archive, so it is
  // counted there but not listed as ZIP64.
  driver_put(saves / "empty.sav", "");
  driver_put(tree / "data" / "imgui.ini", "[Window][Debug]\nPos=60,60\n");

  inv::Inventory inventory;
  inventory.roots.package = tree / "pkg";
  inventory.roots.activation = tree / "pkg";
  inventory.roots.data = tree / "data";
  inventory.roots.state = tree / "data";
  inventory.roots.platform = inv::InventoryPlatform::WindowsPortable;
  // Files of a Directory entry are archived below its name with their relative path, as in
  // files/save_data/slot1/main.sav. A File entry becomes one member named after the entry,
  // files/imgui_layout, and its name on disk is dropped.
  inventory.entries.push_back(driver_entry("save_data", saves, inv::EntryKind::Directory, inv::Category::Saves));
  inventory.entries.push_back(
      driver_entry("imgui_layout", tree / "data" / "imgui.ini", inv::EntryKind::File, inv::Category::Settings));
  // No touch.json is written above, and the expected counts include no member for this entry.
  inventory.entries.push_back(
      driver_entry("touch_preferences", tree / "data" / "touch.json", inv::EntryKind::File, inv::Category::Settings));

  const kelvo_base::CancelToken cancel;
  const backup::BackupRequest plain{folder / "plain.zip", {}, kelvo_base::JsonObject{{"scale", 2}}};
  auto written = backup::create_backup(inventory, plain, {}, cancel);
  if (!written) return driver_fail("plain backup", written.error().message);
  // Six members: three save files, imgui.ini, the JSON unit and the manifest.
  driver_print(plain.destination, {}, 6);

  const backup::BackupRequest large{folder / "zip64.zip", {}, kelvo_base::JsonObject{}};
  written = backup::create_backup(inventory, large, {}, cancel, {.zip64_from = 1});
  if (!written) return driver_fail("ZIP64 backup", written.error().message);
  // Every file of a planned size of at least one byte; the JSON unit and the manifest never.
  driver_print(large.destination,
               {"files/save_data/r\xC3\xA9sum\xC3\xA9.sav", "files/save_data/slot1/main.sav", "files/imgui_layout"},
               6);

  return 0;
}
