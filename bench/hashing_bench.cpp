// sha256_file and copy_hashing against openssl and cp on the same file in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "bench_support.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"

namespace kb = kelvo_base;
namespace fs = std::filesystem;

namespace {

fs::path input() { return kelvo_bench::scratch_dir() / "hash-input.bin"; }
fs::path copy_target() { return kelvo_bench::scratch_dir() / "hash-copy.bin"; }

// Each copy starts from the same state: no earlier copy to truncate and no dirty pages of
// one still being written back, which would otherwise charge one contender for the other.
void fresh_target(benchmark::State& state) {
  state.PauseTiming();
  std::error_code ec;
  fs::remove(copy_target(), ec);
  kelvo_bench::sync_all();
  state.ResumeTiming();
}

void BM_sha256_file(benchmark::State& state) {
  for (auto _ : state) {
    auto id = kb::hashing::sha256_file(input(), kb::CancelToken());
    if (!id) state.SkipWithError(id.error().message.c_str());
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(input())));
}

void BM_openssl_dgst(benchmark::State& state) {
  for (auto _ : state) {
    if (kelvo_bench::run({"openssl", "dgst", "-sha256", input().string()}) != 0) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(input())));
}

void BM_copy_hashing(benchmark::State& state) {
  for (auto _ : state) {
    fresh_target(state);
    auto in = kb::os::File::open_read(input());
    auto out = kb::os::File::create_truncate(copy_target());
    if (!in || !out) {
      state.SkipWithError("cannot open the files");
      break;
    }
    kb::hashing::FileReader reader(*in);
    kb::hashing::FileWriter writer(*out);
    auto id = kb::hashing::copy_hashing(reader, &writer, kb::hashing::kNoLimit, kb::CancelToken());
    if (!id) state.SkipWithError(id.error().message.c_str());
    out->close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(input())));
}

// The two halves of copy_hashing on their own, from bytes already in memory: hashing them, and
// writing them to the copy's place as its writer does. copy_hashing overlaps the two, so its
// time should be little more than the larger.
void BM_hash_from_memory(benchmark::State& state) {
  const std::uint64_t total = fs::file_size(input());
  auto buffer = std::make_unique<std::uint8_t[]>(kb::hashing::kChunkSize);
  for (auto _ : state) {
    kb::hashing::Sha256 sha;
    for (std::uint64_t done = 0; done < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kb::hashing::kChunkSize, total - done));
      sha.update(buffer.get(), n);
      done += n;
    }
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_write_from_memory(benchmark::State& state) {
  const std::uint64_t total = fs::file_size(input());
  constexpr std::size_t kPiece = 256 * 1024;
  auto buffer = std::make_unique<std::uint8_t[]>(kPiece);
  for (auto _ : state) {
    fresh_target(state);
    auto out = kb::os::File::create_truncate(copy_target());
    if (!out) {
      state.SkipWithError("cannot open the copy");
      break;
    }
    kb::hashing::FileWriter writer(*out);
    for (std::uint64_t done = 0; done < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - done));
      if (!writer.write_all(buffer.get(), n)) {
        state.SkipWithError("write failed");
        break;
      }
      done += n;
    }
    out->close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_cp_then_openssl(benchmark::State& state) {
  for (auto _ : state) {
    fresh_target(state);
    if (kelvo_bench::run({"cp", input().string(), copy_target().string()}) != 0 ||
        kelvo_bench::run({"openssl", "dgst", "-sha256", copy_target().string()}) != 0)
      state.SkipWithError("cp or openssl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(input())));
}

BENCHMARK(BM_openssl_dgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_sha256_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_cp_then_openssl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_copy_hashing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_hash_from_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_write_from_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The input (1 GiB by default) and the copy are removed however the run ends, so that no run
// leaves a gigabyte behind in the temporary folder.
struct RemoveScratchFiles {
  ~RemoveScratchFiles() {
    std::error_code ec;
    fs::remove(copy_target(), ec);
    fs::remove(input(), ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RemoveScratchFiles cleanup;
  kelvo_bench::make_file(input(), kelvo_bench::bench_bytes(1ull << 30));
  // sha256_file must reach 0.85 of openssl's throughput: its time at most 1/0.85 of openssl's.
  kelvo_bench::RatioReporter reporter({
      {"sha256_file / openssl dgst", "BM_sha256_file", "BM_openssl_dgst", 1.0 / 0.85},
      {"copy_hashing / (cp + openssl dgst)", "BM_copy_hashing", "BM_cp_then_openssl", 1.0},
      {"copy_hashing / max(hashing, writing)", "BM_copy_hashing", "BM_hash_from_memory", 1.15, "BM_write_from_memory"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
