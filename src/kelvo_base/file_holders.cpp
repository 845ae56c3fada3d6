#include "kelvo_base/file_holders.hpp"

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::file_holders {

std::string describe(std::string_view name, std::uint32_t pid) {
  std::string text(name);
  text.append(" (process ").append(std::to_string(pid)).append(")");
  return text;
}

std::vector<std::string> processes_using(const std::filesystem::path& path) {
  std::vector<std::string> texts;
  if (path.empty()) return texts;
  auto absolute = os::absolute(path);
  if (!absolute) return texts;
  for (const os::FileHolder& h : os::processes_using(*absolute)) texts.push_back(describe(h.name, h.pid));
  return texts;
}

}  // namespace kelvo_base::file_holders
