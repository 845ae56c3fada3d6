// Child processes on Linux: fork and execveat from the opened program file, close-on-exec
// pipes, one process group per child, SIGKILL to the child when its starting thread ends.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/os/process.hpp"

extern char** environ;

namespace kelvo_base::os {

namespace {

// Process groups of the children still running, for kill_all_children. A group is removed
// before its leader is reaped, so a reused process id is never signalled.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::set<pid_t>& registry() {
  static std::set<pid_t> groups;
  return groups;
}

void close_fd(std::intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

OsResult<std::size_t> read_fd(int fd, void* buffer, std::size_t size) {
  const ssize_t n = ::read(fd, buffer, size);
  if (n < 0) return std::unexpected(OsError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

// Child side after fork: only async-signal-safe calls until execveat.
[[noreturn]] void child_fail(int report_fd, int err) {
  const ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Puts fd on target, clearing close-on-exec even when it already is target.
bool move_to(int fd, int target) {
  if (fd == target) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(fd, target) >= 0;
}

}  // namespace

// ---- pipes ----

PipeReader::~PipeReader() { close(); }
PipeReader::PipeReader(PipeReader&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool PipeReader::is_open() const { return handle_ >= 0; }
void PipeReader::close() { close_fd(handle_); }
OsResult<std::size_t> PipeReader::read(void* buffer, std::size_t size) {
  return read_fd(static_cast<int>(handle_), buffer, size);
}

PipeWriter::~PipeWriter() { close(); }
PipeWriter::PipeWriter(PipeWriter&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool PipeWriter::is_open() const { return handle_ >= 0; }
void PipeWriter::close() { close_fd(handle_); }
OsResult<void> PipeWriter::write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

OsResult<PipePair> PipePair::create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError::from_errno(errno));
  PipePair pair;
  pair.reader.handle_ = fds[0];
  pair.writer.handle_ = fds[1];
  return pair;
}

// ---- program files ----

ProgramFile::~ProgramFile() { close_fd(handle_); }
ProgramFile::ProgramFile(ProgramFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}
ProgramFile& ProgramFile::operator=(ProgramFile&& other) noexcept {
  if (this != &other) {
    close_fd(handle_);
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool ProgramFile::is_open() const { return handle_ >= 0; }

OsResult<ProgramFile> ProgramFile::open(const std::filesystem::path& program) {
  ProgramFile f;
  std::error_code ec;
  f.path_ = program.is_absolute() ? program : std::filesystem::absolute(program, ec);
  if (ec) return std::unexpected(OsError::from_errno(ec.value()));
  // O_NONBLOCK: a FIFO at the program's name would hold the open until a writer came. Only a
  // regular file can run; a FIFO or a device (a link to /dev/zero) is refused before anything
  // reads it, since hashing one would wait or read for ever.
  const int fd = ::open(f.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(OsError::from_errno(errno));
  f.handle_ = fd;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(OsError::from_errno(EACCES));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file(f.path_));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(OsError::from_errno(errno));
  return f;
}

OsResult<std::size_t> ProgramFile::read(void* buffer, std::size_t size) {
  return read_fd(static_cast<int>(handle_), buffer, size);
}

// ---- children ----

Child::~Child() { release(); }

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      process_(other.process_),
      job_(other.job_),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  other.pid_ = 0;
  other.reaped_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    process_ = other.process_;
    job_ = other.job_;
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    other.pid_ = 0;
    other.reaped_ = true;
  }
  return *this;
}

void Child::release() {
  if (pid_ != 0 && !reaped_) {
    kill();
    wait();
  }
  pid_ = 0;
}

PipeReader Child::take_stdout() { return std::move(out_); }
PipeReader Child::take_stderr() { return std::move(err_); }

OsResult<Child> Child::spawn(const ChildSpec& spec) {
  if (spec.args.empty()) return std::unexpected(OsError::from_errno(EINVAL));

  ProgramFile own;
  ProgramFile* program = spec.program;
  if (program == nullptr) {
    auto opened = ProgramFile::open(spec.args.front());
    if (!opened) return std::unexpected(opened.error());
    own = std::move(*opened);
    program = &own;
  }

  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 1);
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (spec.env) {
    const EnvironmentPairs merged = merged_environment(*spec.env);
    env_storage.reserve(merged.size());
    for (const auto& [name, value] : merged) env_storage.push_back(name + "=" + value);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const std::string cwd = spec.cwd.native();

  PipePair out_pipe, err_pipe;
  if (spec.stdout_mode == ChildOutput::Pipe) {
    auto p = PipePair::create();
    if (!p) return std::unexpected(p.error());
    out_pipe = std::move(*p);
  }
  if (spec.stderr_mode == ChildOutput::Pipe) {
    auto p = PipePair::create();
    if (!p) return std::unexpected(p.error());
    err_pipe = std::move(*p);
  }
  auto report = PipePair::create();
  if (!report) return std::unexpected(report.error());
  // Above 2, so that moving the output descriptors cannot clobber them.
  struct NullGuard {
    int fd = -1;
    ~NullGuard() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto open_null = [](int flags, NullGuard& guard) -> OsResult<void> {
    const int opened = ::open("/dev/null", flags | O_CLOEXEC);
    if (opened < 0) return std::unexpected(OsError::from_errno(errno));
    guard.fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(opened);
    if (guard.fd < 0) return std::unexpected(OsError::from_errno(saved));
    return {};
  };
  NullGuard null_guard, null_out_guard, null_err_guard;
  if (spec.stdin_null) {
    if (auto r = open_null(O_RDONLY, null_guard); !r) return std::unexpected(r.error());
  }
  if (spec.stdout_mode == ChildOutput::Null) {
    if (auto r = open_null(O_WRONLY, null_out_guard); !r) return std::unexpected(r.error());
  }
  if (spec.stderr_mode == ChildOutput::Null) {
    if (auto r = open_null(O_WRONLY, null_err_guard); !r) return std::unexpected(r.error());
  }
  const int null_fd = null_guard.fd;

  auto output_fd = [](ChildOutput mode, const PipePair& pipe, const File* file, int null_out) {
    switch (mode) {
      case ChildOutput::Pipe: return static_cast<int>(pipe.writer.handle_);
      case ChildOutput::File: return file->native();
      case ChildOutput::Null: return null_out;
      case ChildOutput::Inherit: break;
    }
    return -1;
  };
  const int out_fd = output_fd(spec.stdout_mode, out_pipe, spec.stdout_file, null_out_guard.fd);
  const int err_fd = output_fd(spec.stderr_mode, err_pipe, spec.stderr_file, null_err_guard.fd);
  const bool detached = spec.detached;
  std::vector<int> inherited;
  inherited.reserve(spec.inherited.size());
  for (std::intptr_t fd : spec.inherited) inherited.push_back(static_cast<int>(fd));
  const std::size_t inherited_count = inherited.size();
  const int* const inherited_fds = inherited.data();
  const int program_fd = static_cast<int>(program->handle_);
  const int report_fd = static_cast<int>(report->writer.handle_);
  const pid_t parent = ::getpid();
  const bool lower_priority = (spec.creation_flags & kBelowNormalPriorityClass) != 0;
  char** const child_env = spec.env ? envp.data() : environ;

  std::unique_lock lock(registry_mutex());
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(OsError::from_errno(errno));
  if (pid == 0) {
    if (detached) {
      // A session of its own: no signal to this process's group or terminal reaches it.
      if (::setsid() < 0) child_fail(report_fd, errno);
    } else {
      ::setpgid(0, 0);
      // The child dies with the thread that started it, as a job object's member dies with
      // the job's last handle.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Both descriptors may need moving; 1 first cannot clobber err_fd unless it is 1 itself.
    int err_src = err_fd;
    if (err_src == 1 && out_fd >= 0) {
      err_src = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
      if (err_src < 0) child_fail(report_fd, errno);
    }
    if (out_fd >= 0 && !move_to(out_fd, 1)) child_fail(report_fd, errno);
    if (err_src >= 0 && !move_to(err_src, 2)) child_fail(report_fd, errno);
    if (null_fd >= 0 && !move_to(null_fd, 0)) child_fail(report_fd, errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report_fd, errno);
    if (lower_priority) {
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, 0);
      if (errno == 0) ::setpriority(PRIO_PROCESS, 0, now + 5 > 19 ? 19 : now + 5);
    }
    // Nothing else this process has open reaches the program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    for (std::size_t i = 0; i < inherited_count; ++i)
      if (::fcntl(inherited_fds[i], F_SETFD, 0) != 0) child_fail(report_fd, errno);
    ::syscall(SYS_execveat, program_fd, "", argv.data(), child_env, AT_EMPTY_PATH);
    child_fail(report_fd, errno);
  }
  // Set here too, so the group exists before the parent can signal it. A detached child makes
  // its own session, which a group set from here would prevent.
  if (!detached) {
    ::setpgid(pid, pid);
    registry().insert(pid);
  }
  lock.unlock();

  report->writer.close();
  out_pipe.writer.close();
  err_pipe.writer.close();

  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    const ssize_t n = ::read(static_cast<int>(report->reader.handle_), reinterpret_cast<char*>(&child_errno) + got,
                             sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }

  Child child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  if (got == sizeof child_errno) {
    child.wait();
    return std::unexpected(OsError::from_errno(child_errno));
  }
  child.out_ = std::move(out_pipe.reader);
  child.err_ = std::move(err_pipe.reader);
  return child;
}

void Child::forget() {
  if (pid_ != 0 && !reaped_) {
    std::lock_guard lock(registry_mutex());
    registry().erase(static_cast<pid_t>(pid_));
  }
  // Not reaped: its process id stays taken until this process ends or reaps it.
  reaped_ = true;
  pid_ = 0;
  out_.close();
  err_.close();
}

OsResult<std::optional<std::uint32_t>> Child::try_wait() {
  if (exit_code_) return exit_code_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::unexpected(OsError::from_errno(errno));
  }
  if (info.si_pid == 0) return std::optional<std::uint32_t>();
  if (info.si_code == CLD_EXITED) {
    exit_code_ = static_cast<std::uint32_t>(info.si_status);
  } else {
    exit_code_ = 128U + static_cast<std::uint32_t>(info.si_status);
  }
  return exit_code_;
}

void Child::kill() {
  if (pid_ == 0 || reaped_) return;
  // The group outlives its leader while members remain; the leader, even ended, is not yet
  // reaped, so the group id still names this child's group.
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

std::optional<std::uint32_t> Child::wait() {
  if (pid_ == 0) return std::nullopt;
  if (reaped_) return exit_code_;
  {
    std::lock_guard lock(registry_mutex());
    registry().erase(static_cast<pid_t>(pid_));
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == static_cast<pid_t>(pid_) && !exit_code_) {
    if (WIFEXITED(status)) {
      exit_code_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      exit_code_ = 128U + static_cast<std::uint32_t>(WTERMSIG(status));
    }
  }
  return exit_code_;
}

namespace {

// How often a wait for an inherited process looks at its processor time.
constexpr std::uint32_t kInheritedLookMs = 100;

// The processor time a process has used so far, user and system, with that of the children it
// has waited for.
std::optional<std::chrono::nanoseconds> cpu_time_of(pid_t pid) {
  const auto stat = process_stat(static_cast<std::uint32_t>(pid));
  if (!stat) return std::nullopt;
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(stat->cpu_ticks() * (1000000000ULL / static_cast<std::uint64_t>(per_second))));
}

// A whole number of the stat line: decimal digits alone, within the type.
template <typename Number>
bool read_number(std::string_view field, Number& out) {
  if (field.empty()) return false;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), out);
  return error == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::optional<std::chrono::nanoseconds> Child::cpu_time() const {
  if (pid_ == 0 || reaped_) return std::nullopt;
  return cpu_time_of(static_cast<pid_t>(pid_));
}

bool process_running(std::uint32_t pid) {
  const auto stat = process_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

std::optional<ProcessStat> parse_process_stat(std::string_view line) {
  const auto name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // The fields after the name, from the state (the line's third field) to the start time (its
  // 22nd); the kernel separates them by one space and ends the line with a line feed. Thirty
  // more follow the start time, so a line that ends right after it was cut, maybe inside it.
  std::string_view fields[20];
  std::size_t count = 0;
  std::size_t at = name_end + 1;
  while (count < std::size(fields)) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\n')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\n') ++end;
    if (end >= line.size()) return std::nullopt;
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  const auto field = [&fields](int number) { return fields[number - 3]; };
  ProcessStat s;
  if (field(3).size() != 1) return std::nullopt;
  s.state = field(3)[0];
  if (!read_number(field(4), s.parent) || !read_number(field(5), s.group) || !read_number(field(14), s.user_ticks) ||
      !read_number(field(15), s.system_ticks) || !read_number(field(16), s.waited_user_ticks) ||
      !read_number(field(17), s.waited_system_ticks) || !read_number(field(22), s.start_ticks))
    return std::nullopt;
  return s;
}

namespace {

std::optional<ProcessStat> read_stat(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string line;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_process_stat(line);
}

}  // namespace

std::optional<ProcessStat> process_stat(std::uint32_t pid) { return read_stat("/proc/" + std::to_string(pid) + "/stat"); }

std::uint64_t calling_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

bool thread_ready(std::uint64_t id) {
  const auto stat = read_stat("/proc/self/task/" + std::to_string(id) + "/stat");
  return stat && stat->state == 'R';
}

void kill_all_children() {
  std::lock_guard lock(registry_mutex());
  for (pid_t group : registry()) {
    ::kill(-group, SIGKILL);
    ::kill(group, SIGKILL);
  }
}

ProcessWatch::~ProcessWatch() { close_fd(handle_); }
ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
  if (this != &other) {
    close_fd(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

OsResult<ProcessWatch> ProcessWatch::open(std::int64_t pid) {
  if (pid < 1 || pid > INT_MAX) return std::unexpected(OsError::from_errno(EINVAL));
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0) return std::unexpected(OsError::from_errno(errno));
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  ProcessWatch w;
  w.handle_ = fd;
  return w;
}

bool ProcessWatch::wait_for_end() {
  struct pollfd p{};
  p.fd = static_cast<int>(handle_);
  p.events = POLLIN;
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r > 0) return (p.revents & (POLLIN | POLLHUP)) != 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

OsResult<InheritedWait> wait_for_inherited_process(std::uint64_t handle, std::uint32_t pid,
                                                  std::uint32_t timeout_ms) {
  if (handle > static_cast<std::uint64_t>(INT_MAX)) return InheritedWait::OtherProcess;
  const int fd = static_cast<int>(handle);
  // A pidfd tells its process in its fdinfo ("Pid:\t<id>", -1 once the process has ended);
  // any other descriptor has no such line.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::optional<long long> named;
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("Pid:", 0) != 0) continue;
    try {
      named = std::stoll(line.substr(4));
    } catch (...) {
      named.reset();
    }
    break;
  }
  if (!named || (*named != -1 && *named != static_cast<long long>(pid))) return InheritedWait::OtherProcess;
  if (*named == -1) {
    ::close(fd);
    return InheritedWait::Ended;
  }
  struct pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  const bool unbounded = timeout_ms == 0xFFFFFFFFU;
  bounded_call::ProgressBound progress(std::chrono::milliseconds(unbounded ? 0 : timeout_ms));
  for (;;) {
    const int wait_ms = unbounded ? -1 : static_cast<int>(std::min<std::uint32_t>(timeout_ms, kInheritedLookMs));
    const int r = ::poll(&p, 1, wait_ms);
    if (r > 0) {
      ::close(fd);
      return InheritedWait::Ended;
    }
    if (r == 0) {
      // Still running: waited for while it uses processor time, however long it takes.
      const auto used = cpu_time_of(static_cast<pid_t>(pid));
      if (!progress.exceeded(used ? static_cast<std::uint64_t>(used->count()) : 0)) continue;
      ::close(fd);
      return InheritedWait::TimedOut;
    }
    if (errno != EINTR) {
      const OsError error = OsError::from_errno(errno);
      ::close(fd);
      return std::unexpected(error);
    }
  }
}

OsResult<File> null_device_for_output() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::from_errno(errno));
  return File::adopt(fd);
}

bool held_against_replacement(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ETXTBSY;
}

SelfHandle::~SelfHandle() { close(); }
SelfHandle::SelfHandle(SelfHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
SelfHandle& SelfHandle::operator=(SelfHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
void SelfHandle::close() { close_fd(handle_); }

OsResult<SelfHandle> SelfHandle::open() {
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0U);
  if (fd < 0) return std::unexpected(OsError::from_errno(errno));
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  SelfHandle h;
  h.handle_ = fd;
  return h;
}

OsResult<void> bind_lifetime_to_process() { return {}; }

void set_current_thread_name(std::string_view name) {
  const std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

EnvironmentPairs environment_pairs() {
  EnvironmentPairs pairs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=', 1);
    if (eq == std::string_view::npos) {
      pairs.emplace_back(std::string(entry), std::string());
    } else {
      pairs.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace kelvo_base::os
