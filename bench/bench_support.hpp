#pragma once
// Shared by the benchmark programs: a large scratch file, running outside programs as the
// floor to compare against, and a reporter that prints ratios against that floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_bench {

// A scratch folder under the temporary folder (or KELVO_BENCH_DIR), removed at exit.
std::filesystem::path scratch_dir();
// Writes `bytes` of pseudo-random data to `path` unless a file of that size is already there.
void make_file(const std::filesystem::path& path, std::uint64_t bytes);
// The size of the benchmark's input: KELVO_BENCH_BYTES, else the given default.
std::uint64_t bench_bytes(std::uint64_t fallback);
// The number of files of a benchmark's tree: KELVO_BENCH_FILES, else the given default.
std::uint64_t bench_files(std::uint64_t fallback);
// `size` bytes that deflate shrinks to a little over half: 64 KiB runs of pseudo-random bytes
// alternating with runs of `text` repeated.
std::string half_compressible(std::uint64_t size, std::string_view text);
// Writes every dirty page back, so that one measurement does not pay for the last.
void sync_all();
// Runs a program with arguments (no shell) and waits; returns its exit status.
int run(const std::vector<std::string>& argv);

// The process's resident memory now and its high-water mark, in bytes (0 when they cannot be
// read), and a reset of the high-water mark to the current size, so that a measurement sees
// the peak of what it runs alone.
std::uint64_t resident_bytes();
std::uint64_t peak_resident_bytes();
void reset_peak_resident();

// Collects the real time of each benchmark and prints each named ratio after the run. Run in
// rounds (`run_rounds`), it prints each ratio as the median of the rounds' ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string label, numerator, denominator;
    double target;  // the ratio must be at most this; 0: a figure without a target
    // When named, the floor is the larger of the two denominators' times.
    std::string other_denominator = {};
  };
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // Runs the benchmarks the command line selects `rounds` times over (KELVO_BENCH_ROUNDS
  // overrides), every one once per round in their order, so that ours and its floor are
  // measured minutes apart at most and a slow spell of a shared machine falls on both or on one
  // round only. Each ratio is taken within each round; the median of the rounds' ratios and
  // their range are printed after the last.
  void run_rounds(int rounds);

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> seconds_;  // the round being run
  std::vector<std::map<std::string, double>> rounds_;  // the rounds run
  bool more_rounds_ = false;
};

}  // namespace kelvo_bench
