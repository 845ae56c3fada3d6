// Writes seeds for gmsg_fuzz: single messages of every control kind, and small archives with
// gaps, padding, prices and several languages. Usage: make_gmsg_seeds FOLDER (creates
// FOLDER/gmsg).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/gmsg.hpp"

// Collects all seeds in one list and then writes them as seed0 to seed10: six random messages, one
// text message and four archives. The first byte of each tells the kinds apart, 1 for a single
// message and 0 for an archive.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_gmsg_seeds FOLDER\n");
    return 2;
  }
  namespace gx = kelvo_fixtures::gmsg;
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "gmsg";
  std::filesystem::create_directories(folder);
  std::vector<gx::Bytes> seeds;
  auto with_mode = [](std::uint8_t mode, gx::Bytes bytes) {
    bytes.insert(bytes.begin(), mode);
    return bytes;
  };
  for (std::uint64_t seed = 1; seed <= 6; ++seed)
    seeds.push_back(with_mode(1, gx::random_message(seed, 24 * seed, seed % 3).bytes));
  seeds.push_back(with_mode(1, gx::text_message("It costs 1.500 rupees")));
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    gx::Archive archive;
    // One bit per archive: 16, 32, 64 and 128 for seeds 1 to 4.
    archive.mask = 16u << (seed - 1);
    // Evaluates left to right as (seed % 2) * 3, so odd seeds get a gap of 3 and even seeds none.
    archive.gap = seed % 2 * 3;
    archive.trailing = seed;
    for (std::uint16_t i = 0; i < 2 + seed; ++i) {
      gx::Entry e;
      // Ids run 1, 8, 15 and so on: ascending, unique and with holes.
      e.id = static_cast<std::uint16_t>(i * 7 + 1);
      // Three packed fields: 90 in bits 0 to 9, 1023 filling bits 10 to 19, and 100 to 400 from
      // bit 20 up.
      e.metadata = 90u | 1023u << 10 | (seed * 100) << 20;
      e.allocation = i % 2 == 0 ? gx::random_message(seed * 10 + i, 16, i % 3).bytes
                                : gx::text_message("Only " + std::to_string(i * 45) + " Rupees");
      archive.entries.push_back(std::move(e));
    }
    seeds.push_back(with_mode(0, gx::build(archive)));
  }
  int n = 0;
  for (const auto& s : seeds) {
    std::ofstream out(folder / ("seed" + std::to_string(n++)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  }
  return 0;
}
