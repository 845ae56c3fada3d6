// Stands in for another program that keeps a file open: antivirus scanners, editors, a running
// game. Usage: file_holder open|map PATH [MS]
//   open  opens the file (on Windows without any sharing, as a program locking it would)
//   map   maps the file into memory and closes the descriptor (POSIX) so that only the
//         mapping holds it; on Windows the handle stays open as well
// Prints "ready" once the file is held, then holds it for MS milliseconds (no MS, or a
// negative one: for ever) or until its standard input ends, whichever comes first.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::mutex mutex;
std::condition_variable input_ended;
bool ended = false;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stdout, "error: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(2);
}

#ifdef _WIN32
void hold(bool map, const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) die("cannot open, error " + std::to_string(GetLastError()));
  if (map) {
    HANDLE section = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!section) die("cannot map, error " + std::to_string(GetLastError()));
    if (!MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0)) die("cannot map, error " + std::to_string(GetLastError()));
  }
}
#else
void hold(bool map, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path + ": " + std::strerror(errno));
  if (map) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size == 0) die("cannot map an empty file");
    if (::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED)
      die(std::string("cannot map: ") + std::strerror(errno));
    ::close(fd);
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The wide command line: narrow arguments would pass through the ANSI code page.
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (!wargv || wargc < 3) die("usage: file_holder open|map PATH [MS]");
  const std::wstring path = wargv[2];
#else
  if (argc < 3) die("usage: file_holder open|map PATH [MS]");
  const std::string path = argv[2];
#endif
  const std::string mode = argv[1];
  if (mode != "open" && mode != "map") die("unknown mode " + mode);
  const long long ms = argc > 3 ? std::atoll(argv[3]) : -1;

  hold(mode == "map", path);

  std::thread([] {
    char buf[64];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    input_ended.notify_all();
  }).detach();

  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  std::unique_lock<std::mutex> lock(mutex);
  if (ms < 0) {
    input_ended.wait(lock, [] { return ended; });
  } else {
    input_ended.wait_for(lock, std::chrono::milliseconds(ms), [] { return ended; });
  }
  // The reader thread may still be blocked on standard input; end without waiting for it.
  std::fflush(stdout);
  std::_Exit(0);
}
