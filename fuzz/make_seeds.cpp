// Writes small synthetic seeds for the fuzz targets: game images of each container kind and
// compressed code sections. Usage: make_seeds FOLDER (creates FOLDER/image and FOLDER/blz).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/blz_encoder.hpp"
#include "fixtures/model_files.hpp"
#include "fixtures/procedural.hpp"
#include "fixtures/scene_models.hpp"
#include "fixtures/rom_image.hpp"

namespace {

// Replaces an existing file. The folder must already be there, since opening a stream does not
// create it; callers make their folders first.
void save(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Seeds of the model-container targets: the fixture game's files by kind.
void write_model_seeds(const std::filesystem::path& root) {
  for (const char* kind : {"lzs", "gar", "zsi", "zar", "cmb"}) std::filesystem::create_directories(root / kind);
  int n = 0;
  for (const auto& [name, bytes] : kelvo_fixtures::model_files(1)) {
    // The number advances for every fixture file, even one that fits no kind, so names within a
    // folder are unique but may have gaps. A file that fits two kinds is saved in both folders
    // under the same number.
    const std::string seed = std::to_string(n++);
    // Compression is recognised by content and not by name, so a compressed .gar lands in both
    // "lzs" and "gar".
    if (bytes.size() >= 4 && bytes[0] == 'L' && bytes[1] == 'z' && bytes[2] == 'S') save(root / "lzs" / seed, bytes);
    if (name.ends_with(".gar")) save(root / "gar" / seed, bytes);
    // A .zsi starting with 'L' is taken as compressed and left to the "lzs" folder.
    if (name.ends_with(".zsi") && bytes[0] != 'L') save(root / "zsi" / seed, bytes);
    if (name.ends_with(".zar")) save(root / "zar" / seed, bytes);
  }
  kelvo_fixtures::TextureSpec water{"water", 16, 8, kelvo_fixtures::kEtc1Format, 0,
                                    kelvo_fixtures::texture_image(16, 8, 4, 9)};
  std::vector<std::uint8_t> cmb = {56, 44, 64, 6};  // the layout prefix the cmb target reads
  const auto model = kelvo_fixtures::build_cmb({water, water});
  cmb.insert(cmb.end(), model.begin(), model.end());
  save(root / "cmb" / "model", cmb);
  // Compresses the bare model, without the four prefix bytes that only the cmb target's input
  // carries.
  save(root / "lzs" / "model", kelvo_fixtures::lzs_compress(model));
  // Room files with whole models for the light analysis.
  std::filesystem::create_directories(root / "scene");
  // Only the last part of the name is kept, so rooms must differ in it or one would overwrite
  // another.
  for (const auto& [name, bytes] : kelvo_fixtures::scene_light_rooms(1))
    save(root / "scene" / std::filesystem::path(name).filename(), bytes);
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
      // True only in the first pass, so seed0 alone gets the mixed slots. Two slots that cannot be
      // used come before the usable one, so a search has to go past them.
      if (!bare && compress) {
        params.slots = {};
        params.slots[0] = PartitionKind::Encrypted;
        params.slots[1] = PartitionKind::NotExecutable;
        params.slots[2] = PartitionKind::Usable;
        params.slots[3] = PartitionKind::OutOfRange;
      }
      kelvo_fixtures::ImageInfo info;
      save(root / "image" / ("seed" + std::to_string(n++)), kelvo_fixtures::build_image(params, &info));
      // Asks what the builder really stored, not what was requested. The counter has already
      // advanced, so the code section of seed0 is saved as code1.
      if (info.code_compressed) save(root / "blz" / ("code" + std::to_string(n)), info.stored_code);
    }
  }
  for (std::size_t size : {64u, 1000u, 5000u}) {
    // The packer may return nothing, in which case that size gets no seed.
    if (auto packed = kelvo_fixtures::blz_compress(kelvo_fixtures::repetitive_bytes(size, size))) {
      save(root / "blz" / ("repetitive" + std::to_string(size)), *packed);
    }
  }
  write_model_seeds(root);
  return 0;
}
