/*
 * Gives the benchmark programs their inputs, their outside competitors and their verdict. Input
 * sizes and the scratch folder come from environment variables, and generated data uses fixed
 * seeds, so repeated runs work on the same bytes. Outside programs are spawned and waited for, so
 * a benchmark can time them like its own code. The reporter gathers times as the library reports
 * runs, files them as one round when the library finalizes, and prints ratios once no more rounds
 * are due.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

extern char** environ;

namespace kelvo_bench {

// The environment is read on the first call only; the folder then stays the same for the whole
// process.
std::filesystem::path scratch_dir() {
  static std::filesystem::path dir = [] {
    const char* base = std::getenv("KELVO_BENCH_DIR");
    std::filesystem::path p = base ? base : std::filesystem::temp_directory_path() / "kelvo-bench";
    std::filesystem::create_directories(p);
    return p;
  }();
  return dir;
}

// Plain decimal digits only: parsing stops at the first other character, so "64M" means 64 bytes
// and a word means 0.
std::uint64_t bench_bytes(std::uint64_t fallback) {
  const char* v = std::getenv("KELVO_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::uint64_t bench_files(std::uint64_t fallback) {
  const char* v = std::getenv("KELVO_BENCH_FILES");
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

void make_file(const std::filesystem::path& path, std::uint64_t bytes) {
  std::error_code ec;
  // A missing file sets ec, so it is never taken for a match. Size alone decides; the content of
  // an existing file is not checked.
  if (std::filesystem::file_size(path, ec) == bytes && !ec) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  // 131,072 words of 8 bytes make 1 MiB per write; a 2.5 MiB file takes two full blocks and half
  // of a third.
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t left = bytes;
  while (left > 0) {
    for (auto& w : block) w = rng();
    std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void sync_all() { ::sync(); }

// Needs at least the program's name in argv, which is looked up on PATH. Returns -1 both when the
// program cannot be started and when a signal ends it.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the call; the spawn needs a null pointer to
  // end the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; the program's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Finds a line such as "VmRSS:   2048 kB" and returns 2048: strtoull skips the blanks and stops at
// the unit. The colon in the prefix keeps a longer key from matching.
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

}  // namespace

std::uint64_t resident_bytes() { return status_kib("VmRSS") * 1024; }
std::uint64_t peak_resident_bytes() { return status_kib("VmHWM") * 1024; }
void reset_peak_resident() {
  // Writing 5 to clear_refs resets the high-water mark (Linux 4.0 and later).
  std::ofstream out("/proc/self/clear_refs");
  // Reaches the kernel when the stream is destroyed on return. A failure goes unreported and
  // leaves the mark as it was.
  out << "5";
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& r : runs) {
    // Skips aggregate rows such as the mean of repetitions, and runs with no iterations to divide
    // by.
    if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
    std::string name = r.run_name.function_name;
    double secs = r.real_accumulated_time / static_cast<double>(r.iterations);
    auto it = seconds_.find(name);
    // Repetitions within a round keep the fastest: 2.1 s and then 1.9 s leaves 1.9.
    if (it == seconds_.end() || secs < it->second) seconds_[name] = secs;
  }
}

namespace {

// Needs at least one value. An even count averages the middle two: 1.0, 1.2, 1.4 and 2.0 give 1.3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string duration(double seconds) {
  char text[32];
  if (seconds < 1e-3) {
    std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
  } else if (seconds < 1) {
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  }
  return text;
}

}  // namespace

// The library calls this at the end of each RunSpecifiedBenchmarks, so it closes one round every
// time but prints only after the last.
void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  rounds_.push_back(std::move(seconds_));
  seconds_.clear();
  if (more_rounds_) return;
  std::printf("\nratios (time of ours / time of the floor; lower is better):\n");
  for (const Ratio& ratio : ratios_) {
    // Each round's ratio, from that round's times alone.
    std::vector<double> values, ours, floors;
    for (const auto& round : rounds_) {
      auto n = round.find(ratio.numerator);
      auto d = round.find(ratio.denominator);
      // Without a second denominator d stands in for it, and the maximum below is then simply d.
      auto d2 = ratio.other_denominator.empty() ? d : round.find(ratio.other_denominator);
      if (n == round.end() || d == round.end() || d2 == round.end() || d->second <= 0) continue;
      const double floor = std::max(d->second, d2->second);
      values.push_back(n->second / floor);
      ours.push_back(n->second);
      floors.push_back(floor);
    }
    if (values.empty()) {
      std::printf("  %-40s not measured\n", ratio.label.c_str());
      continue;
    }
    const double value = median(values);
    if (ratio.target <= 0) {  // a figure to report, with no target
      std::printf("  %-40s %.3f\n", ratio.label.c_str(), value);
    } else {
      // Compared before rounding, so 1.5004 against 1.5 prints as 1.500 and still counts as
      // missed.
      std::printf("  %-40s %.3f (target at most %.3f) %s\n", ratio.label.c_str(), value, ratio.target,
                  value <= ratio.target ? "met" : "MISSED");
    }
    // These medians are taken separately, so their quotient can differ from the ratio above. Ours
    // of 2, 6 and 3 s over floors of 1, 2 and 3 s give ratios 2, 3 and 1, median 2, yet the
    // medians shown are 3 s and 2 s.
    std::printf("      ours %s, floor %s", duration(median(ours)).c_str(), duration(median(floors)).c_str());
    if (values.size() > 1) {
      std::printf("; median of %zu paired rounds, from %.3f to %.3f", values.size(),
                  *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    }
    std::printf("\n");
  }
}

void RatioReporter::run_rounds(int rounds) {
  if (const char* v = std::getenv("KELVO_BENCH_ROUNDS")) rounds = std::atoi(v);
  rounds = std::max(rounds, 1);
  for (int i = 0; i < rounds; ++i) {
    if (rounds > 1) std::printf("\nround %d of %d\n", i + 1, rounds);
    std::fflush(stdout);
    // Set before the run because Finalize reads it at the run's end; for three rounds it is true,
    // true, false.
    more_rounds_ = i + 1 < rounds;
    benchmark::RunSpecifiedBenchmarks(this);
  }
}

// text must not be empty, as its length is a divisor. The first 65,536 bytes are random and the
// next 65,536 text, so a size up to 64 KiB gets no text at all.
std::string half_compressible(std::uint64_t size, std::string_view text) {
  std::string s(size, '\0');
  std::uint32_t x = 20261215;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((i / 65536) % 2 == 0) {
      x = x * 1664525u + 1013904223u;
      // Takes the top byte, because the low bits of such a generator repeat after short periods. x
      // carries on across runs, so the random stretches differ.
      s[i] = static_cast<char>(x >> 24);
    } else {
      s[i] = text[i % text.size()];
    }
  }
  return s;
}

}  // namespace kelvo_bench
