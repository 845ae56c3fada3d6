// Stands in for busy programs that keep many files open (browsers, builds, indexers): each of
// PROCESSES processes (this one and copies of it forked at the start; 1 when not given) opens
// COUNT descriptors on the regular files of FOLDER, going round them as often as needed. Prints
// "ready" once every one holds them; each holds them until standard input ends.
// Usage: descriptor_holder FOLDER COUNT [PROCESSES]
// POSIX only; on Windows it prints an error line and ends with 2.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stdout, "error: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) die("usage: descriptor_holder FOLDER COUNT [PROCESSES]");
#ifdef _WIN32
  (void)argv;
  die("descriptor_holder runs on POSIX systems only");
#else
  const std::string folder = argv[1];
  const long count = std::atol(argv[2]);
  const long processes = argc > 3 ? std::atol(argv[3]) : 1;
  if (count < 0 || processes < 1) die("COUNT must not be negative, PROCESSES must be positive");

  std::vector<std::string> files;
  DIR* d = ::opendir(folder.c_str());
  if (!d) die("cannot list " + folder + ": " + std::strerror(errno));
  while (dirent* e = ::readdir(d)) {
    const std::string path = folder + "/" + e->d_name;
    struct stat st;
    if (e->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
  }
  ::closedir(d);
  if (files.empty() && count > 0) die("no regular file in " + folder);

  // Room for the descriptors asked for, beside the three standard ones.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(count) + 16) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 16);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto open_all = [&] {
    for (long i = 0; i < count; ++i) {
      const std::string& path = files[static_cast<std::size_t>(i) % files.size()];
      if (::open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0) die("cannot open " + path + ": " + std::strerror(errno));
    }
  };
  const auto hold_until_input_ends = [] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
  };

  // Each copy says it holds its descriptors by one byte on a pipe of its own family.
  int held[2];
  if (::pipe(held) != 0) die(std::string("cannot make a pipe: ") + std::strerror(errno));
  std::vector<pid_t> copies;
  for (long i = 1; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) die(std::string("cannot fork: ") + std::strerror(errno));
    if (pid == 0) {
      ::close(held[0]);
      open_all();
      if (::write(held[1], "h", 1) != 1) std::_Exit(2);
      ::close(held[1]);
      hold_until_input_ends();
      // No exit handlers: a sanitizer build's leak check in hundreds of copies costs minutes.
      std::_Exit(0);
    }
    copies.push_back(pid);
  }
  ::close(held[1]);
  open_all();
  for (std::size_t got = 0; got < copies.size();) {
    char byte;
    const ssize_t n = ::read(held[0], &byte, 1);
    if (n == 1) {
      ++got;
    } else if (n == 0 || errno != EINTR) {
      die("a copy ended before it held its descriptors");
    }
  }
  ::close(held[0]);
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  hold_until_input_ends();
  for (const pid_t pid : copies) ::waitpid(pid, nullptr, 0);
  return 0;
#endif
}
