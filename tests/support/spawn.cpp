/*
 * Starts a child process with pipes on its standard input and output, once with the Windows API
 * and once with POSIX calls, behind the same class. The constructor keeps one end of each pipe and
 * closes the child's ends. read_line collects raw chunks in a buffer and hands them out line by
 * line, so bytes past a line break wait there for the next call. finish closes the input before it
 * waits, so that a child reading to the end of its input can stop; the destructor calls it too.
 * Standard error is not piped and goes where the test's own goes.
 */
#include "support/spawn.hpp"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
extern char** environ;
#endif

namespace kelvo_test {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& s) {
  // MultiByteToWideChar fails on a length of zero, so empty text is answered here.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument the way the C runtime splits a command line.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  // An empty argument is quoted too, as "", or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

}  // namespace

struct Child::Impl {
  HANDLE process = nullptr;
  HANDLE in = nullptr;   // our end of the child's standard input
  HANDLE out = nullptr;  // our end of the child's standard output
  std::string buffer;
};

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args) : impl_(new Impl) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE child_in = nullptr, child_out = nullptr;
  if (!CreatePipe(&child_in, &impl_->in, &sa, 0) || !CreatePipe(&impl_->out, &child_out, &sa, 0)) {
    throw std::runtime_error("cannot create pipes");
  }
  // Both pipes were created inheritable. If the child inherited our end of its own input, closing
  // ours in finish would not give it the end of input.
  SetHandleInformation(impl_->in, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl_->out, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd;
  append_quoted(cmd, program.wstring());
  for (const auto& a : args) append_quoted(cmd, widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = child_in;
  si.hStdOutput = child_out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // Our copies of the child's ends must go: while we held the output's write end, read_line would
  // never see the end.
  CloseHandle(child_in);
  CloseHandle(child_out);
  if (!ok) throw std::runtime_error("cannot start " + program.string());
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
}

std::string Child::read_line() {
  for (;;) {
    auto nl = impl_->buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = impl_->buffer.substr(0, nl);
      impl_->buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buf[256];
    DWORD got = 0;
    // A last line without a break is returned here once; later calls return empty text.
    if (!ReadFile(impl_->out, buf, sizeof buf, &got, nullptr) || got == 0) {
      std::string rest;
      rest.swap(impl_->buffer);
      return rest;
    }
    impl_->buffer.append(buf, got);
  }
}

void Child::write_line(const std::string& line) {
  std::string text = line + "\n";
  DWORD done = 0;
  WriteFile(impl_->in, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

int Child::finish() {
  if (impl_->in) {
    CloseHandle(impl_->in);
    impl_->in = nullptr;
  }
  // A second call, such as the destructor's after a test's own, returns -1.
  if (!impl_->process) return -1;
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  CloseHandle(impl_->process);
  impl_->process = nullptr;
  return static_cast<int>(code);
}

Child::~Child() {
  finish();
  if (impl_->out) CloseHandle(impl_->out);
  delete impl_;
}

std::filesystem::path fake_program(const std::string& name) {
  std::string dir = KELVO_BINARY_DIR;
  // The build folder is a host path; under Wine the host's root is drive Z:.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  return std::filesystem::path(widen(dir)) / "fakes" / widen(name + ".exe");
}

#else

struct Child::Impl {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buffer;
};

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args) : impl_(new Impl) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps these descriptors out of the started program; the copies that dup2 makes
  // as 0 and 1 do not carry the flag.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create pipes");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  // argv points into these strings, so the vector must stay unchanged until posix_spawn returns.
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&impl_->pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  impl_->in = to_child[1];
  impl_->out = from_child[0];
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  // Writing to a child that has ended then fails with an error instead of killing the test
  // process.
  signal(SIGPIPE, SIG_IGN);
}

std::string Child::read_line() {
  for (;;) {
    auto nl = impl_->buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = impl_->buffer.substr(0, nl);
      impl_->buffer.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    ssize_t got = ::read(impl_->out, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::string rest;
      rest.swap(impl_->buffer);
      return rest;
    }
    impl_->buffer.append(buf, static_cast<std::size_t>(got));
  }
}

void Child::write_line(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(impl_->in, text.data(), text.size());
}

int Child::finish() {
  if (impl_->in >= 0) {
    ::close(impl_->in);
    impl_->in = -1;
  }
  if (impl_->pid < 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, which is then begun again.
  while (waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->pid = -1;
  // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Child::~Child() {
  finish();
  if (impl_->out >= 0) ::close(impl_->out);
  delete impl_;
}

std::filesystem::path fake_program(const std::string& name) {
  return std::filesystem::path(KELVO_BINARY_DIR) / "fakes" / name;
}

#endif

}  // namespace kelvo_test
