#pragma once
// The job log: "kelvo.log" in a data root's "logs" folder, one redacted line per entry,
// stamped in UTC, rotated into four older copies at 1 MiB. Writing it never fails an
// operation: every failure is silent.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvo_base {
class JsonValue;
struct KelvoError;
}  // namespace kelvo_base

namespace kelvo_core::log {

// Serialises every append of the process, with its folder creation and rotation, so lines
// are never interleaved and a rotation never races an append. It guards no data.
extern std::mutex WRITER;

// A log grows to at most this many bytes before an append rotates it.
inline constexpr std::uint64_t kRotateBytes = 1'048'576;
// Older copies kept: "kelvo.log.1" (newest) to "kelvo.log.4".
inline constexpr unsigned kKeptCopies = 4;

// The log of one job: the file, and the job name written in each of its lines. Holds no
// open file, so it can be shared between threads.
class KelvoLog {
 public:
  KelvoLog(const std::filesystem::path& data_root, std::string job);

  const std::filesystem::path& path() const { return path_; }
  const std::string& job() const { return job_; }

  // Appends "<time stamp> [<job>] <message>" as one line: the message redacted, every CR
  // and LF in it written as " | ".
  void line(std::string_view message) const;

  // The line that stands for a job event: "stage" and "report" with their stage and
  // message, the final events in short; nothing for "progress" or an unknown kind.
  void event(const kelvo_base::JsonValue& event) const;

  // An error exactly as its final event would be logged.
  void error(const kelvo_base::KelvoError& error) const;

 private:
  std::filesystem::path path_;
  std::string job_;
};

// data root / "logs"
std::filesystem::path logs_directory(const std::filesystem::path& data_root);
// data root / "logs" / "preflight-error.json"
std::filesystem::path preflight_error_path(const std::filesystem::path& data_root);
// The sibling of the log named after it with "." and n appended ("kelvo.log.3").
std::filesystem::path rotated(const std::filesystem::path& log, unsigned n);

// UTC in the form YYYY-MM-DDTHH:MM:SSZ, whole seconds; a time before 1970 gives
// 1970-01-01T00:00:00Z.
std::string timestamp(std::chrono::system_clock::time_point time);

}  // namespace kelvo_core::log
