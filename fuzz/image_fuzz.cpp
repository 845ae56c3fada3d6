// libFuzzer target: any bytes as a game image. The layout scan and the reading of the code
// section must never crash, read outside the data or allocate without bound, and any layout
// they accept must keep every region inside its partition and the partition inside the file.
#include <cstdint>
#include <cstdlib>

#include "kelvo_rom/extract.hpp"
#include "kelvo_rom/layout.hpp"
#include "kelvo_rom/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvo_rom::MemorySource source(std::span<const std::uint8_t>(data, size));
  const kelvo_base::CancelToken cancel;
  auto layout = kelvo_rom::layout::find_title_layout(source, size, cancel);
  if (!layout) return 0;
  const auto& l = *layout;
  const bool inside = l.partition_end <= size && l.partition_offset <= l.exheader_offset &&
                      l.exheader_offset + kelvo_rom::kExheaderSize <= l.partition_end && l.code_size > 0 &&
                      l.code_offset >= l.partition_offset && l.code_offset + l.code_size <= l.partition_end &&
                      l.romfs_size > 0 && l.romfs_offset >= l.partition_offset &&
                      l.romfs_offset + l.romfs_size <= l.partition_end;
  if (!inside) std::abort();
  auto executable = kelvo_rom::extract::read_title_executable(source, l, cancel);
  if (executable && (executable->exheader.size() != kelvo_rom::kExheaderSize ||
                     executable->code.size() > kelvo_rom::kMaxCodeSize)) {
    std::abort();
  }
  return 0;
}
