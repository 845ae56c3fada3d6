#include "support/run_program.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_activity.hpp"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
extern char** environ;
#endif

namespace kelvo_test {

#ifdef _WIN32

namespace {

HANDLE inheritable(const std::filesystem::path& p, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(p.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a capture file");
  return h;
}

ProgramRun run_once(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::string& stdin_bytes, std::chrono::milliseconds time_limit) {
  TempDir dir;
  write_file(dir / "in", stdin_bytes);
  HANDLE in = inheritable(dir / "in", false);
  HANDLE out = inheritable(dir / "out", true);
  HANDLE err = inheritable(dir / "err", true);
  std::vector<std::u16string> argv{std::u16string(program.native().begin(), program.native().end())};
  for (const std::string& a : args) argv.push_back(kelvo_base::os::utf8_to_utf16(a));
  const std::u16string line = kelvo_base::os::windows_command_line(argv);
  std::wstring command(line.begin(), line.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  // A job holds the program and all it starts, so that their work is seen and a program given
  // up on ends with them. It ends nothing when closed, and the program's own starts may still
  // leave it (the update helper, meant to outlive the tool), as they could without it.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (job != nullptr && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    job = nullptr;
  }
  PROCESS_INFORMATION pi{};
  const DWORD refused = start_inheriting(program, command, &si, &pi, CREATE_SUSPENDED);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (refused != 0) {
    if (job != nullptr) CloseHandle(job);
    throw std::runtime_error("cannot start " + kelvo_base::os::path_to_utf8(program) + ": error " + std::to_string(refused));
  }
  // Where the system will not nest jobs, the program runs without one and is seen alone.
  if (job != nullptr && !AssignProcessToJobObject(job, pi.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(pi.hThread);
  ProgramRun run;
  TreeActivity tree(pi.dwProcessId, pi.hProcess, job);
  tree.watch_file(dir / "out");
  tree.watch_file(dir / "err");
  const DWORD look_every = time_limit.count() > 0 ? 200 : INFINITE;
  while (WaitForSingleObject(pi.hProcess, look_every) == WAIT_TIMEOUT) {
    if (!tree.still_for(time_limit)) continue;
    run.timed_out = true;
    tree.kill_all();
    WaitForSingleObject(pi.hProcess, INFINITE);
    break;
  }
  if (job != nullptr) CloseHandle(job);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (K32GetProcessMemoryInfo(pi.hProcess, &counters, sizeof counters)) run.peak_memory = counters.PeakWorkingSetSize;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  run.status = static_cast<int>(code);
  run.out = read_file(dir / "out");
  run.err = read_file(dir / "err");
  return run;
}

}  // namespace

// Wine now and then fails to start a process with an internal error (ERROR_INTERNAL_ERROR from
// CreateProcess, on idle and loaded machines alike), which Windows does not give for a program
// that exists. Its own start is tried again (start_inheriting), as the product's starts are; a
// program of ours whose start of another failed so every time stops there and names the failure.
// Under Wine such a run is run again, up to twice; a run that fails for any other reason, or in
// the same way three times, is returned as it is.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::string& stdin_bytes, std::chrono::milliseconds time_limit) {
  ProgramRun run = run_once(program, args, stdin_bytes, time_limit);
  for (int again = 0; again < 2 && run.status != 0 && running_under_wine(); ++again) {
    constexpr std::string_view kWineStartFailure = "[WinError 1359]";
    if (run.out.find(kWineStartFailure) == std::string::npos && run.err.find(kWineStartFailure) == std::string::npos)
      break;
    run = run_once(program, args, stdin_bytes, time_limit);
  }
  return run;
}

std::filesystem::path build_tree_path(const std::string& host_path) {
  std::string p = host_path;
  if (!p.empty() && p.front() == '/') p = "Z:" + p;
  return kelvo_base::os::path_from_utf8(p).make_preferred();
}

#else

namespace {

// The most memory a process has held so far (VmHWM), read again and again from its status file
// opened once. The run's loop asks every few milliseconds for as long as the program runs: a
// stream opened each time allocated its buffer anew each time, which under the sanitizers (whose
// quarantine hands out fresh pages) cost the waiting test more than the program it waited for.
class PeakResident {
 public:
  explicit PeakResident(pid_t pid)
      : fd_(::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~PeakResident() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeakResident(const PeakResident&) = delete;
  PeakResident& operator=(const PeakResident&) = delete;

  // 0 once the process has ended (its status then holds no memory lines) or cannot be read.
  std::uint64_t now() const {
    if (fd_ < 0) return 0;
    char text[8192];
    ssize_t n;
    do {
      n = ::pread(fd_, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    text[n] = '\0';
    constexpr std::string_view kKey = "\nVmHWM:";
    const char* at = std::strstr(text, kKey.data());
    return at == nullptr ? 0 : std::strtoull(at + kKey.size(), nullptr, 10) * 1024;  // kB
  }

 private:
  int fd_;
};

}  // namespace

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::string& stdin_bytes, std::chrono::milliseconds time_limit) {
  TempDir dir;
  write_file(dir / "in", stdin_bytes);
  const std::string in = (dir / "in").native(), out = (dir / "out").native(), err = (dir / "err").native();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Nothing else this test program has open goes with it: a file another thread of the test has
  // open at that moment (a package file it reads, say) would stay open in the program for its
  // whole run, and the tool's check for the running game would find that program holding it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> owned;
  owned.push_back(program.native());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A process group of its own: what the program starts stays in it unless it leaves, and a
  // program given up on is ended with all of it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + program.native());
  ProgramRun run;
  int status = 0;
  TreeActivity tree(static_cast<std::uint32_t>(pid));
  tree.watch_file(out);
  tree.watch_file(err);
  const PeakResident peak(pid);
  for (;;) {
    // The peak is read from the program's own memory while it runs: what wait4 reports would
    // include this process's, which the child shared until it started the program.
    run.peak_memory = std::max(run.peak_memory, peak.now());
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) throw std::runtime_error("cannot wait for " + program.native());
    if (time_limit.count() > 0 && tree.still_for(time_limit)) {
      run.timed_out = true;
      tree.kill_all();
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(dir / "out");
  run.err = read_file(dir / "err");
  return run;
}

std::filesystem::path build_tree_path(const std::string& host_path) { return std::filesystem::path(host_path); }

#endif

std::string without_wine_notes(const std::string& err, std::string_view note_prefix) {
  if (!running_under_wine()) return err;
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    const auto end = err.find('\n', start);
    const std::size_t next = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + start, next - start);
    if (!line.starts_with(note_prefix)) kept += line;
    start = next;
  }
  return kept;
}

std::optional<std::filesystem::path> host_program(const std::string& name) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  if (!running_under_wine()) return std::nullopt;
  for (const char* folder : {"Z:/usr/bin/", "Z:/usr/local/bin/"}) {
    const fs::path candidate = kelvo_base::os::path_from_utf8(folder + name).make_preferred();
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
#else
  const auto path = kelvo_base::os::environment_variable("PATH");
  if (!path) return std::nullopt;
  for (std::size_t start = 0; start <= path->size();) {
    const std::size_t end = std::min(path->find(':', start), path->size());
    const fs::path candidate = fs::path(path->substr(start, end - start)) / name;
    std::error_code ec;
    if (end > start && fs::is_regular_file(candidate, ec)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
#endif
}

}  // namespace kelvo_test
