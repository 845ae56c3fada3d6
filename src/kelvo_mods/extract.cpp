/*
 * Unpacks an archive by running libarchive's bsdtar as a child process. SystemBsdtar::extract
 * checks the member names, takes the configured tool or searches for one, and turns the outcome of
 * the run into a Status. The search probes candidate paths with --version; probe and extraction
 * both go through run_captured, where two threads drain the child's output while the calling
 * thread polls for exit, cancellation and lack of progress. Once the child runs, it is killed and
 * waited for before the readers are joined, since they read until their pipes end.
 */
#include "kelvo_mods/extract.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_native/process.hpp"
#include "kelvo_native/utf8.hpp"

namespace kelvo_mods::extract {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

constexpr const char* kTimedOutText = "the extraction tool did not finish in time";

// Opens with the full stop that closes the sentence it is appended to.
std::string manual_extraction_advice() {
  return ". Extract it with any tool and choose \"Select extracted folder...\".";
}

// A member is handed to the tool as a pattern after the options: only a plain relative path
// may go there, never one that reads as an option or leads out of the destination.
bool plain_member(std::string_view member) {
  if (member.empty() || member.front() == '-' || member.front() == '/') return false;
  std::size_t start = 0;
  // The <= gives a trailing slash one more round: "a/" yields "a" and then an empty part, which is
  // refused like the middle of "a//b".
  while (start <= member.size()) {
    auto end = member.find('/', start);
    if (end == std::string_view::npos) end = member.size();
    const auto part = member.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  for (char c : member) {
    // Backslash and colon are path syntax on Windows, '*', '?' and '[' are wildcards in the tool's
    // patterns, and a NUL would cut the argument short.
    if (c == '\\' || c == ':' || c == '\0' || c == '*' || c == '?' || c == '[') return false;
  }
  return true;
}

// Trims both ends before looking for the last newline, so that a final newline does not yield an
// empty line: "a\nb\n" becomes "a\nb" and then "b". Blank text gives an empty string.
std::string last_line_of(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  const auto newline = text.find_last_of('\n');
  if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
  return std::string(text);
}

// The captured bytes of one stream, written by its reader thread and read by run_captured only
// after that thread is joined.
struct ToolReader {
  std::string bytes;
};

}  // namespace

// Builds a full path, so that PATH has no say in which tar runs on Windows.
fs::path system_tar_path(const os::EnvLookup& env) {
  const std::string root = env("SystemRoot").value_or("C:\\Windows");
  return os::path_from_utf8(root + "\\System32\\tar.exe");
}

// Lists places without looking at the disk; first_usable_tool does that. Outside Windows, a PATH
// of "/usr/bin::bin:/opt/bin" gives /usr/bin/bsdtar and /opt/bin/bsdtar, in that order, as the
// empty and the relative entry drop out.
std::vector<fs::path> tool_candidates(const os::EnvLookup& env) {
  if (os::host_family() == os::HostFamily::Windows) return {system_tar_path(env)};
  std::vector<fs::path> out;
  const std::string search = env("PATH").value_or("");
  std::size_t start = 0;
  while (start <= search.size()) {
    auto end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string folder = search.substr(start, end - start);
    // A relative entry would make the tool depend on the working folder.
    if (!folder.empty() && folder.front() == '/') out.push_back(os::path_from_utf8(folder) / "bsdtar");
    start = end + 1;
  }
  return out;
}

std::optional<fs::path> first_usable_tool(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    auto status = os::status_follow(candidate);
    if (!status || status->type != os::FileType::Regular) continue;
    // A token of its own that nobody cancels, so a hanging probe is ended by kProbeLimit.
    const kelvo_base::CancelToken nobody;
    auto probe = run_captured({candidate.native(), os::os_string_from_utf8("--version")}, kProbeLimit, nobody);
    // Other tar programs answer --version with success too, so the text must name libarchive
    // before the tool is accepted.
    if (probe && probe->success && probe->stdout_text.find("libarchive") != std::string::npos) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_bsdtar() { return first_usable_tool(tool_candidates(os::EnvLookup::process())); }

os::OsResult<Captured> run_captured(const std::vector<os::OsString>& command, std::chrono::milliseconds limit,
                                    const kelvo_base::CancelToken& cancel) {
  if (command.empty()) return std::unexpected(os::OsError::custom(os::IoClass::Other, "no program to run"));
  auto program = os::ProgramFile::open(fs::path(command.front()));
  if (!program) return std::unexpected(std::move(program).error());
  os::ChildSpec spec;
  spec.args = command;
  // The spec only points at the opened program, which must therefore outlive the spawn.
  spec.program = &*program;
  spec.creation_flags = os::kCreateNoWindow;
  // A tool that asks a question finds the end of its input instead of waiting for an answer.
  spec.stdin_null = true;
  spec.stdout_mode = os::ChildOutput::Pipe;
  spec.stderr_mode = os::ChildOutput::Pipe;
  auto started = os::Child::spawn(spec);
  if (!started) return std::unexpected(std::move(started).error());
  os::Child child = std::move(*started);

  // Both streams are read to their end however much the tool writes, so that it never blocks
  // on a full pipe; past the capture budget the bytes are read and dropped.
  auto out = std::make_shared<ToolReader>();
  auto err = std::make_shared<ToolReader>();
  auto over_budget = std::make_shared<std::atomic<bool>>(false);
  // One counter for both streams, so output on either counts as progress. It is atomic because the
  // polling loop loads it while the readers run.
  auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto reader = [over_budget, read](std::shared_ptr<ToolReader> into, os::PipeReader pipe) {
    return std::thread([over_budget, read, into = std::move(into), pipe = std::move(pipe)]() mutable {
      into->bytes = kelvo_native::process::capture(pipe, *over_budget, read.get());
    });
  };
  std::thread out_thread, err_thread;
  try {
    out_thread = reader(out, child.take_stdout());
    err_thread = reader(err, child.take_stderr());
  } catch (const std::system_error&) {
    // The run never goes on without both readers.
    child.kill();
    child.wait();
    // Needed when the second thread could not start: destroying a joinable std::thread ends the
    // whole process. The child is killed first, or this join could wait for its output without
    // end.
    if (out_thread.joinable()) out_thread.join();
    return std::unexpected(os::OsError::custom(os::IoClass::Other, "cannot read the extraction tool's output"));
  }
  auto join_readers = [&] {
    out_thread.join();
    err_thread.join();
  };

  // A large archive on a busy machine takes long; a tool that neither writes nor computes for
  // the whole limit is the one that hangs.
  kelvo_base::bounded_call::ProgressBound progress(limit);
  for (;;) {
    // Three outcomes: an error, an empty value while the tool still runs, or its exit status.
    auto ended = child.try_wait();
    if (!ended) {
      child.kill();
      child.wait();
      join_readers();
      return std::unexpected(std::move(ended).error());
    }
    if (*ended) {
      // Whatever the tool left running in its group would hold the pipes open.
      child.kill();
      child.wait();
      join_readers();
      // Tool output need not be valid UTF-8, hence the lossy conversion. Only exit status 0 counts
      // as success.
      return Captured{kelvo_native::utf8::lossy(out->bytes), kelvo_native::utf8::lossy(err->bytes), **ended == 0};
    }
    if (cancel.is_cancelled() || progress.exceeded(kelvo_native::process::progress_measure(child, read->load())))
      break;
    std::this_thread::sleep_for(kPollInterval);
  }
  child.kill();
  child.wait();
  join_readers();
  // A cancelled run leaves the loop by the same break and gets this error too; extract asks the
  // token to tell the two apart.
  return std::unexpected(os::OsError::custom(os::IoClass::TimedOut, kTimedOutText));
}

kelvo_base::Status SystemBsdtar::extract(const fs::path& archive, const fs::path& destination,
                                         const std::vector<std::string>& members, std::string_view title,
                                         const kelvo_base::CancelToken& cancel) {
  const std::string cannot = "Cannot extract the " + std::string(title) + " archive: ";
  // Every name is checked before the tool starts, so one bad name means that nothing is unpacked.
  // An empty list passes and adds no patterns, for which bsdtar unpacks the whole archive.
  for (const auto& member : members) {
    if (!plain_member(member)) {
      return kelvo_base::fail(KelvoError::invalid(cannot + "the member name \"" + member +
                                                  "\" is not a plain relative path"));
    }
  }
  // A configured tool is taken without the --version probe.
  auto tool = tar ? tar : find_bsdtar();
  if (!tool) {
    return kelvo_base::fail(KelvoError::make(
        ErrorKind::UnsupportedFormat,
        "No RAR reader is available (libarchive's bsdtar). Extract the archive with any tool and choose "
        "\"Select extracted folder...\"."));
  }
  // The tool changes into the -C folder before it unpacks, so the destination must already exist.
  std::vector<os::OsString> command = {tool->native(),       os::os_string_from_utf8("-x"),
                                       os::os_string_from_utf8("-f"), archive.native(),
                                       os::os_string_from_utf8("-C"), destination.native()};
  for (const auto& member : members) command.push_back(os::os_string_from_utf8(member));
  auto run = run_captured(command, time_limit, cancel);
  if (!run) {
    // Asked before the error text is used; otherwise a user who cancelled would read that the tool
    // did not finish in time.
    if (cancel.is_cancelled()) return kelvo_base::fail(KelvoError::cancelled());
    return kelvo_base::fail(KelvoError::invalid(cannot + run.error().text + manual_extraction_advice()));
  }
  if (run->success) return {};
  // The error stream is preferred, and standard output serves only when that stream is empty.
  std::string detail = last_line_of(run->stderr_text.empty() ? run->stdout_text : run->stderr_text);
  if (detail.empty()) detail = "unknown error";
  return kelvo_base::fail(KelvoError::invalid(cannot + detail + manual_extraction_advice()));
}

}  // namespace kelvo_mods::extract
