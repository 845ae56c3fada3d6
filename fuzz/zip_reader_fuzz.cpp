// libFuzzer target: any bytes as a ZIP archive, through a scratch file. Every entry's name,
// enclosed name and mode are read and every entry is opened and read to its end (at most
// 16 MiB of output per input). An enclosed name must be relative and free of "." and ".."
// components; a reader never hands out more bytes than the entry declares; a read that ends
// without an error gave exactly the declared size with the declared CRC-32.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_reader.hpp"

namespace {

namespace kz = kelvo_base::zip;

const std::filesystem::path& zip_fuzz_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("kelvo-zip-reader-fuzz-" + std::to_string(kelvo_base::os::current_pid()) + ".zip");
  return path;
}

void zip_fuzz_check_enclosed(const std::string& name) {
  if (!name.empty() && (name.front() == '/' || name.back() == '/')) std::abort();
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
  std::size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") std::abort();
    if (start == 0 && part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]))) std::abort();
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = zip_fuzz_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto file = kelvo_base::os::File::open_read(path);
  if (!file) std::abort();
  auto archive = kz::Archive::open(std::move(*file), 64);
  if (!archive) {
    if (archive.error().text.empty() || archive.error().kind == kz::ZipErrorKind::FileNotFound) std::abort();
    return 0;
  }
  // Each entry takes at least 46 bytes of the file.
  if (archive->size() > size / 46) std::abort();
  std::uint64_t budget = 16u << 20;
  std::vector<char> buffer(65536);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const kz::Entry& e = **archive->entry(i);
    (void)e.name();
    (void)e.is_symlink();
    if (const auto enclosed = e.enclosed_name()) zip_fuzz_check_enclosed(*enclosed);
    if (archive->index_of(e.raw_name).value_or(archive->size()) > i) std::abort();
    auto reader = archive->open_entry(i);
    if (!reader) continue;
    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    bool clean = true;
    while (budget > 0) {
      auto n = reader->read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), budget)));
      if (!n) {
        clean = false;
        break;
      }
      if (*n == 0) break;
      total += *n;
      budget -= *n;
      crc = kz::crc32_update(crc, buffer.data(), *n);
      if (total > e.size) std::abort();
    }
    if (budget == 0) break;
    if (clean && (total != e.size || crc != e.crc32)) std::abort();
  }
  if (!archive->entry(archive->size())) return 0;
  std::abort();
}
