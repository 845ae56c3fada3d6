/*
 * Starts a child program with its standard input and output on two pipes, once for Windows and
 * once for POSIX behind the same class. start() hands the child one end of each pipe and keeps the
 * other two in State; read_line() takes output through a buffer held between calls, and wait()
 * collects the exit code once and remembers it. Destruction and move assignment close the input
 * before waiting, since a child that reads until its input ends would otherwise never finish. The
 * free functions find the fakes and turn paths into the host's form.
 */
#include "support/child_process.hpp"

#include <stdexcept>
#include <utility>

#include "kelvo_base/os/process.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/build_tree.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kelvo_test {

#ifdef _WIN32

struct ChildProcess::State {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr;   // our end of the child's standard input
  HANDLE out = nullptr;  // our end of the child's standard output
  // Bytes already read from the pipe but not yet returned as a line.
  std::string buffered;
  bool waited = false;
  int code = -1;
};

namespace {

// Nulls the handle, so that closing it a second time does nothing.
void close_handle(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

}  // namespace

ChildProcess ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  // Our two ends must not be inherited: a child holding the write end of its own input would never
  // see that input end.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  std::vector<std::u16string> argv{std::u16string(program.native().begin(), program.native().end())};
  for (const std::string& a : args) argv.push_back(kelvo_base::os::utf8_to_utf16(a));
  const std::u16string line = kelvo_base::os::windows_command_line(argv);
  // CreateProcessW may write into the command line, so it gets a buffer that can be changed.
  std::wstring command(line.begin(), line.end());

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const DWORD err = start_inheriting(program, command, &si, &pi);
  // The child has its own copies now. While we held the write end of its output, read_line() would
  // never reach the end.
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (err != 0) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    throw std::runtime_error("cannot start " + kelvo_base::os::path_to_utf8(program) + ": error " + std::to_string(err));
  }
  CloseHandle(pi.hThread);
  auto state = std::make_unique<State>();
  state->process = pi.hProcess;
  state->pid = pi.dwProcessId;
  state->in = in_write;
  state->out = out_read;
  return ChildProcess(std::move(state));
}

std::uint32_t ChildProcess::pid() const { return state_->pid; }

std::string ChildProcess::read_line() {
  for (;;) {
    auto nl = state_->buffered.find('\n');
    if (nl != std::string::npos) {
      std::string line = state_->buffered.substr(0, nl);
      state_->buffered.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buf[256];
    DWORD got = 0;
    // A broken pipe or zero bytes means the end: an unterminated last line is returned first, and
    // each call after that gives an empty string.
    if (!ReadFile(state_->out, buf, sizeof buf, &got, nullptr) || got == 0) return std::exchange(state_->buffered, {});
    state_->buffered.append(buf, got);
  }
}

void ChildProcess::close_stdin() { close_handle(state_->in); }

int ChildProcess::wait() {
  if (!state_->waited) {
    WaitForSingleObject(state_->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(state_->process, &code);
    state_->code = static_cast<int>(code);
    state_->waited = true;
    // The exit code is kept, so later calls need neither handle; output not read by now is gone,
    // apart from what is buffered.
    close_handle(state_->process);
    close_handle(state_->out);
  }
  return state_->code;
}

unsigned long start_inheriting(const std::filesystem::path& program, std::wstring& command, void* startup_info,
                               void* process_information, unsigned long creation_flags) {
  return kelvo_base::os::start_retrying_internal_error([&]() -> std::uint32_t {
    return CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, creation_flags, nullptr, nullptr,
                          static_cast<STARTUPINFOW*>(startup_info),
                          static_cast<PROCESS_INFORMATION*>(process_information))
               ? 0
               : GetLastError();
  });
}

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string host_path_text(const std::filesystem::path& path) {
  if (!running_under_wine()) return kelvo_base::os::path_to_utf8(path);
  using ToUnix = char*(CDECL*)(const wchar_t*);
  const auto to_unix =
      reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return {};
  char* unix_name = to_unix(path.c_str());
  if (!unix_name) return {};
  std::string text(unix_name);
  // The name comes from the process heap, so it is freed there once copied.
  HeapFree(GetProcessHeap(), 0, unix_name);
  return text;
}

std::filesystem::path fake_program(const std::string& name) {
  std::string dir = binary_dir();
  // The build tree is a host path; Wine shows the host's root as drive Z:.
  if (!dir.empty() && dir.front() == '/') dir = "Z:" + dir;
  // With a build folder of /b, the name echo gives Z:\b\fakes\echo.exe; make_preferred turns the
  // slashes round.
  return (kelvo_base::os::path_from_utf8(dir) / "fakes" / kelvo_base::os::path_from_utf8(name + ".exe")).make_preferred();
}

#else

struct ChildProcess::State {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buffered;
  bool waited = false;
  int code = -1;
};

namespace {
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

ChildProcess ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these ends out of programs started on other threads; the copies dup2 makes
  // at 0 and 1 do not carry the flag and so reach the child.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Only the two pipes go with it (see run_program: another thread's open files would too).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The strings are all in place before their addresses are taken, as a growing vector would move
  // them and leave argv dangling.
  std::vector<std::string> owned;
  owned.push_back(program.native());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start " + program.native() + ": error " + std::to_string(rc));
  }
  auto state = std::make_unique<State>();
  state->pid = pid;
  state->in = in_pipe[1];
  state->out = out_pipe[0];
  return ChildProcess(std::move(state));
}

std::uint32_t ChildProcess::pid() const { return static_cast<std::uint32_t>(state_->pid); }

std::string ChildProcess::read_line() {
  for (;;) {
    auto nl = state_->buffered.find('\n');
    if (nl != std::string::npos) {
      std::string line = state_->buffered.substr(0, nl);
      state_->buffered.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    ssize_t got = ::read(state_->out, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is not the end of the output.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::exchange(state_->buffered, {});
    state_->buffered.append(buf, static_cast<std::size_t>(got));
  }
}

void ChildProcess::close_stdin() { close_fd(state_->in); }

int ChildProcess::wait() {
  if (!state_->waited) {
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gets 128 plus the signal's number, as shells report it: SIGKILL,
    // 9, gives 137.
    state_->code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    state_->waited = true;
    close_fd(state_->out);
  }
  return state_->code;
}

bool running_under_wine() { return false; }

std::string host_path_text(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path fake_program(const std::string& name) {
  return std::filesystem::path(binary_dir()) / "fakes" / name;
}

#endif

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from object holds no State, so it may only be destroyed or assigned to; the other
// methods would dereference null.
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, or it would be left running with nobody to reap it.
    if (state_) {
      close_stdin();
      wait();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  close_stdin();
  wait();
}

}  // namespace kelvo_test
