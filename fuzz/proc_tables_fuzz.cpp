// libFuzzer target: the OS layer's readings of the kernel's tables, whose texts carry names that
// other users choose (mount points, mapped files' paths, a process's own name). Any bytes as a
// mountinfo, an fdinfo, a maps text and a process's stat line: nothing crashes, a mount read from
// a line is one the line names, a mapping's path lies within its line, a stat line read gives the
// same fields when written again, and the same bytes as a process's name change none of the
// fields after it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvo_base/os/posix/proc_holders.hpp"
#include "kelvo_base/os/process.hpp"

namespace ph = kelvo_base::os::proc_holders;
namespace os = kelvo_base::os;

namespace {

// A stat line with these fields where the layer reads them and a value of its own elsewhere.
std::string stat_line(std::string_view name, const os::ProcessStat& s) {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "7 (" + std::string(name) + ") " + std::string(1, s.state) + " " + n(s.parent) + " " + n(s.group) +
         " 7 34817 7 4194560 1 2 3 4 " + n(s.user_ticks) + " " + n(s.system_ticks) + " " + n(s.waited_user_ticks) +
         " " + n(s.waited_system_ticks) + " 20 0 1 0 " + n(s.start_ticks) + " 4096 5 -1\n";
}

void check_stat_line(std::string_view text) {
  if (const auto read = os::parse_process_stat(text)) {
    if (os::parse_process_stat(stat_line("name", *read)) != read) std::abort();
  }
  const os::ProcessStat fixed{'S', 1, 2, 3, 4, 5, 6, 7};
  if (os::parse_process_stat(stat_line(text, fixed)) != fixed) std::abort();
}

}  // namespace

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
  check_stat_line(text);
  return 0;
}
