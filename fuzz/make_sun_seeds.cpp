// Writes the seed corpus of interior_sun_fuzz into <folder>/interior-sun: manifests with
// shadow-shell files that pass the check, and near misses.
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/shadow_shell.hpp"

// Joins JSON fragments into four inputs and writes them as seed-0 to seed-3. Each is a manifest, a
// line "--" and, except in the last, the bytes of one shadow shell. Unless given exactly one
// argument, it exits with 2 before touching the disk.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "interior-sun";
  std::filesystem::create_directories(folder);
  // The entries array stays open here, so each seed has to close both it and the object; @CACHE@
  // is written out as it stands.
  const std::string head =
      R"({"format": "ostrelin_interior_sun_v1", "criterion_version": 3, "game_booted": false, )"
      R"("cache_directory": @CACHE@, "rooms": 2, "entries": [)";
  // The fingerprint is the hex spelling of the number passed to shadow_shell_bytes below, so entry
  // and shell agree.
  const std::string interior =
      R"({"status": "built", "fingerprint": "0123456789abcdef", "interior": true, "path": "shadow-shells/0123456789abcdef.bin"})";
  const std::string exterior =
      R"({"status": "hit", "fingerprint": "0123456789abcdef", "interior": false, "path": "shadow-shells/0123456789abcdef-exterior.bin"})";
  const std::string fallback = R"({"status": "fallback", "reason": "none"})";
  const std::string seeds[] = {
      head + interior + ", " + fallback + "], \"fallback\": 1}\n--\n" + kelvo_fixtures::shadow_shell_bytes(0x0123456789abcdef, true, 2, 1),
      head + interior + ", " + interior + "]}\n--\n" + kelvo_fixtures::shadow_shell_bytes(0x0123456789abcdef, true),
      head + exterior + "]}\n--\n" + kelvo_fixtures::shadow_shell_bytes(0x0123456789abcdef, false, 0, 4),
      head + fallback + "]}\n--\n",
  };
  int i = 0;
  for (const std::string& seed : seeds) {
    std::ofstream out(folder / ("seed-" + std::to_string(i++)), std::ios::binary);
    out << seed;
  }
  return 0;
}
