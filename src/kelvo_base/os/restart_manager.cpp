/*
 * Asks a session for a file's holders in a fixed order: start, register, list, end. Once the
 * session has started, each way out ends it before returning, and a failure drops partial results
 * instead of handing them on.
 */
#include "kelvo_base/os/restart_manager.hpp"

#include <algorithm>

namespace kelvo_base::os::restart_manager {

HolderScan list_holders(Session& session, std::u16string_view absolute_path, const GoOn& go_on) {
  HolderScan answer;
  if (absolute_path.empty()) return answer;
  const auto unanswered = [&answer] {
    answer.holders.clear();
    answer.incomplete = true;
    return answer;
  };
  const auto out_of_time = [&go_on] { return !go_on(); };
  std::u16string path(absolute_path);
  path.push_back(u'\0');

  if (out_of_time() || session.start() != kSuccess) return unanswered();
  if (session.register_file(path) != kSuccess) {
    session.end();
    return unanswered();
  }

  std::vector<ProcessRecord> records;
  std::uint32_t needed = 0;
  std::uint32_t count = 0;
  // The first call offers no room, so success means an empty list, while kMoreData brings the size
  // for the next one.
  std::uint32_t status = session.get_list(records, needed, count);
  if (status == kSuccess) {
    session.end();
    return answer;  // nothing holds the file
  }
  // The set of holders can grow between calls; the answer is sized twice at most, then given up.
  for (int resize = 0; resize < 2 && status == kMoreData && !out_of_time(); ++resize) {
    records.assign(needed, ProcessRecord{});
    count = static_cast<std::uint32_t>(records.size());
    status = session.get_list(records, needed, count);
  }
  session.end();
  if (status != kSuccess) return unanswered();

  const std::size_t n = std::min<std::size_t>(records.size(), count);
  answer.holders.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::u16string_view name = records[i].app_name;
    // Without a NUL, find gives npos and the cut falls at 256; for "abc", NUL, "xy" it falls at 3.
    name = name.substr(0, std::min<std::size_t>(name.find(u'\0'), 256));
    answer.holders.push_back({records[i].pid, utf16_to_utf8(name)});
  }
  return answer;
}

}  // namespace kelvo_base::os::restart_manager
