// The stored ZIP writer on 32 MiB members read from files, one archive each, against `cat` of
// the same files in the same run; and zlib's CRC-32, which the writer runs over every byte,
// against reading the files into memory. One member is read or `cat` in a few milliseconds,
// of which starting the program and the machine's other work decide too much, so the input is
// as many members as KELVO_BENCH_BYTES holds (768 MiB by default: 24, which `cat` takes over
// 100 ms to read).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kelvo_assets/zip.hpp"
#include "kelvo_base/os/files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMemberBytes = 32ull << 20;

std::uint64_t member_bytes() { return std::min(kMemberBytes, kelvo_bench::bench_bytes(768ull << 20)); }

const std::vector<fs::path>& inputs() {
  static const std::vector<fs::path> paths = [] {
    std::vector<fs::path> out;
    const std::uint64_t count = std::max<std::uint64_t>(1, kelvo_bench::bench_bytes(768ull << 20) / kMemberBytes);
    for (std::uint64_t i = 0; i < count; ++i) {
      out.push_back(kelvo_bench::scratch_dir() / ("stored-zip-member-" + std::to_string(i) + ".bin"));
      kelvo_bench::make_file(out.back(), member_bytes());
    }
    return out;
  }();
  return paths;
}

std::int64_t total_bytes() { return static_cast<std::int64_t>(inputs().size() * member_bytes()); }

std::vector<std::uint8_t> read_input(const fs::path& path) {
  std::vector<std::uint8_t> bytes(fs::file_size(path));
  auto file = kelvo_base::os::File::open_read(path);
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
  for (auto _ : state) {
    for (const fs::path& path : inputs()) benchmark::DoNotOptimize(read_input(path));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

void BM_cat(benchmark::State& state) {
  std::vector<std::string> argv{"cat"};
  for (const fs::path& path : inputs()) argv.push_back(path.string());
  for (auto _ : state) {
    if (kelvo_bench::run(argv) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

// What the coverage font pack does with a member: read it, add it, finish the archive.
void BM_stored_zip(benchmark::State& state) {
  for (auto _ : state) {
    for (const fs::path& path : inputs()) {
      const std::vector<std::uint8_t> member = read_input(path);
      kelvo_assets::zip::StoredZip writer;
      writer.add("coverage/member.qbf", member);
      writer.add("manifest.json", std::string_view("{}"));
      benchmark::DoNotOptimize(std::move(writer).finish());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

// The writer alone, from a member already in memory, as many times as there are files.
void BM_stored_zip_from_memory(benchmark::State& state) {
  const std::vector<std::uint8_t> member = read_input(inputs().front());
  for (auto _ : state) {
    for (std::size_t i = 0; i < inputs().size(); ++i) {
      kelvo_assets::zip::StoredZip writer;
      writer.add("coverage/member.qbf", member);
      writer.add("manifest.json", std::string_view("{}"));
      benchmark::DoNotOptimize(std::move(writer).finish());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

void BM_zlib_crc32(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = read_input(inputs().front());
  for (auto _ : state) {
    for (std::size_t i = 0; i < inputs().size(); ++i) benchmark::DoNotOptimize(kelvo_assets::zip::crc32(bytes));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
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
  inputs();
  kelvo_bench::sync_all();
  // Read once so that every contender finds the files in the page cache.
  for (const fs::path& path : inputs()) (void)read_input(path);
  kelvo_bench::RatioReporter reporter({
      {"stored ZIP writer / cat", "BM_stored_zip", "BM_cat", 1.3},
      // zlib is the library the build chose for CRC-32; this ratio only records its cost.
      {"zlib crc32 / reading the file", "BM_zlib_crc32", "BM_read_file", 3.0},
  });
  reporter.run_rounds(5);
  benchmark::Shutdown();
  std::error_code ec;
  for (const fs::path& path : inputs()) fs::remove(path, ec);
  return 0;
}
