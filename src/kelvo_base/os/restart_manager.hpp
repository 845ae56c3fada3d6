#pragma once
// The Restart Manager query that names the holders of a file, apart from the system calls
// themselves so that its rules (at most three list calls, the buffer sized by the system's
// answer) hold the same whether the calls are the system's or a test's.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holders.hpp"

namespace kelvo_base::os::restart_manager {

inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kMoreData = 234;  // ERROR_MORE_DATA

// The two fields of a process record that are used.
struct ProcessRecord {
  std::uint32_t pid = 0;
  std::u16string app_name;  // at most 256 units, cut at the first NUL
};

// One query session: RmStartSession, RmRegisterResources, RmGetList, RmEndSession.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::uint32_t start() = 0;
  // `path` is NUL-terminated.
  virtual std::uint32_t register_file(const std::u16string& path) = 0;
  // `records.size()` is the capacity offered; the call fills up to that many records and sets
  // `needed` (records the full answer has) and `count` (records filled).
  virtual std::uint32_t get_list(std::vector<ProcessRecord>& records, std::uint32_t& needed,
                                 std::uint32_t& count) = 0;
  virtual void end() = 0;
};

// Asked before each Restart Manager call: false once whoever waits for the answer has stopped
// waiting (a call before did not answer in time), and then no further call is made.
using GoOn = std::function<bool()>;

// The processes that hold the file at `absolute_path`, in the order the session reports them.
// A step the system refuses, a list that keeps growing past the second resize, or `go_on`
// saying no before the session starts or before a list call leaves the answer incomplete and
// without holders: it never reads as "nobody holds the file".
HolderScan list_holders(Session& session, std::u16string_view absolute_path, const GoOn& go_on);

}  // namespace kelvo_base::os::restart_manager
