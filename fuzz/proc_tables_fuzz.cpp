// libFuzzer target: the holder scan's readings of the kernel's tables, whose texts carry names
// that other users choose (mount points, mapped files' paths). Any bytes as a mountinfo, an
// fdinfo and a maps text: nothing crashes, a mount read from a line is one the line names, and a
// mapping's path lies within its line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo_base/os/posix/proc_holders.hpp"

namespace ph = kelvo_base::os::proc_holders;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ph::MountTable table;
  ph::add_mounts(text, table);
  if (table.size() > size) std::abort();
  for (const auto& [id, device] : table) (void)ph::mounted_by_name(text, device, "runtime");
  (void)ph::parse_fdinfo(text);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (const auto m = ph::parse_maps_line(line)) {
      if (!m->path.empty() && (m->path.data() < line.data() || m->path.data() + m->path.size() > line.data() + line.size()))
        std::abort();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  (void)ph::maps_path_text(text);
  return 0;
}
