// libFuzzer target: the service-view rewrite of a revision adaptation. The first byte picks the
// reader: even, the rest is a message container's header and record table, adapted with a
// container size taken from the next byte; odd, the rest is a RomFS image (IVFC or bare Level 3)
// rewritten into a new file. Neither may crash, hang or read outside its input; an adapted
// table keeps its length and every byte outside slots 2, 4 and 6; a rewrite that succeeds
// gives a file exactly as long as the input's Level 3, and a failed one leaves no file behind,
// not even its ".partial" sibling.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/region_assets.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& region_fuzz_folder() {
  static const fs::path folder = [] {
    fs::path f = fs::temp_directory_path() / ("kelvo-region-fuzz-" + std::to_string(kelvo_base::os::current_pid()));
    fs::create_directories(f / "out");
    return f;
  }();
  return folder;
}

void check_qm(std::span<const std::uint8_t> input) {
  if (input.empty()) return;
  const std::uint64_t extra = input[0];
  const auto table = input.subspan(1);
  auto adapted = kelvo_catalog::region_assets::adapt_qm_table(table, table.size() + extra);
  if (!adapted) return;
  if (adapted->size() != table.size()) std::abort();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::size_t in_record = i < 16 ? 0 : (i - 16) % 96;
    const bool slot_246 = i >= 16 && in_record >= 16 && in_record < 88 &&
                          ((in_record - 16) / 8 == 2 || (in_record - 16) / 8 == 4 || (in_record - 16) / 8 == 6);
    if (!slot_246 && (*adapted)[i] != table[i]) std::abort();
  }
  // Adapting the result again changes nothing.
  auto again = kelvo_catalog::region_assets::adapt_qm_table(*adapted, table.size() + extra);
  if (!again || *again != *adapted) std::abort();
}

void check_romfs(std::span<const std::uint8_t> input) {
  const fs::path source = region_fuzz_folder() / "romfs.bin";
  const fs::path output = region_fuzz_folder() / "out" / "romfs.bin";
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  auto report = kelvo_catalog::region_assets::normalize_romfs(source, output, kelvo_base::CancelToken());
  std::error_code ec;
  if (report) {
    const std::uint64_t base = input.size() >= 4 && std::memcmp(input.data(), "IVFC", 4) == 0 ? 0x1000 : 0;
    if (fs::file_size(output, ec) != input.size() - base) std::abort();
    fs::remove(output, ec);
  }
  if (!fs::is_empty(region_fuzz_folder() / "out", ec)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) check_qm(rest);
  else check_romfs(rest);
  return 0;
}
