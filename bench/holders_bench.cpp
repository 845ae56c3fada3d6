// The holder scan on a busy machine: many processes (KELVO_BENCH_PROCESSES, 300 by default)
// holding many descriptors each (KELVO_BENCH_DESCRIPTORS, 1,000) on files of the target's own
// file system, and the game, holding the target, started last. Against the floor of listing
// each process's descriptor folder alone (the least any scan of the descriptors must do).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kelvo_base/file_holders.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holders.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::uint64_t from_environment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// A fake of the test build, beside this program's folder.
fs::path fake(const std::string& name) { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "fakes" / name; }

// A started program whose standard input this side holds; it ends when that is closed.
struct Child {
  pid_t pid = -1;
  int input = -1;

  Child(const fs::path& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + all[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line != "ready") throw std::runtime_error(all[0] + " did not start: " + line);
  }
  ~Child() {
    ::close(input);
    ::waitpid(pid, nullptr, 0);
  }
};

struct Machine {
  fs::path folder = kelvo_bench::scratch_dir() / "holders-bench";
  fs::path runtime = folder / "runtime";
  std::unique_ptr<Child> busy;
  std::unique_ptr<Child> game;
  std::vector<std::string> fd_folders;

  Machine() {
    fs::create_directories(folder / "opened");
    for (int i = 0; i < 16; ++i) kelvo_bench::make_file(folder / "opened" / ("file" + std::to_string(i)), 4096);
    kelvo_bench::make_file(runtime, 4096);
    const auto processes = from_environment("KELVO_BENCH_PROCESSES", 300);
    const auto descriptors = from_environment("KELVO_BENCH_DESCRIPTORS", 1000);
    busy = std::make_unique<Child>(fake("descriptor_holder"), std::vector<std::string>{(folder / "opened").string(),
                                                                                     std::to_string(descriptors),
                                                                                     std::to_string(processes)});
    game = std::make_unique<Child>(fake("file_holder"), std::vector<std::string>{"open", runtime.string()});
    std::printf("%llu processes holding %llu descriptors each; %zu processes on the machine\n",
                static_cast<unsigned long long>(processes), static_cast<unsigned long long>(descriptors),
                [] {
                  std::size_t n = 0;
                  for (const auto& e : fs::directory_iterator("/proc"))
                    n += e.path().filename().string().find_first_not_of("0123456789") == std::string::npos;
                  return n;
                }());
  }
  ~Machine() {
    game.reset();
    busy.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

std::unique_ptr<Machine> g_machine;

Machine& machine() {
  if (!g_machine) g_machine = std::make_unique<Machine>();
  return *g_machine;
}

void BM_holder_scan(benchmark::State& state) {
  Machine& m = machine();
  const std::string expected = "file_holder (process " + std::to_string(m.game->pid) + ")";
  for (auto _ : state) {
    const auto answer = kelvo_base::file_holders::processes_using(m.runtime);
    if (answer.incomplete || answer.names != std::vector<std::string>{expected}) {
      state.SkipWithError("the scan did not name the game alone, or was incomplete");
      return;
    }
  }
}

// The floor: every process's descriptor folder listed, nothing read of any descriptor.
void BM_fd_listings(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    std::size_t entries = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      DIR* fds = ::opendir((std::string("/proc/") + e->d_name + "/fd").c_str());
      if (!fds) continue;
      while (::readdir(fds)) ++entries;
      ::closedir(fds);
    }
    ::closedir(proc);
    benchmark::DoNotOptimize(entries);
  }
}

}  // namespace

BENCHMARK(BM_fd_listings)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_holder_scan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter({
      // Per descriptor the scan reads its link and, for a file, its fdinfo line of mount and
      // inode: a few small reads of /proc where the floor reads none.
      {"holder scan / descriptor listings", "BM_holder_scan", "BM_fd_listings", 0},
  });
  reporter.run_rounds(5);
  benchmark::Shutdown();
  g_machine.reset();
  return 0;
}
