#pragma once
// The one place that starts native programs for native work: an argument list, a working
// folder, an environment and Windows creation flags; standard output and error captured on
// a thread each, within a budget; a bound by progress and an optional cancel token polled every
// 5 ms; and a child that has not ended when the run fails is killed and reaped before the call
// returns, together with whatever it started.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"

namespace kelvo_native::process {

using kelvo_base::Result;
using kelvo_base::os::OsString;
// The program first, then its arguments; never empty.
using Args = std::vector<OsString>;

inline constexpr std::size_t kCaptureReadSize = 65536;
inline constexpr std::size_t kCaptureLimit = 64 * 1024 * 1024;

struct RunOptions {
  std::filesystem::path cwd;
  // None: the child inherits the tool's environment; else exactly these variables.
  std::optional<kelvo_base::os::EnvironmentPairs> env;
  // Seconds the child may go without progress (bytes on either stream, processor time used)
  // before it is given up on, however long it runs in all: a busy machine slows a child down
  // but does not stop it. Negative or NaN counts as 0, which gives it no time at all.
  double timeout = 0;
  std::uint32_t creation_flags = 0;
  // When set, the program runs only if the file being started has this SHA-256 (64 lowercase
  // hex digits), read from the very file that runs.
  std::optional<std::string> expected_sha256;
  // Report the SHA-256 of the file that ran (Completed::program_sha256).
  bool measure_program = false;
};

struct Completed {
  // Both streams, at most kCaptureLimit bytes each. (The C library keeps the names stdout
  // and stderr for itself.)
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The exit code as the unsigned 32-bit value the system reports, widened.
  std::int64_t returncode = 0;
  // The program's SHA-256 when it was asked for.
  std::optional<std::string> program_sha256;
};

// The child's description: the list's first element as the program, the working folder, the
// flags, and the environment with repeated names folded (a later one wins).
kelvo_base::os::ChildSpec command(const Args& args, const RunOptions& options);

// Runs the child to its end with both streams captured. Fails with the OS error of a failed
// start or wait, "Native helper output exceeded its diagnostic budget", "The operation was
// cancelled" (only with a token) or the time-out text.
Result<Completed> run_native(const Args& args, const RunOptions& options,
                             const kelvo_base::CancelToken* cancel = nullptr);

// Starts the child with its standard output and error going to the two files, which are
// closed here once it has started. Waiting is the caller's; the options' time-out is unused.
Result<kelvo_base::os::Child> popen_native(const Args& args, const RunOptions& options, kelvo_base::os::File out,
                                          kelvo_base::os::File err);

// The explanation of an exit code: the four loader failures of Windows get a sentence of
// advice, every other code its plain decimal text.
std::string describe_exit_status(std::int64_t code);

// The environment for a helper program: the tool's complete environment, in the order the
// system lists it. The program does not change it.
kelvo_base::os::EnvironmentPairs native_helper_environment(const std::filesystem::path& program);

// The body of a capture thread: reads until the end of the pipe, keeping at most
// kCaptureLimit bytes; past that it sets `over_budget` and keeps reading and discarding, so
// the writer never blocks on a full pipe. Every byte read, kept or not, is added to `read`
// when given, for a waiter that tells progress by it.
std::string capture(kelvo_base::os::PipeReader& pipe, std::atomic<bool>& over_budget,
                    std::atomic<std::uint64_t>* read = nullptr);

// What a waiter sees of a child's progress: the bytes read from its streams so far plus the
// processor time it has used, in nanoseconds. It changes while the child works or writes.
std::uint64_t progress_measure(const kelvo_base::os::Child& child, std::uint64_t bytes_read);

// A time-out in seconds as a bound by progress: negative or NaN is zero, and a bound beyond
// what the clock counts is as good as none.
std::chrono::nanoseconds progress_bound(double seconds);

}  // namespace kelvo_native::process
