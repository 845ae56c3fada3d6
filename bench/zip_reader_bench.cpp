// The ZIP reader streaming a 256 MiB member (KELVO_BENCH_BYTES), stored and deflated, against
// the least any reader must do in the same run: read the member's bytes from the file in large
// chunks, inflate them with zlib (deflated) and run zlib's CRC-32 over the output. The member
// is that large so that the stored floor takes over 100 ms.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/zip_builder.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_reader.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = kelvo_base::zip;
namespace zf = kelvo_fixtures::zipfix;

// Times the ZIP reader and a bare loop of file reads, zlib inflation and CRC-32 over the same two
// archives, one stored and one deflated. main builds both from one member and fills the two shared
// inputs before any benchmark runs. The reader finds the member through the archive, while the
// floor goes straight to its data by an offset worked out when the archive was written. Both sides
// use chunks of this size and count uncompressed bytes, so their rates compare directly.
constexpr std::size_t kZipBenchChunk = 4 * 1024 * 1024;

// The floor alone uses data_offset and compressed, which bound the member's raw data in the file;
// size is the length after inflation.
struct ZipBenchInput {
  fs::path path;
  std::uint64_t data_offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

ZipBenchInput zip_bench_stored;
ZipBenchInput zip_bench_deflated;

ZipBenchInput zip_bench_write(const std::string& name, const std::string& member, bool deflate) {
  zf::ZipMember m;
  m.name = "pack/member.bin";
  m.data = member;
  m.deflate = deflate;
  const auto layout = zf::build_zip({m});
  ZipBenchInput input;
  input.path = kelvo_bench::scratch_dir() / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // main syncs and the benchmarks open the file.
  std::ofstream(input.path, std::ios::binary).write(layout.bytes.data(), static_cast<std::streamsize>(layout.bytes.size()));
  // A local header is 30 fixed bytes plus the name, here 15, so the data starts at 45. This holds
  // only while the header has no extra field.
  input.data_offset = 30 + m.name.size();
  // With a single member the directory starts right where its data ends. Another member or a data
  // descriptor in between would be counted as data.
  input.compressed = layout.directory_offset - input.data_offset;
  input.size = member.size();
  return input;
}

void zip_bench_reader(benchmark::State& state, const ZipBenchInput& input) {
  // Allocated before the loop, so its cost stays out of the timing.
  std::vector<char> buffer(kZipBenchChunk);
  for (auto _ : state) {
    auto file = kelvo_base::os::File::open_read(input.path);
    auto archive = kz::Archive::open(std::move(*file));
    auto reader = archive->open_entry(0);
    std::uint64_t total = 0;
    while (true) {
      auto n = reader->read(buffer.data(), buffer.size());
      if (!n) {
        state.SkipWithError("the reader failed");
        break;
      }
      // Zero bytes mark the end of the member; a failed read has no value and is handled above.
      if (*n == 0) break;
      total += *n;
    }
    if (total != input.size) state.SkipWithError("the reader gave another size");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size));
}

void zip_bench_floor(benchmark::State& state, const ZipBenchInput& input, bool inflate_it) {
  std::vector<std::uint8_t> in(kZipBenchChunk);
  std::vector<std::uint8_t> out(kZipBenchChunk);
  for (auto _ : state) {
    auto file = kelvo_base::os::File::open_read(input.path);
    z_stream z{};
    // Negative window bits select raw deflate, as ZIP members carry no zlib header or trailer. The
    // state is set up anew in each pass and released by inflateEnd below.
    if (inflate_it) inflateInit2(&z, -15);
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t at = input.data_offset;
    std::uint64_t left = input.compressed;
    while (left > 0) {
      // The minimum is taken in 64 bits before narrowing, and it keeps the last read from running
      // into the directory.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), left));
      auto n = file->read_at(at, in.data(), want);
      // A read of zero bytes has to end the loop, since left would no longer shrink.
      if (!n || *n == 0) break;
      at += *n;
      left -= *n;
      if (!inflate_it) {
        // Stored data is its own output, so the CRC runs on the input buffer without a copy.
        crc = crc32(crc, in.data(), static_cast<uInt>(*n));
        continue;
      }
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(*n);
      // One input chunk can inflate to more than the output buffer holds, so inflate is called
      // again with the buffer emptied. Each round's CRC must be taken before the next overwrites
      // it.
      while (z.avail_in > 0) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        crc = crc32(crc, out.data(), static_cast<uInt>(out.size() - z.avail_out));
        // Z_BUF_ERROR only means that no progress was possible with the buffers given, so it does
        // not count as a failure.
        if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
      }
    }
    if (inflate_it) inflateEnd(&z);
    // Without a use of the result the compiler could drop the CRC work.
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size));
}

void BM_zip_reader_stored(benchmark::State& state) { zip_bench_reader(state, zip_bench_stored); }
void BM_zip_floor_stored(benchmark::State& state) { zip_bench_floor(state, zip_bench_stored, false); }
void BM_zip_reader_deflated(benchmark::State& state) { zip_bench_reader(state, zip_bench_deflated); }
void BM_zip_floor_deflated(benchmark::State& state) { zip_bench_floor(state, zip_bench_deflated, true); }

// Real time is used because waiting for the disk does not show up in CPU time.
BENCHMARK(BM_zip_floor_stored)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_zip_reader_stored)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_zip_floor_deflated)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_zip_reader_deflated)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    // The block frees this string, 256 MiB by default, before the measurements start.
    const std::string member = kelvo_bench::half_compressible(kelvo_bench::bench_bytes(256ull << 20), "kelvo zip reader ");
    zip_bench_stored = zip_bench_write("zip-reader-stored.zip", member, false);
    zip_bench_deflated = zip_bench_write("zip-reader-deflated.zip", member, true);
  }
  // The archives go to the disk before the first measurement, not during one.
  kelvo_bench::sync_all();
  kelvo_bench::RatioReporter reporter({
      {"ZIP reader, stored / read and CRC-32", "BM_zip_reader_stored", "BM_zip_floor_stored", 1.2},
      {"ZIP reader, deflated / read, inflate and CRC-32", "BM_zip_reader_deflated", "BM_zip_floor_deflated", 1.2},
  });
  reporter.run_rounds(5);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(zip_bench_stored.path, ec);
  fs::remove(zip_bench_deflated.path, ec);
  return 0;
}
