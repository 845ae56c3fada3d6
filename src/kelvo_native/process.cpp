/*
 * Runs native programs, either to their end with captured output or started and handed to the
 * caller. Both ways open the program file first, check its digest if asked, and spawn from that
 * open file. A captured run uses two reader threads that share a RunState with the polling loop:
 * the threads add bytes and raise flags, and the loop decides between completion, exceeded budget,
 * cancellation and lack of progress. The streams' bytes are taken out only after the threads have
 * been joined.
 */
#include "kelvo_native/process.hpp"

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_native/pyerr.hpp"

namespace kelvo_native::process {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

// The pause between two looks at the child, and so roughly the longest delay before an exit or a
// cancel is noticed.
constexpr auto kPollPeriod = std::chrono::milliseconds(5);

// What a capture thread leaves behind. Shared, since a failed run does not wait for its
// threads: they end by themselves once the pipes close.
struct Capture {
  std::string bytes;
  std::atomic<bool> done{false};
};

// The two atomics at the top are fed by both capture threads, so the byte count covers both
// streams together; each Capture belongs to one thread until that thread is joined.
struct RunState {
  std::atomic<bool> over_budget{false};
  std::atomic<std::uint64_t> read{0};
  Capture out;
  Capture err;
};

Result<std::string> program_digest(os::ProgramFile& program) {
  kelvo_base::hashing::Sha256 sha;
  // Not filled first: every byte used is read into it.
  const std::size_t size = kelvo_base::hashing::kChunkSize;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  for (;;) {
    auto n = program.read(buffer.get(), size);
    if (!n) {
      // An interrupted read has delivered nothing, so it is repeated; leaving the loop here would
      // give the digest of only part of the file.
      if (n.error().klass == os::IoClass::Interrupted) continue;
      return kelvo_base::fail(pyerr::io_failure(n.error(), pyerr::os_error(n.error(), program.path())));
    }
    if (*n == 0) break;
    sha.update(buffer.get(), *n);
  }
  return kelvo_base::hashing::hex(sha.finish());
}

// Opens the program that is about to run and checks or measures it from that same file.
Result<os::ProgramFile> open_program(const Args& args, const RunOptions& options,
                                     std::optional<std::string>* measured) {
  // Needs a non-empty argument list, which both callers check beforehand. They must also keep the
  // returned file alive until the spawn is over, since the child's description only points to it.
  auto program = os::ProgramFile::open(std::filesystem::path(args.front()));
  if (!program) return kelvo_base::fail(pyerr::io_failure(program.error(), pyerr::os_error(program.error())));
  if (options.expected_sha256 || options.measure_program) {
    auto digest = program_digest(*program);
    if (!digest) return kelvo_base::fail(std::move(digest.error()));
    // The comparison is by text, so an expected digest in upper case would not match the
    // lower-case one computed here.
    if (options.expected_sha256 && *digest != *options.expected_sha256) {
      // The same words as the check of a release file whose digest does not match.
      return kelvo_base::fail(KelvoError::make(ErrorKind::ArtifactIntegrity,
                                               "Precompiled artifact failed integrity validation: " +
                                                   os::path_to_utf8(program->path()))
                                  .with_operation(kelvo_base::ErrorOperation::PackageVerify));
    }
    // The digest is handed back only to a caller that passed a place for it; one computed just for
    // the comparison is dropped.
    if (measured != nullptr) *measured = std::move(*digest);
  }
  return std::move(*program);
}

void start_capture(std::shared_ptr<RunState> state, Capture RunState::*which, os::PipeReader pipe,
                   std::thread& thread) {
  // The thread owns its pipe and a share of the state, so it may outlive run_native. An exception
  // leaving a thread function would end the whole process, hence the catch-all around the capture.
  thread = std::thread([state = std::move(state), which, pipe = std::move(pipe)]() mutable {
    Capture& c = (*state).*which;
    try {
      c.bytes = capture(pipe, state->over_budget, &state->read);
    } catch (...) {
      // An abnormal end contributes no bytes.
      c.bytes.clear();
    }
    pipe.close();
    // Set last, after the bytes are stored and the pipe closed, and also after an exception: the
    // waiting loop needs both flags before it accepts a run as finished.
    c.done.store(true);
  });
}

}  // namespace

// Leaves the opened program and the stream modes unset; run_native and popen_native add their own
// before spawning.
os::ChildSpec command(const Args& args, const RunOptions& options) {
  os::ChildSpec spec;
  spec.args = args;
  spec.cwd = options.cwd;
  if (options.env) spec.env = os::merged_environment(*options.env);
  spec.creation_flags = options.creation_flags;
  return spec;
}

std::string capture(os::PipeReader& pipe, std::atomic<bool>& over_budget, std::atomic<std::uint64_t>* read) {
  std::string captured;
  std::unique_ptr<char[]> buffer(new char[kCaptureReadSize]);
  for (;;) {
    auto n = pipe.read(buffer.get(), kCaptureReadSize);
    if (!n) {
      if (n.error().klass == os::IoClass::Interrupted) continue;
      // Any other read error counts as the end of the stream: what was captured so far is returned
      // and no error is reported.
      break;
    }
    if (*n == 0) break;
    if (read != nullptr) read->fetch_add(*n);
    // A read is kept whole or dropped whole. With 67,100,000 bytes held, another 65,536 would pass
    // the limit of 67,108,864, so none of them is appended and the flag is raised.
    if (captured.size() + *n <= kCaptureLimit) {
      captured.append(buffer.get(), *n);
    } else {
      over_budget.store(true);
    }
  }
  return captured;
}

// The sum mixes bytes and nanoseconds and means nothing as a quantity; it only has to change.
// Where the processor time cannot be had it counts as 0, and output alone shows progress.
std::uint64_t progress_measure(const os::Child& child, std::uint64_t bytes_read) {
  const auto cpu = child.cpu_time();
  return bytes_read + (cpu ? static_cast<std::uint64_t>(cpu->count()) : 0);
}

std::chrono::nanoseconds progress_bound(double seconds) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // as zero.
  if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
  // About 30 years: more than any wait of a program, far from the clock's end.
  constexpr double kLongest = 1e9;
  // The cap keeps the conversion in range: 1e9 seconds are 1e18 nanoseconds, below the 9.2e18 a
  // signed 64-bit count can hold. Infinity is caught here too.
  if (seconds >= kLongest) return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kLongest));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

Result<Completed> run_native(const Args& args, const RunOptions& options, const kelvo_base::CancelToken* cancel) {
  if (args.empty()) return kelvo_base::fail(KelvoError::invalid("Empty native command"));
  Completed result;
  auto program = open_program(args, options, options.measure_program ? &result.program_sha256 : nullptr);
  if (!program) return kelvo_base::fail(std::move(program.error()));

  os::ChildSpec spec = command(args, options);
  spec.program = &*program;
  spec.stdout_mode = os::ChildOutput::Pipe;
  spec.stderr_mode = os::ChildOutput::Pipe;
  auto started = os::Child::spawn(spec);
  if (!started) return kelvo_base::fail(pyerr::io_failure(started.error(), pyerr::os_error(started.error())));
  os::Child child = std::move(*started);

  auto state = std::make_shared<RunState>();
  std::thread out_thread, err_thread;
  try {
    start_capture(state, &RunState::out, child.take_stdout(), out_thread);
    start_capture(state, &RunState::err, child.take_stderr(), err_thread);
  } catch (const std::system_error& e) {
    // The second thread may fail to start while the first is already reading. Killing the child
    // lets that reader reach the end of its pipe, and it must be joined because destroying a
    // joinable std::thread terminates the process.
    child.kill();
    child.wait();
    if (out_thread.joinable()) out_thread.join();
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::PreparationFailed, std::string("Cannot read a native helper's output: ") + e.what()));
  }

  // A child that keeps writing or computing is waited for; only one that does neither for the
  // whole time-out is given up on.
  kelvo_base::bounded_call::ProgressBound progress(progress_bound(options.timeout));

  std::optional<std::uint32_t> exit_code;
  std::optional<KelvoError> failure;
  for (;;) {
    // Once the exit code is known the child is not asked again; later rounds only wait for the
    // readers to drain the pipes.
    if (!exit_code) {
      auto ended = child.try_wait();
      if (!ended) {
        failure = pyerr::io_failure(ended.error(), pyerr::os_error(ended.error()));
        break;
      }
      exit_code = *ended;
    }
    // An exit alone is not enough, as output may still sit in the pipes. This test precedes the
    // cancel test, so a run that is already complete is returned even if a cancel came in
    // meanwhile.
    if (exit_code && state->out.done.load() && state->err.done.load()) break;
    if (state->over_budget.load()) {
      failure = KelvoError::make(ErrorKind::PreparationFailed, "Native helper output exceeded its diagnostic budget");
      break;
    }
    if (cancel != nullptr && cancel->is_cancelled()) {
      failure = KelvoError::cancelled();
      break;
    }
    if (progress.exceeded(progress_measure(child, state->read.load()))) {
      failure = KelvoError::make(ErrorKind::PreparationFailed, pyerr::timeout_expired(args, options.timeout));
      break;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }

  // Whatever the outcome, nothing of the run stays behind: the child if it still runs, and
  // anything it started that is left in its job or process group.
  child.kill();
  child.wait();

  if (failure) {
    // Joining here could block for as long as another process holds a pipe open, so the threads
    // are let go and their bytes are never looked at.
    out_thread.detach();
    err_thread.detach();
    return kelvo_base::fail(std::move(*failure));
  }
  // Both threads have set their flags by now, so the joins are short; after them the bytes can be
  // moved out without a race.
  out_thread.join();
  err_thread.join();
  result.stdout_bytes = std::move(state->out.bytes);
  result.stderr_bytes = std::move(state->err.bytes);
  // The loop ends without a failure only when the exit code is present, which makes this
  // dereference valid.
  result.returncode = static_cast<std::int64_t>(*exit_code);
  return result;
}

Result<os::Child> popen_native(const Args& args, const RunOptions& options, os::File out, os::File err) {
  if (args.empty()) return kelvo_base::fail(KelvoError::invalid("Empty native command"));
  auto program = open_program(args, options, nullptr);
  if (!program) return kelvo_base::fail(std::move(program.error()));
  os::ChildSpec spec = command(args, options);
  // The description borrows the program and both files by pointer; they are locals and parameters
  // of this call, so they outlive the spawn.
  spec.program = &*program;
  spec.stdout_mode = os::ChildOutput::File;
  spec.stderr_mode = os::ChildOutput::File;
  spec.stdout_file = &out;
  spec.stderr_file = &err;
  auto started = os::Child::spawn(spec);
  if (!started) return kelvo_base::fail(pyerr::io_failure(started.error(), pyerr::os_error(started.error())));
  return std::move(*started);
}

std::string describe_exit_status(std::int64_t code) {
  // Keeping the low 32 bits makes the signed and unsigned forms of a code equal: -1073741515 and
  // 3221225781 both become 0xC0000135.
  const auto low = static_cast<std::uint32_t>(code & 0xFFFFFFFF);
  const char* description = nullptr;
  switch (low) {
    case 0xC000001D: description = "the CPU encountered an unsupported instruction"; break;
    case 0xC000007B: description = "a dependency has the wrong executable format or architecture"; break;
    case 0xC0000135: description = "a required DLL is missing"; break;
    case 0xC0000139: description = "a required DLL export is missing (incompatible dependency)"; break;
    default: return std::to_string(code);
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08" PRIX32, low);
  return std::string(hex) + ": " + description +
         ". This failed before ROM processing. Use a freshly extracted complete release, without mixing DLLs "
         "from other builds. If it persists, report your Windows version and this code";
}

kelvo_base::os::EnvironmentPairs native_helper_environment(const std::filesystem::path& program) {
  (void)program;
  return os::environment_pairs();
}

}  // namespace kelvo_native::process
