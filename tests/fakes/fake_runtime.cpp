// Stands in for the runtime executable, the release's shader tools and its device helper in
// tests. It does what a scenario file tells it, one step per line, and always records how it
// was started.
//
// Files beside the program (its own path with a suffix):
//   <program>.scenario     the steps; missing means: exit 0 at once
//   <program>.record       written at start: "pid N", "cwd X", "arg X" per argument and
//                          "env NAME=VALUE" per variable, texts escaped as below
//   <program>.grandchild   the process id of a grandchild started by "grandchild"
//
// Steps ("#" starts a comment line; TEXT takes the escapes \\ \n \r \t \xHH):
//   out TEXT | err TEXT          write the bytes to standard output / error, unbuffered
//   sleep MS                     sleep
//   spin MS                      keep the processor busy for MS without a word: a helper at
//                                work that writes nothing
//   flood out|err BYTES          write that many bytes of "x" in 64 KiB writes
//   write OPTION TEXT            write TEXT to the file named by the argument after OPTION
//   write-path PATH TEXT         write TEXT to PATH
//   wait-path PATH               look every 10 ms until PATH exists, however long that takes:
//                                a start held until its test lets it go
//   wait-cancel MS CODE          up to MS, look every 10 ms for the file named after
//                                "--cancel-file"; when it appears, exit with CODE
//   grandchild MS                start a copy of this program that keeps standard output and
//                                error open and sleeps MS
//   spin MS                      use MS milliseconds of processor time: a fixed amount of work,
//                                which a loaded machine spreads over a longer time
//   trickle COUNT MS             COUNT times: write "." to standard output, then sleep MS
//   child spin|sleep MS          start a copy of this program in a process group of its own (as
//                                the tool starts its children) that spins or sleeps MS, record
//                                its process id as "grandchild" does, and wait for it to end
//   exit CODE                    end with CODE (all 32 bits on Windows)
//   on ARG STEP...               the step only when ARG is one of the program's arguments, so
//                                that one scenario answers several kinds of start
//   once STEP...                 the step only in the first start that finds no
//                                <program>.once beside the program (that start writes it)
//   die                          Linux: end by SIGKILL; Windows: exit 3221225477
//   read-stdin                   read standard input to its end, then write "stdin N" (the
//                                byte count) to standard output
//   untar                        act as "tar -x -f ARCHIVE -C FOLDER MEMBER...": write each
//                                named member of the ustar ARCHIVE below FOLDER (files, folders
//                                and symbolic links, names taken as they stand); a member not in
//                                the archive is reported on standard error and ends with exit 1
// and the steps of the shader tools and the device helper in fake_runtime_shaders.cpp, and of the
// interior-sun prebuild in fake_runtime_sun.cpp.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime_steps.hpp"
#include "kelvo_base/os/process.hpp"

namespace {

std::string self_path;
std::vector<std::string> args;  // UTF-8

#ifdef _WIN32
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}
std::filesystem::path to_path(const std::string& s) { return std::filesystem::path(widen(s)); }
#else
std::filesystem::path to_path(const std::string& s) { return std::filesystem::path(s); }
#endif

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    if (c == 'n') out.push_back('\n');
    else if (c == 'r') out.push_back('\r');
    else if (c == 't') out.push_back('\t');
    else if (c == 'x' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

void write_stream(int which, const std::string& bytes) {
#ifdef _WIN32
  HANDLE h = GetStdHandle(which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr)) return;
    done += wrote;
  }
#else
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(which, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
#endif
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(to_path(path), std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string option_value(const std::string& option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return {};
}

[[noreturn]] void exit_with(std::uint32_t code) {
#ifdef _WIN32
  ExitProcess(code);
#else
  std::_Exit(static_cast<int>(code & 0xFF));
#endif
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The processor time this process has used, in milliseconds.
std::uint64_t processor_ms() {
#ifdef _WIN32
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  return (ticks(kernel) + ticks(user)) / 10'000;  // 100 ns units
#else
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<std::uint64_t>(used.tv_sec) * 1000 + static_cast<std::uint64_t>(used.tv_nsec) / 1'000'000;
#endif
}

void spin(long ms) {
  const std::uint64_t until = processor_ms() + static_cast<std::uint64_t>(ms);
  volatile std::uint64_t sum = 0;
  while (processor_ms() < until)
    for (int i = 0; i < 100'000; ++i) sum = sum + static_cast<std::uint64_t>(i);
}

void record() {
  std::ostringstream r;
#ifdef _WIN32
  r << "pid " << GetCurrentProcessId() << "\n";
  wchar_t cwd[4096];
  DWORD n = GetCurrentDirectoryW(4096, cwd);
  r << "cwd " << escape(narrow(std::wstring(cwd, n))) << "\n";
#else
  r << "pid " << ::getpid() << "\n";
  r << "cwd " << escape(std::filesystem::current_path().string()) << "\n";
#endif
  for (const auto& a : args) r << "arg " << escape(a) << "\n";
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p;) {
    std::wstring entry(p);
    r << "env " << escape(narrow(entry)) << "\n";
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e; ++e) r << "env " << escape(*e) << "\n";
#endif
  // Renamed into place, so a test that polls for it never reads half of it.
  write_file(self_path + ".record.tmp", r.str());
  std::error_code ec;
  std::filesystem::rename(to_path(self_path + ".record.tmp"), to_path(self_path + ".record"), ec);
}

// Writes a started process's id to "<program>.grandchild", renamed into place so that a test that
// polls for it never reads half of it.
void announce_grandchild(unsigned long pid) {
  write_file(self_path + ".grandchild.tmp", std::to_string(pid));
  std::error_code ec;
  std::filesystem::rename(to_path(self_path + ".grandchild.tmp"), to_path(self_path + ".grandchild"), ec);
}

void start_grandchild(long ms) {
#ifdef _WIN32
  std::wstring cmd = L"\"" + widen(self_path) + L"\" --fake-grandchild " + std::to_wstring(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // Tried again when Wine fails the start with its internal error, as the product's starts are.
  if (kelvo_base::os::start_retrying_internal_error([&]() -> std::uint32_t {
        return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)
                   ? 0
                   : GetLastError();
      }) != 0)
    exit_with(90);
  announce_grandchild(pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string ms_text = std::to_string(ms);
    ::execl(self_path.c_str(), self_path.c_str(), "--fake-grandchild", ms_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(91);
  }
  announce_grandchild(pid);
#endif
}

// The "child" step: a copy of this program that spins or sleeps, waited for to its end.
void run_child(const std::string& how, const std::string& ms) {
#ifdef _WIN32
  std::wstring cmd = L"\"" + widen(self_path) + L"\" --fake-child " + widen(how) + L" " + widen(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (kelvo_base::os::start_retrying_internal_error([&]() -> std::uint32_t {
        return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)
                   ? 0
                   : GetLastError();
      }) != 0)
    exit_with(90);
  announce_grandchild(pi.dwProcessId);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl(self_path.c_str(), self_path.c_str(), "--fake-child", how.c_str(), ms.c_str(), static_cast<char*>(nullptr));
    ::_exit(91);
  }
  if (pid < 0) exit_with(90);
  ::setpgid(pid, pid);
  announce_grandchild(pid);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
#endif
}

std::uint64_t octal_field(const char* field, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
  return value;
}

std::string text_field(const char* field, std::size_t size) {
  std::size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return std::string(field, n);
}

void untar() {
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-C") wanted.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
  }
  const std::filesystem::path folder = to_path(option_value("-C"));
  std::ifstream in(to_path(option_value("-f")), std::ios::binary);
  std::vector<bool> found(wanted.size(), false);
  char header[512];
  while (in.read(header, sizeof header)) {
    std::string name = text_field(header, 100);
    if (name.empty()) break;
    const std::string prefix = text_field(header + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    const std::uint64_t size = octal_field(header + 124, 12);
    std::string content(static_cast<std::size_t>(size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(size));
    in.ignore(static_cast<std::streamsize>((512 - size % 512) % 512));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i] != name) continue;
      found[i] = true;
      const std::filesystem::path target = folder / to_path(name);
      std::error_code ec;
      std::filesystem::create_directories(target.parent_path(), ec);
      if (header[156] == '5') {
        std::filesystem::create_directories(target, ec);
      } else if (header[156] == '2') {
        std::filesystem::create_symlink(to_path(text_field(header + 157, 100)), target, ec);
      } else {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
      }
    }
  }
  bool missing = false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!found[i]) {
      write_stream(2, "tar: " + wanted[i] + ": Not found in archive\n");
      missing = true;
    }
  }
  if (missing) exit_with(1);
}

int run(const std::vector<std::string>& argv) {
  args = argv;
  if (args.size() >= 3 && args[1] == "--fake-grandchild") {
    sleep_ms(std::stol(args[2]));
    return 0;
  }
  if (args.size() >= 4 && args[1] == "--fake-child") {
    if (args[2] == "spin") spin(std::stol(args[3]));
    else sleep_ms(std::stol(args[3]));
    return 0;
  }
  record();
  std::ifstream scenario(to_path(self_path + ".scenario"), std::ios::binary);
  std::string line;
  std::optional<bool> first_start;  // decided at the first "once" step
  while (std::getline(scenario, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // "once STEP...": the step only in the first start that finds no ".once" mark.
    if (line.starts_with("once ")) {
      if (!first_start) {
        std::error_code ec;
        first_start = !std::filesystem::exists(to_path(self_path + ".once"), ec);
        if (*first_start) write_file(self_path + ".once", "");
      }
      if (!*first_start) continue;
      line = line.substr(5);
    }
    // "on ARG STEP...": the step only in a start that has ARG among its arguments.
    if (line.starts_with("on ")) {
      const auto end = line.find(' ', 3);
      if (end == std::string::npos) continue;
      const std::string wanted = line.substr(3, end - 3);
      if (std::find(args.begin() + 1, args.end(), wanted) == args.end()) continue;
      line = line.substr(end + 1);
    }
    const auto sp = line.find(' ');
    const std::string step = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    const auto sp2 = rest.find(' ');
    const std::string first = rest.substr(0, sp2);
    const std::string second = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    if (step == "out") {
      write_stream(1, unescape(rest));
    } else if (step == "err") {
      write_stream(2, unescape(rest));
    } else if (step == "sleep") {
      sleep_ms(std::stol(rest));
    } else if (step == "spin") {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(rest));
      volatile std::uint64_t turns = 0;
      while (std::chrono::steady_clock::now() < until) turns = turns + 1;
    } else if (step == "flood") {
      long long left = std::stoll(second);
      const std::string chunk(65536, 'x');
      while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<long long>(left, 65536));
        write_stream(first == "err" ? 2 : 1, chunk.substr(0, n));
        left -= static_cast<long long>(n);
      }
    } else if (step == "write") {
      write_file(option_value(first), unescape(second));
    } else if (step == "write-path") {
      write_file(unescape(first), unescape(second));
    } else if (step == "wait-path") {
      const std::filesystem::path released = to_path(unescape(rest));
      std::error_code ec;
      while (!std::filesystem::exists(released, ec)) sleep_ms(10);
    } else if (step == "wait-cancel") {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(first));
      const std::filesystem::path cancel = to_path(option_value("--cancel-file"));
      while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        if (!cancel.empty() && std::filesystem::exists(cancel, ec)) exit_with(static_cast<std::uint32_t>(std::stoul(second)));
        sleep_ms(10);
      }
    } else if (step == "grandchild") {
      start_grandchild(std::stol(rest));
    } else if (step == "spin") {
      spin(std::stol(rest));
    } else if (step == "trickle") {
      for (long n = std::stol(first); n > 0; --n) {
        write_stream(1, ".");
        sleep_ms(std::stol(second));
      }
    } else if (step == "child") {
      run_child(first, second);
    } else if (step == "exit") {
      exit_with(static_cast<std::uint32_t>(std::stoul(rest)));
    } else if (fake_runtime::shader_step(step, first, second)) {
    } else if (fake_runtime::sun_step(step, rest)) {
    } else if (step == "read-stdin") {
      std::size_t total = 0;
      char buffer[4096];
#ifdef _WIN32
      DWORD got = 0;
      HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
      while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
#else
      ssize_t got = 0;
      while ((got = ::read(0, buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(got);
#endif
      write_stream(1, "stdin " + std::to_string(total));
    } else if (step == "untar") {
      untar();
    } else if (step == "die") {
#ifdef _WIN32
      exit_with(3221225477u);
#else
      ::kill(::getpid(), SIGKILL);
#endif
    }
  }
  return 0;
}

}  // namespace

// What the steps in other sources use.
std::string fake_runtime::unescape_text(const std::string& text) { return unescape(text); }
std::string fake_runtime::option_value(const std::string& option) { return ::option_value(option); }
std::filesystem::path fake_runtime::path_of(const std::string& text) { return to_path(text); }

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  self_path = narrow(std::wstring(buf, n));
  std::vector<std::string> a;
  for (int i = 0; i < argc; ++i) a.push_back(narrow(argv[i]));
  return run(a);
}
#else
int main(int argc, char** argv) {
  // The name it was started under: a program started from an open file that was renamed
  // away since still finds its scenario under that name.
  self_path = argc > 0 && argv[0][0] == '/' ? std::string(argv[0])
                                            : std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> a(argv, argv + argc);
  return run(a);
}
#endif
