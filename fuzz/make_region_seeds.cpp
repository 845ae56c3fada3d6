// Writes seeds for region_assets_fuzz: small USA RomFS images (bare and IVFC, two packings) and
// message containers, each behind the byte that selects its reader.
// Usage: make_region_seeds FOLDER (creates FOLDER/region).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/romfs_level3.hpp"
#include "fixtures/second_region.hpp"

namespace {

void write_seed(const std::filesystem::path& path, std::uint8_t selector, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_region_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "region";
  std::filesystem::create_directories(folder);
  kelvo_fixtures::Level3Tree usa;
  usa.directories = {"misc/us/empty"};
  usa.files = {{"message/us/us.qm", kelvo_fixtures::qm_container(2, false)},
               {"misc/us/a.bin", kelvo_fixtures::seeded_bytes(12, 1)},
               {"misc/hint/movie/hint182.moflex", kelvo_fixtures::seeded_bytes(8, 2)},
               {"misc/hint/movie/hint186.moflex", kelvo_fixtures::seeded_bytes(8, 3)},
               {"misc/hint/movie/hint188.moflex", kelvo_fixtures::seeded_bytes(8, 4)},
               {"top.bin", kelvo_fixtures::seeded_bytes(5, 5)}};
  int n = 0;
  for (bool ivfc : {false, true})
    for (bool reverse : {false, true}) {
      const auto image = kelvo_fixtures::build_level3(usa, {.reverse_order = reverse, .ivfc = ivfc});
      write_seed(folder / ("romfs" + std::to_string(n++)), 1, image.bytes);
    }
  for (std::uint32_t records : {1u, 3u}) {
    const auto qm = kelvo_fixtures::qm_container(records, false, records);
    std::vector<std::uint8_t> table(qm.begin(), qm.begin() + 16 + 96 * records);
    // The container size is the table's plus the first byte: the payloads' room.
    table.insert(table.begin(), static_cast<std::uint8_t>(std::min<std::size_t>(qm.size() - table.size(), 255)));
    write_seed(folder / ("qm" + std::to_string(records)), 0, table);
  }
  return 0;
}
