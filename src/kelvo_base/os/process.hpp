#pragma once
// Child processes of the OS layer. A child is started from an argument list, never through a
// shell, from the very program file the caller opened (and may have hashed), with its
// standard output and error inherited, sent to a pipe or to an open file, and its standard
// input inherited or connected to nothing (the null device).
//
// A child never outlives the tool unobserved: on Windows every child and everything it
// starts belongs to a job object of its own that kills them when it closes; on Linux every
// child leads a process group of its own and receives SIGKILL when the thread that started it
// ends (PR_SET_PDEATHSIG). Killing a child kills that whole job or group.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/os_error.hpp"

namespace kelvo_base::os {

// The platform's own string of arguments and environment entries: UTF-16 on Windows (which
// may hold unpaired surrogates), bytes elsewhere.
using OsString = std::filesystem::path::string_type;
using EnvironmentPairs = std::vector<std::pair<OsString, OsString>>;

OsString os_string_from_utf8(std::string_view text);
// Lossy: invalid UTF-8 or unpaired surrogates become U+FFFD.
std::string os_string_to_utf8(const OsString& text);

// The whole environment of this process in the order the system lists it, entries whose name
// begins with "=" included (Windows keeps per-drive folders in them). An entry is split at
// the first "=" after its first character.
EnvironmentPairs environment_pairs();

// The variables as a child gets them from a list: a later pair whose name equals an earlier
// one (without regard to case on Windows, exactly elsewhere) replaces the earlier value where
// it stands.
EnvironmentPairs merged_environment(const EnvironmentPairs& pairs);

// The command line that makes a Windows program's C runtime see exactly these arguments
// (CommandLineToArgvW / the CRT rules: backslashes are literal unless they precede a
// quotation mark). Pure, so that it can be tested on every host.
std::u16string windows_command_line(const std::vector<std::u16string>& args);

// Wine, which runs the Windows build on Linux hosts, now and then fails a process start with an
// internal error (ERROR_INTERNAL_ERROR) that Windows does not give for a program that exists.
// Runs `start` (a start that gives 0 once the process runs, else the system's error code) and,
// on that error, tries again, up to twice; gives the last try's answer. Pure as well.
inline constexpr std::uint32_t kStartInternalError = 1359;
std::uint32_t start_retrying_internal_error(const std::function<std::uint32_t()>& start);

// An environment block as CreateProcessW wants it: "name=value" entries sorted by name
// without regard to case, each ended by a NUL, and a final NUL. Pure as well.
std::u16string windows_environment_block(const std::vector<std::pair<std::u16string, std::u16string>>& env);

// The reading end of a pipe, owned. Reads block; 0 bytes means every writer has gone.
class PipeReader {
 public:
  PipeReader() = default;
  ~PipeReader();
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool is_open() const;
  // An interrupted read is reported with the interrupted class for the caller to repeat.
  OsResult<std::size_t> read(void* buffer, std::size_t size);
  void close();

 private:
  friend class Child;
  friend struct PipePair;
  std::intptr_t handle_ = -1;
};

// The writing end of a pipe, owned.
class PipeWriter {
 public:
  PipeWriter() = default;
  ~PipeWriter();
  PipeWriter(PipeWriter&& other) noexcept;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  bool is_open() const;
  OsResult<void> write_all(const void* data, std::size_t size);
  void close();

 private:
  friend class Child;
  friend struct PipePair;
  std::intptr_t handle_ = -1;
};

// An anonymous pipe whose ends are not inherited by children (close-on-exec).
struct PipePair {
  PipeReader reader;
  PipeWriter writer;
  static OsResult<PipePair> create();
};

// A program file opened for starting. On Windows it is opened so that nobody may write,
// rename or delete it while it is held; on Linux the child is executed from this very
// descriptor (execveat), so a file renamed into its place afterwards is not what runs.
// Reading it (for hashing) reads what will run.
class ProgramFile {
 public:
  ProgramFile() = default;
  ~ProgramFile();
  ProgramFile(ProgramFile&& other) noexcept;
  ProgramFile& operator=(ProgramFile&& other) noexcept;
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;

  // A relative path is taken against the tool's working folder.
  static OsResult<ProgramFile> open(const std::filesystem::path& program);
  bool is_open() const;
  // The absolute path it was opened with.
  const std::filesystem::path& path() const { return path_; }
  // Reads from the start on the first call and onwards; 0 at the end.
  OsResult<std::size_t> read(void* buffer, std::size_t size);

 private:
  friend class Child;
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

// Null: the null device.
enum class ChildOutput { Inherit, Pipe, File, Null };

struct ChildSpec {
  // The program (argv[0] as the child sees it) and its arguments; never empty.
  std::vector<OsString> args;
  // The opened program; it is what runs, whatever args[0] says.
  ProgramFile* program = nullptr;
  std::filesystem::path cwd;
  // None: the child inherits this process's environment; else exactly these variables. A
  // later pair whose name equals an earlier one (without regard to case on Windows) replaces
  // it.
  std::optional<EnvironmentPairs> env;
  // Windows process creation flags, passed unchanged. Elsewhere BELOW_NORMAL_PRIORITY_CLASS
  // (0x4000) lowers the child's scheduling priority and the rest mean nothing.
  std::uint32_t creation_flags = 0;
  // Standard input from the null device instead of this process's own, for a tool that must
  // never read (or wait on) what the tool itself is given.
  bool stdin_null = false;
  ChildOutput stdout_mode = ChildOutput::Inherit;
  ChildOutput stderr_mode = ChildOutput::Inherit;
  // For ChildOutput::File: an open file the child writes to; the caller keeps it.
  const File* stdout_file = nullptr;
  const File* stderr_file = nullptr;
  // A child meant to outlive this process: on Windows it gets no job object of ours (the
  // creation flags decide whether it leaves an outer one), on Linux it leads a session of its
  // own (so that signals to this process's group or terminal do not reach it) and does not
  // die with the thread that started it. kill_all_children passes it over.
  bool detached = false;
  // Handles (Windows; each already inheritable) or descriptors (Linux) besides the standard
  // streams that the child receives under the same value. Nothing else this process has open
  // reaches a child.
  std::vector<std::intptr_t> inherited;
};

inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x00004000;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// A started child, move-only. Its destructor kills whatever is left of it (see kill) and
// reaps it.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  static OsResult<Child> spawn(const ChildSpec& spec);

  std::uint32_t pid() const { return pid_; }
  // The reading ends of the piped streams; each can be taken once.
  PipeReader take_stdout();
  PipeReader take_stderr();

  // Without waiting: the exit code once the child has ended. The child is not reaped, so its
  // process id stays its own until wait(). The code is the unsigned 32-bit value Windows
  // reports; on Linux the exit status, or 128 + the signal number for a child killed by one.
  OsResult<std::optional<std::uint32_t>> try_wait();
  // The processor time the child has used so far, user and system (on Linux with that of the
  // children it has waited for), until it is reaped; none when it cannot be read. Its growth
  // tells a child at work, however slowly a busy machine lets it run, from one that waits on
  // nothing.
  std::optional<std::chrono::nanoseconds> cpu_time() const;
  // Kills the child and everything still in its job or process group. Failures are ignored.
  void kill();
  // Blocks until the child has ended, then reaps it; failures are ignored. Returns the exit
  // code when it could be read.
  std::optional<std::uint32_t> wait();
  // Lets a detached child run on: this process's handles of it (and its pipes) are closed
  // without killing it or waiting for it.
  void forget();

 private:
  void release();
  std::uint32_t pid_ = 0;
  std::intptr_t process_ = -1;  // Windows: process handle; Linux: unused
  std::intptr_t job_ = -1;      // Windows: the child's job object
  bool reaped_ = false;
  std::optional<std::uint32_t> exit_code_;
  PipeReader out_;
  PipeReader err_;
};

// Another process to wait for (not a child of this one): opened with SYNCHRONIZE on Windows,
// as a pidfd on Linux, so that a later reuse of its id cannot be mistaken for it.
class ProcessWatch {
 public:
  ProcessWatch() = default;
  ~ProcessWatch();
  ProcessWatch(ProcessWatch&& other) noexcept;
  ProcessWatch& operator=(ProcessWatch&& other) noexcept;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // An id outside the platform's range fails with its invalid-parameter error (87 on
  // Windows, EINVAL elsewhere); a process that has ended or may not be watched, with the
  // system's error.
  static OsResult<ProcessWatch> open(std::int64_t pid);
  // Blocks until the process has ended: true; false when the wait itself failed.
  bool wait_for_end();

 private:
  std::intptr_t handle_ = -1;
};

// The null device opened for writing, for a child whose output nobody reads (ChildOutput::File).
OsResult<File> null_device_for_output();

// Waiting for the process behind a handle this process inherited (Windows: a process handle;
// Linux: a pidfd), which its starter named together with its process id.
enum class InheritedWait { Ended, TimedOut, OtherProcess };
// OtherProcess, with the handle left open, when the handle does not lead to a process with
// that id; otherwise waits for its end, giving up (TimedOut) only once it has used no processor
// time for `timeout_ms` (0xFFFFFFFF: never), and closes the handle. A process still at work on
// a busy machine is waited for however long it takes. Linux cannot tell the id of a pidfd
// whose process has already ended and answers Ended for it: there is nothing left to wait for.
OsResult<InheritedWait> wait_for_inherited_process(std::uint64_t handle, std::uint32_t pid, std::uint32_t timeout_ms);

// Whether another process holds the file open in a way that forbids replacing it. Windows: an
// open for reading and writing that shares nothing fails with a sharing or lock violation.
// Linux: an open for writing fails because the file is a running program (ETXTBSY). Every
// other failure (no such file, no access) answers false.
bool held_against_replacement(const std::filesystem::path& p);
// A handle of this process that a child can inherit to confirm who started it and to wait for
// its end: on Windows a duplicate of the process handle with only SYNCHRONIZE and
// PROCESS_QUERY_LIMITED_INFORMATION, marked inheritable; on Linux a pidfd (close-on-exec: it
// reaches only a child that names it in ChildSpec::inherited). Closed when the value goes.
class SelfHandle {
 public:
  SelfHandle() = default;
  ~SelfHandle();
  SelfHandle(SelfHandle&& other) noexcept;
  SelfHandle& operator=(SelfHandle&& other) noexcept;
  SelfHandle(const SelfHandle&) = delete;
  SelfHandle& operator=(const SelfHandle&) = delete;

  static OsResult<SelfHandle> open();
  // The handle's or descriptor's value, as the child receives it.
  std::intptr_t value() const { return handle_; }
  void close();

 private:
  std::intptr_t handle_ = -1;
};

// Puts this process into a job object that kills every member when its last handle closes,
// so that whatever this process starts from now on ends when it ends, however it ends. The
// handle is kept until the process ends. A second call does nothing. On Linux every child
// already dies with its starting thread (PR_SET_PDEATHSIG); nothing more is done there.
OsResult<void> bind_lifetime_to_process();

// Names the calling thread for debuggers and process listings (Linux keeps 15 bytes of it).
void set_current_thread_name(std::string_view name);

// Whether a process with this id exists and has not ended (a zombie counts as ended).
bool process_running(std::uint32_t pid);

// The calling thread's id, for thread_ready.
std::uint64_t calling_thread_id();
// Whether that thread of this process is running or ready to run, waiting only for a processor:
// on a busy machine a thread can wait for one for seconds, and still moves on. False while it
// waits in the kernel for anything else (a file system's answer), once it has ended, and where
// the system does not tell (Windows).
bool thread_ready(std::uint64_t id);

#ifndef _WIN32
// What the kernel's stat line of a process (/proc/<pid>/stat) tells of it. The times are in
// clock ticks (sysconf(_SC_CLK_TCK) a second).
struct ProcessStat {
  char state = 0;  // R, S, D, T, Z (ended, not yet waited for), X ...
  std::uint32_t parent = 0;
  std::uint32_t group = 0;  // its process group
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  // Those of its children that it has waited for.
  std::uint64_t waited_user_ticks = 0;
  std::uint64_t waited_system_ticks = 0;
  // When it started, since boot: with the id, it names one process, since ids are given again.
  std::uint64_t start_ticks = 0;
  friend bool operator==(const ProcessStat&, const ProcessStat&) = default;

  // Its processor time with that of the children it waited for.
  std::uint64_t cpu_ticks() const { return user_ticks + system_ticks + waited_user_ticks + waited_system_ticks; }
};

// Reads a stat line: "pid (name) state parent group ...". The name is the one the process gave
// itself and may hold anything, spaces and parentheses included, so the fields are read after
// the line's last ")". None when a field up to the start time is missing, a number is not one,
// or the line ends with the start time: the kernel writes more fields after it, so that line
// was cut short, perhaps inside the number.
std::optional<ProcessStat> parse_process_stat(std::string_view line);
// The stat line of a process read and parsed; none when it cannot be read (the process has
// ended, or this one may not see it).
std::optional<ProcessStat> process_stat(std::uint32_t pid);
#endif

// Kills every child that this process started and that is still running, with whatever it
// started in turn. For a process about to end at once.
void kill_all_children();

}  // namespace kelvo_base::os
