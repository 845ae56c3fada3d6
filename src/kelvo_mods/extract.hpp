#pragma once
// Unpacking original mod archives in formats the tool's own readers do not handle (RAR among
// them) with the system's libarchive tool: bsdtar on Linux, the tar.exe of the Windows system
// folder, each used only when its version text names libarchive. The tool runs from an
// argument list, given up on when it makes no progress for a time limit, with both output
// streams drained on threads of their own;
// it is told exactly which members to write, and the caller checks every file it wrote.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/process.hpp"

namespace kelvo_mods::extract {

class ArchiveExtractor {
 public:
  virtual ~ArchiveExtractor() = default;
  // Writes the named members below the destination, each at its member path; does not check
  // their contents. `title` names the archive in messages.
  virtual kelvo_base::Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                     const std::vector<std::string>& members, std::string_view title,
                                     const kelvo_base::CancelToken& cancel) = 0;
};

inline constexpr std::chrono::milliseconds kProbeLimit{30'000};
inline constexpr std::chrono::milliseconds kExtractLimit{600'000};
inline constexpr std::chrono::milliseconds kPollInterval{20};

class SystemBsdtar final : public ArchiveExtractor {
 public:
  // The tool; none: looked for anew at every extraction (find_bsdtar).
  std::optional<std::filesystem::path> tar;
  std::chrono::milliseconds time_limit = kExtractLimit;

  kelvo_base::Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             const std::vector<std::string>& members, std::string_view title,
                             const kelvo_base::CancelToken& cancel) override;
};

// Windows: "<SystemRoot>\System32\tar.exe", "C:\Windows" when SystemRoot is unset. Pure.
std::filesystem::path system_tar_path(const kelvo_base::os::EnvLookup& env);
// Where this host's tool may be: the system tar.exe on Windows; "bsdtar" in each absolute
// folder of PATH elsewhere.
std::vector<std::filesystem::path> tool_candidates(const kelvo_base::os::EnvLookup& env);
// The first candidate that is a regular file and answers "--version" (never 30 seconds without
// progress) with exit code 0 and "libarchive" in its standard output.
std::optional<std::filesystem::path> first_usable_tool(const std::vector<std::filesystem::path>& candidates);
// first_usable_tool of this host's candidates. Never fails.
std::optional<std::filesystem::path> find_bsdtar();

struct Captured {
  std::string stdout_text;  // invalid UTF-8 replaced
  std::string stderr_text;
  bool success = false;  // exit code 0
};

// Runs the program (first element) with no window and both streams piped, each read to its
// end on a thread of its own. A child that has neither written a byte nor used processor time
// for the whole limit (however long it ran before), or one still running when the token is set,
// is killed and waited for, and the result is the timed-out error "the extraction tool did not
// finish in time" either way.
kelvo_base::os::OsResult<Captured> run_captured(const std::vector<kelvo_base::os::OsString>& command,
                                                std::chrono::milliseconds limit,
                                                const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_mods::extract
