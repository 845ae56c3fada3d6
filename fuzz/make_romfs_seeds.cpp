// Writes small RomFS seeds for romfs_fuzz: IVFC and bare Level-3 images of a few trees, in
// several packings. Usage: make_romfs_seeds FOLDER (creates FOLDER/romfs).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/romfs_level3.hpp"

// Builds every combination of two trees, bare or IVFC wrapping, and normal or reversed order,
// eight images in all. The trees stay the same across the variants, so images of one tree differ
// only in how they are packed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_romfs_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "romfs";
  std::filesystem::create_directories(folder);
  kelvo_fixtures::Level3Tree small;
  // The last file is empty, and "scene" holds a file as well as a folder, so the tree has a file
  // without data and nested directories.
  small.files = {{"a/one.bin", kelvo_fixtures::seeded_bytes(40, 1)},
                 {"a/two.bin", kelvo_fixtures::seeded_bytes(7, 2)},
                 {"b/three.bin", kelvo_fixtures::seeded_bytes(100, 3)},
                 {"top.bin", kelvo_fixtures::seeded_bytes(20, 4)},
                 {"scene/a.zsi", kelvo_fixtures::seeded_bytes(12, 5)},
                 {"scene/sub/b.zsi", {}}};
  const kelvo_fixtures::Level3Tree trees[] = {small, kelvo_fixtures::sample_level3_tree(1)};
  // Counts across all three loops: seed0 to seed3 are the small tree, seed4 to seed7 the sample
  // tree, with the reversed order on odd numbers.
  int n = 0;
  for (const auto& tree : trees) {
    for (bool ivfc : {false, true}) {
      for (bool reverse : {false, true}) {
        const auto image = kelvo_fixtures::build_level3(tree, {.reverse_order = reverse, .ivfc = ivfc});
        std::ofstream out(folder / ("seed" + std::to_string(n++)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
      }
    }
  }
  return 0;
}
