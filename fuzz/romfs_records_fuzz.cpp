// libFuzzer target: any bytes as a RomFS image, through the strict Level-3 record reader of the
// mods library. It must not crash, hang, read outside the image or allocate more than the image
// holds, and every file it accepts must lie inside the view. An image that begins with "IVFC"
// is read with its view at 0x1000, so the Level-3 seeds in IVFC form reach the walk as well;
// the last input byte may widen the view past the image, to reach the truncation checks.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/romfs_records.hpp"

namespace {

const std::filesystem::path& records_fuzz_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("kelvo-romfs-records-fuzz-" + std::to_string(kelvo_base::os::current_pid()) + ".bin");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = records_fuzz_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const bool ivfc = size >= 4 && data[0] == 'I' && data[1] == 'V' && data[2] == 'F' && data[3] == 'C';
  const std::uint64_t view_offset = ivfc ? 0x1000 : 0;
  std::uint64_t view_size = size > view_offset ? size - view_offset : 0;
  if (size > 0 && data[size - 1] == 0xA5) view_size += 64;
  auto image = kelvo_base::os::File::open_read(path);
  if (!image) return 0;
  auto records = kelvo_mods::overlay::read_records(*image, view_offset, view_size);
  if (records && *records) {
    const auto& r = **records;
    for (const auto& [name, extent] : r.files) {
      if (std::uint64_t{r.header.file_data_offset} + extent.offset + extent.size > view_size) std::abort();
      if (extent.record >= r.header.file_meta_size) std::abort();
      if (name.find("//") != std::string::npos) std::abort();
    }
  }
  auto as_error = kelvo_mods::overlay::romfs_file_records(*image, view_offset, view_size);
  if (records.has_value() && records->has_value() != as_error.has_value()) std::abort();
  return 0;
}
