// The job log's cost per line (redaction, time stamp, the process-wide lock, folder and size
// checks, open-append-close) against the floor of a bare open-append-close of the same bytes;
// and the event queue's cost per progress event against a bare mutex-guarded queue.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "bench_support.hpp"
#include "kelvo_base/os/append.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/log.hpp"

namespace fs = std::filesystem;
namespace kabi = kelvo_core::abi;

namespace {

// Enough that the bare queue takes over 100 ms: of a few tens of milliseconds, the machine's
// other work decides how long the two threads wait for each other.
constexpr std::size_t kEvents = 1'000'000;

const std::string kMessage = "stage verify: Cannot read C:\\Users\\someone\\Downloads\\game.3ds: not found";

fs::path data_root() { return kelvo_bench::scratch_dir() / "log-bench"; }

void remove_logs() {
  std::error_code ec;
  fs::remove_all(data_root(), ec);
  fs::create_directories(data_root() / "logs", ec);
}

// Keeps the log below the rotation size, so every measured line is a plain append.
void fresh_logs(benchmark::State& state) {
  state.PauseTiming();
  remove_logs();
  state.ResumeTiming();
}

void BM_log_line(benchmark::State& state) {
  const kelvo_core::log::KelvoLog log(data_root(), "install");
  std::size_t n = 0;
  remove_logs();
  for (auto _ : state) {
    if (++n % 5000 == 0) fresh_logs(state);
    log.line(kMessage);
  }
}

void BM_plain_append(benchmark::State& state) {
  const fs::path file = data_root() / "logs" / "kelvo.log";
  const std::string line = "2024-01-01T00:00:00Z [install] " + kMessage + "\n";
  std::size_t n = 0;
  remove_logs();
  for (auto _ : state) {
    if (++n % 5000 == 0) fresh_logs(state);
    benchmark::DoNotOptimize(kelvo_base::os::append_to_file(file, line));
  }
}

void BM_progress_events(benchmark::State& state) {
  for (auto _ : state) {
    kabi::Job job = kabi::Job::spawn_logged(
        std::nullopt, [](const kabi::EventSink& sink, const kabi::CancelToken&) -> kelvo_base::Result<kabi::JsonValue> {
          for (std::size_t i = 0; i < kEvents; ++i) sink.progress("copy", i, kEvents);
          return kabi::JsonValue(nullptr);
        });
    std::size_t seen = 0;
    while (auto event = job.poll(250)) {
      benchmark::DoNotOptimize(event);
      if (++seen == kEvents + 1) break;
    }
    job.join();
  }
}

// The floor: the same number of small values through a deque under one mutex and one
// condition variable, between two threads.
void BM_plain_queue(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> q;
    std::thread producer([&] {
      for (std::size_t i = 0; i < kEvents + 1; ++i) {
        {
          std::scoped_lock lock(m);
          q.push_back("progress");
        }
        cv.notify_all();
      }
    });
    for (std::size_t seen = 0; seen < kEvents + 1; ++seen) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return !q.empty(); });
      benchmark::DoNotOptimize(q.front());
      q.pop_front();
    }
    producer.join();
  }
}

}  // namespace

BENCHMARK(BM_plain_append)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_log_line)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_plain_queue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_progress_events)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter({
      // Per line the design reads the environment, redacts, stamps and checks the folder and
      // the size before it appends; on a fast file system that work is several appends long.
      {"KelvoLog::line / bare append", "BM_log_line", "BM_plain_append", 5.0},
      // A progress event is a JSON object of four members; building and moving it costs more
      // than a short string, but a tight progress loop must stay cheap.
      {"progress events / bare queue", "BM_progress_events", "BM_plain_queue", 8.0},
  });
  reporter.run_rounds(5);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(data_root(), ec);
  return 0;
}
