// The stored ZIP writer on a 32 MiB member read from a file, against `cat` of the same file in
// the same run; and zlib's CRC-32, which the writer runs over every byte, against reading the
// file into memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <filesystem>
#include <vector>

#include "bench_support.hpp"
#include "kelvo_assets/zip.hpp"
#include "kelvo_base/os/files.hpp"

namespace {

namespace fs = std::filesystem;

fs::path input() { return kelvo_bench::scratch_dir() / "stored-zip-member.bin"; }

std::vector<std::uint8_t> read_input() {
  std::vector<std::uint8_t> bytes(fs::file_size(input()));
  auto file = kelvo_base::os::File::open_read(input());
  std::size_t done = 0;
  while (file && done < bytes.size()) {
    auto got = file->read(bytes.data() + done, bytes.size() - done);
    if (!got || *got == 0) break;
    done += *got;
  }
  bytes.resize(done);
  return bytes;
}

void BM_read_file(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_input());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(input())));
}

void BM_cat(benchmark::State& state) {
  for (auto _ : state) {
    if (kelvo_bench::run({"cat", input().string()}) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(input())));
}

// What the coverage font pack does with a member: read it, add it, finish the archive.
void BM_stored_zip(benchmark::State& state) {
  for (auto _ : state) {
    const std::vector<std::uint8_t> member = read_input();
    kelvo_assets::zip::StoredZip writer;
    writer.add("coverage/member.qbf", member);
    writer.add("manifest.json", std::string_view("{}"));
    benchmark::DoNotOptimize(std::move(writer).finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(input())));
}

// The writer alone, from a member already in memory.
void BM_stored_zip_from_memory(benchmark::State& state) {
  const std::vector<std::uint8_t> member = read_input();
  for (auto _ : state) {
    kelvo_assets::zip::StoredZip writer;
    writer.add("coverage/member.qbf", member);
    writer.add("manifest.json", std::string_view("{}"));
    benchmark::DoNotOptimize(std::move(writer).finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * member.size()));
}

void BM_zlib_crc32(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = read_input();
  for (auto _ : state) benchmark::DoNotOptimize(kelvo_assets::zip::crc32(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_read_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(1)->MinTime(0.5);
BENCHMARK(BM_cat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_stored_zip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_stored_zip_from_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Freed buffers stay with the allocator, as in a process that prepares several packs: the
  // measurement is of the writer, not of the system handing out fresh pages (which costs far
  // more than the copy on some virtual machines).
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  kelvo_bench::make_file(input(), kelvo_bench::bench_bytes(32ull << 20));
  // Read once so that every contender finds the file in the page cache.
  (void)read_input();
  kelvo_bench::RatioReporter reporter({
      {"stored ZIP writer / cat", "BM_stored_zip", "BM_cat", 1.3},
      // zlib is the library the build chose for CRC-32; this ratio only records its cost.
      {"zlib crc32 / reading the file", "BM_zlib_crc32", "BM_read_file", 3.0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(input(), ec);
  return 0;
}
