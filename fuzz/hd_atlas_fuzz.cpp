// libFuzzer target: any bytes as the user's HD interface atlas, through the check of the
// single-screen pack. It may only accept a PNG signature with an IHDR chunk whose width is a
// positive multiple of 512 and twice the height, hand back exactly the bytes it read, and
// otherwise refuse with one of its two messages or a read error.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_assets/topscreen.hpp"
#include "kelvo_base/os/files.hpp"

namespace {

const std::filesystem::path& hd_atlas_fuzz_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("kelvo-hd-atlas-fuzz-" + std::to_string(kelvo_base::os::current_pid()) + ".png");
  return path;
}

std::uint32_t hd_atlas_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = hd_atlas_fuzz_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto checked = kelvo_assets::topscreen::checked_ui_atlas_hd(path);
  if (checked) {
    if (checked->size() != size || checked->compare(0, size, reinterpret_cast<const char*>(data), size) != 0)
      std::abort();
    if (size < 24) std::abort();
    const std::uint32_t width = hd_atlas_be32(data + 16);
    const std::uint32_t height = hd_atlas_be32(data + 20);
    if (width < 512 || width % 512 != 0 || std::uint64_t{height} * 2 != width) std::abort();
  } else {
    const std::string& m = checked.error().message;
    if (m.rfind("The HD UI atlas is not a PNG: ", 0) != 0 && m.rfind("The HD UI atlas has unexpected dimensions ", 0) != 0)
      std::abort();
  }
  return 0;
}
