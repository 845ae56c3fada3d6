// libFuzzer target: any bytes as a RomFS image, through both image readers. Neither may crash,
// hang, read outside the image or allocate more than the image holds; every byte vector they
// hand over must fit in the image.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_assets/romfs.hpp"
#include "kelvo_base/os/files.hpp"

namespace {

const std::filesystem::path& romfs_fuzz_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("kelvo-romfs-fuzz-" + std::to_string(kelvo_base::os::current_pid()) + ".bin");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = romfs_fuzz_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::vector<std::string> folders = {"a", "b", "scene", "data", "\xC3\x89t\xC3\xA9"};
  auto walked = kelvo_assets::romfs::image_files(path, folders, kelvo_base::CancelToken(),
                                                 [&](const std::string&, kelvo_assets::romfs::Bytes bytes) {
                                                   if (bytes.size() > size) std::abort();
                                                   return kelvo_base::Status();
                                                 });
  (void)walked;
  for (const char* wanted : {"a/one.bin", "top.bin", "scene/a.zsi", "data/deep/deeper/y.bin", "b/three.bin"}) {
    auto file = kelvo_assets::romfs::read_level3_file(path, wanted);
    if (file && *file && (*file)->size() > size) std::abort();
  }
  return 0;
}
