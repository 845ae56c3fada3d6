// Writes small synthetic seeds for the fuzz targets: game images of each container kind and
// compressed code sections. Usage: make_seeds FOLDER (creates FOLDER/image and FOLDER/blz).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/blz_encoder.hpp"
#include "fixtures/procedural.hpp"
#include "fixtures/rom_image.hpp"

namespace {

void save(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::filesystem::create_directories(root / "image");
  std::filesystem::create_directories(root / "blz");
  using kelvo_fixtures::PartitionKind;
  kelvo_fixtures::TitleParams title;
  title.code = kelvo_fixtures::code_like_bytes(0x600, 1);
  title.romfs.files.push_back({"/a/b.bin", 0x30, 2});
  title.romfs.files.push_back({"/é.bin", 0, 3});
  int n = 0;
  for (bool bare : {false, true}) {
    for (bool compress : {true, false}) {
      kelvo_fixtures::ImageParams params;
      params.bare_ncch = bare;
      params.title = title;
      params.title.compress_code = compress;
      if (!bare && compress) {
        params.slots = {};
        params.slots[0] = PartitionKind::Encrypted;
        params.slots[1] = PartitionKind::NotExecutable;
        params.slots[2] = PartitionKind::Usable;
        params.slots[3] = PartitionKind::OutOfRange;
      }
      kelvo_fixtures::ImageInfo info;
      save(root / "image" / ("seed" + std::to_string(n++)), kelvo_fixtures::build_image(params, &info));
      if (info.code_compressed) save(root / "blz" / ("code" + std::to_string(n)), info.stored_code);
    }
  }
  for (std::size_t size : {64u, 1000u, 5000u}) {
    if (auto packed = kelvo_fixtures::blz_compress(kelvo_fixtures::repetitive_bytes(size, size))) {
      save(root / "blz" / ("repetitive" + std::to_string(size)), *packed);
    }
  }
  return 0;
}
