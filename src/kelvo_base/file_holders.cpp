/*
 * Turns the system's scan for holders of a file into display texts, folding each way the scan can
 * fall short into one incomplete flag.
 */
#include "kelvo_base/file_holders.hpp"

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holders.hpp"

namespace kelvo_base::file_holders {

std::string describe(std::string_view name, std::uint32_t pid) {
  std::string text(name);
  text.append(" (process ").append(std::to_string(pid)).append(")");
  return text;
}

Holders processes_using(const std::filesystem::path& path) {
  Holders answer;
  // Returns before the path is resolved, so the answer counts as complete.
  if (path.empty()) return answer;
  auto absolute = os::absolute(path);
  if (!absolute) {
    answer.incomplete = true;
    return answer;
  }
  const os::HolderScan scan = os::scan_holders(*absolute);
  for (const os::FileHolder& h : scan.holders) {
    answer.names.push_back(describe(h.name, h.pid));
    answer.pids.push_back(h.pid);
  }
  for (const os::FileHolder& h : scan.unchecked) answer.unchecked.push_back(describe(h.name, h.pid));
  // A single unchecked process is enough, even if the scan itself reports no gap.
  answer.incomplete = scan.incomplete || !scan.unchecked.empty();
  return answer;
}

}  // namespace kelvo_base::file_holders
