// libFuzzer target: the interior-sun check of what the runtime's prebuild writes. The input is
// the manifest text, a line "--", and the bytes of one shadow-shell file, which is written at
// the cache folder's "shadow-shells/0123456789abcdef.bin". "@CACHE@" in the manifest stands for
// the cache folder's JSON-quoted text, which an input cannot know. The check may refuse
// anything, but must not crash, read outside what it reads, or accept a file that breaks the
// rules it promises.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kelvo_assets/interior_sun.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& sun_fuzz_root() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("kelvo-sun-fuzz-" + std::to_string(kelvo_base::os::current_pid()));
    fs::create_directories(p / "cache" / "shadow-shells");
    return kelvo_assets::interior_sun::resolve(p);
  }();
  return root;
}

void sun_fuzz_write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = sun_fuzz_root();
  const fs::path cache = root / "cache";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n--\n");
  std::string manifest(input.substr(0, split));
  const std::string_view shell = split == std::string_view::npos ? std::string_view() : input.substr(split + 4);
  std::string quoted;
  kelvo_base::legacy_json::write_string(quoted, kelvo_base::os::path_to_utf8(cache), false);
  for (std::size_t at; (at = manifest.find("@CACHE@")) != std::string::npos;) manifest.replace(at, 7, quoted);
  sun_fuzz_write(root / "result.json", manifest);
  sun_fuzz_write(cache / "shadow-shells" / "0123456789abcdef.bin", shell);

  auto loaded = kelvo_base::fsutil::load_json_object(root / "result.json");
  if (!loaded) return 0;
  auto map = kelvo_assets::interior_sun::outputs(*loaded, cache, kelvo_base::CancelToken());
  if (!map) return 0;
  // Accepted: only the one file that exists can be named, and only after its size and header
  // passed.
  if (map->size() > 1) std::abort();
  if (map->size() == 1) {
    if (!map->contains("shadow-shells/0123456789abcdef.bin")) std::abort();
    if (shell.size() < 48 || shell.substr(0, 4) != "RSSH") std::abort();
  }
  return 0;
}
