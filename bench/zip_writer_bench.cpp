// The ZIP writer deflating a 64 MiB member, from bytes and streamed from a reader with its
// SHA-256, against the least any deflating writer must do in the same run: zlib's raw deflate
// at level 6 of the same bytes with zlib's CRC-32 over them. Many small members show the cost
// of each member's headers and deflate restart.
//
// With KELVO_BENCH_ZIP64=1 a member of 4 GiB + 1 MiB of zeros is written as well (ZIP64 sizes)
// and read back whole by the ZIP reader, checking its size and CRC-32, and the same member
// without ZIP64 sizes must be refused: too slow for a test.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "kelvo_base/zip_writer.hpp"

namespace {

namespace kz = kelvo_base::zip;

// Shared input of every benchmark except the ZIP64 one. It is empty until main fills it, which has
// to happen before RunSpecifiedBenchmarks, and it must not change while benchmarks run, because
// ZipWriterBenchReader keeps a reference to it.
std::string zip_writer_bench_input;

class ZipWriterBenchReader final : public kelvo_base::hashing::ByteReader {
 public:
  explicit ZipWriterBenchReader(const std::string& bytes) : bytes_(bytes) {}
  kelvo_base::os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    // at_ never passes the end, so the subtraction cannot wrap. A 100-byte string read with a
    // 64-byte buffer gives 64, then 36, then 0 on each later call.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  // Held by reference so that the timed loop does not pay for a second copy of the input; the
  // string must outlive the reader.
  const std::string& bytes_;
  std::size_t at_ = 0;
};

void BM_zip_floor_deflate(benchmark::State& state) {
  const std::string& in = zip_writer_bench_input;
  // Allocated once outside the timed loop. The compressed data is drained through it in pieces of
  // at most 256 KiB.
  std::vector<unsigned char> out(256 * 1024);
  for (auto _ : state) {
    std::string archive;
    z_stream z{};
    // Negative window bits ask zlib for raw deflate, with a 32 KiB window and no zlib header or
    // checksum, as ZIP members store it. That is why the CRC-32 is computed separately below.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
    // zlib declares next_in without const by default, but deflate only reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // With Z_FINISH, deflate returns Z_OK when the output buffer fills up and must be called again
    // with fresh space until it reports Z_STREAM_END. Each round appends only what was produced:
    // 200000 bytes left of 262144 means 62144 are appended.
    while (rc != Z_STREAM_END) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, Z_FINISH);
      archive.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    }
    deflateEnd(&z);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(archive.data());
  }
  // Throughput counts uncompressed input, as in the writer benchmarks, so the rates can be
  // compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_zip_writer_bytes(benchmark::State& state) {
  for (auto _ : state) {
    kz::MemorySink sink;
    kz::Writer writer(sink);
    // finish runs only when the member was added, and its time belongs to the measurement.
    if (!writer.add_bytes("member.bin", zip_writer_bench_input) || !writer.finish()) {
      state.SkipWithError("the writer failed");
    }
    benchmark::DoNotOptimize(sink.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zip_writer_bench_input.size()));
}

void BM_zip_writer_streamed(benchmark::State& state) {
  for (auto _ : state) {
    kz::MemorySink sink;
    kz::Writer writer(sink);
    // A new reader for each iteration: its position never rewinds, so a reused one would deliver
    // no bytes the second time.
    ZipWriterBenchReader reader(zip_writer_bench_input);
    if (!writer.add_from("member.bin", reader, {}, kelvo_base::CancelToken{}) || !writer.finish()) {
      state.SkipWithError("the writer failed");
    }
    benchmark::DoNotOptimize(sink.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zip_writer_bench_input.size()));
}

// 10,000 members of 1 KiB each.
void BM_zip_writer_small_members(benchmark::State& state) {
  // Copied before the loop, so that cutting out the piece is not timed.
  const std::string piece = zip_writer_bench_input.substr(0, 1024);
  for (auto _ : state) {
    kz::MemorySink sink;
    kz::Writer writer(sink);
    for (int i = 0; i < 10000; ++i) {
      // The index gives each member its own name, from files/0 to files/9999.
      if (!writer.add_bytes("files/" + std::to_string(i), piece)) state.SkipWithError("the writer failed");
    }
    if (!writer.finish()) state.SkipWithError("the writer failed");
    benchmark::DoNotOptimize(sink.bytes().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10000));
}

void BM_zip_floor_small_members(benchmark::State& state) {
  const std::string piece = zip_writer_bench_input.substr(0, 1024);
  // Larger than deflate can make of 1 KiB even when the data does not compress, so a single
  // Z_FINISH call below completes the stream and needs no loop.
  std::vector<unsigned char> out(4096);
  for (auto _ : state) {
    std::string archive;
    for (int i = 0; i < 10000; ++i) {
      // Set up and torn down for each piece on purpose, so the floor also carries the cost of
      // restarting deflate 10,000 times.
      z_stream z{};
      deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = static_cast<uInt>(piece.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      archive.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
      deflateEnd(&z);
      benchmark::DoNotOptimize(crc32(0L, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    }
    benchmark::DoNotOptimize(archive.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10000));
}

// Zeros, read as they are written: a member larger than any 32-bit size.
class ZipWriterZeroReader final : public kelvo_base::hashing::ByteReader {
 public:
  explicit ZipWriterZeroReader(std::uint64_t size) : left_(size) {}
  kelvo_base::os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    // The minimum is taken in 64 bits before narrowing. Narrowing left_ first would, with a 32-bit
    // size_t, turn 4 GiB + 1 MiB into 1 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    std::memset(buffer, 0, n);
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
};

void BM_zip_writer_zip64_member(benchmark::State& state) {
  // 4296015872 bytes, just above the 32-bit limit of 4294967295. The ull suffix keeps the shift
  // from overflowing an int.
  constexpr std::uint64_t kSize = (4ull << 30) + (1ull << 20);
  for (auto _ : state) {
    const auto path = kelvo_bench::scratch_dir() / "zip64-member.zip";
    {
      auto file = kelvo_base::os::File::create_truncate(path);
      kz::FileSink sink(*file);
      kz::Writer writer(sink);
      ZipWriterZeroReader reader(kSize);
      // The call passes no length, so the caller has to ask for ZIP64 sizes itself.
      auto copied = writer.add_from("zeros.bin", reader, {.zip64 = true}, kelvo_base::CancelToken{});
      if (!copied || !writer.finish()) {
        state.SkipWithError("the writer failed");
        break;
      }
      file->close();
    }
    auto archive = kz::Archive::open(*kelvo_base::os::File::open_read(path));
    // The order matters: entry 0 is looked up only once the archive is known to have opened with
    // exactly one member.
    if (!archive || archive->size() != 1 || (*archive->entry(0))->size != kSize) {
      state.SkipWithError("the reader does not see the 4 GiB member");
      break;
    }
    auto entry = archive->open_entry(0);
    std::vector<char> buffer(4 << 20);
    std::uint64_t total = 0;
    while (true) {
      auto n = entry->read(buffer.data(), buffer.size());
      if (!n) {
        state.SkipWithError(("reading the 4 GiB member failed: " + n.error().text).c_str());
        break;
      }
      // Reads on until 0 instead of stopping at kSize, so a member that is too long is noticed as
      // well as a short one.
      if (*n == 0) break;
      total += *n;
    }
    if (total != kSize) state.SkipWithError("the 4 GiB member read back short");
    // The error_code overload does not throw, so a failed removal does not end the run.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // The same member started without ZIP64 sizes is refused once it reaches 4294967295 bytes.
    kz::MemorySink plain_sink;
    kz::Writer plain(plain_sink);
    ZipWriterZeroReader plain_reader(kSize);
    auto refused = plain.add_from("zeros.bin", plain_reader, {}, kelvo_base::CancelToken{});
    // The refusal is recognised by its message text, so a failure for another reason is reported
    // too. Rewording that message means changing this string.
    if (refused || refused.error().message.find("needs ZIP64 records") == std::string::npos) {
      state.SkipWithError("a 4 GiB member without ZIP64 sizes was not refused");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

}  // namespace

// Rates use wall-clock time, and each benchmark runs for at least three seconds.
BENCHMARK(BM_zip_floor_deflate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_zip_writer_bytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_zip_writer_streamed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_zip_floor_small_members)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_zip_writer_small_members)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* zip64 = std::getenv("KELVO_BENCH_ZIP64");
  // The null check comes first because std::string must not be built from a null pointer. Any
  // value other than exactly 1 leaves the slow benchmark unregistered.
  if (zip64 && std::string(zip64) == "1") {
    benchmark::RegisterBenchmark("BM_zip_writer_zip64_member", BM_zip_writer_zip64_member)
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  zip_writer_bench_input = kelvo_bench::half_compressible(kelvo_bench::bench_bytes(64ull << 20), "kelvo zip writer ");
  // Benchmarks are paired by name strings the compiler cannot check, so renaming a benchmark
  // function means changing them here too.
  kelvo_bench::RatioReporter reporter({
      {"ZIP writer, from bytes / raw deflate and CRC-32", "BM_zip_writer_bytes", "BM_zip_floor_deflate", 1.1},
      {"ZIP writer, streamed with SHA-256 / raw deflate and CRC-32", "BM_zip_writer_streamed", "BM_zip_floor_deflate", 1.15},
      {"ZIP writer, 10,000 small members / raw deflate of each", "BM_zip_writer_small_members",
       "BM_zip_floor_small_members", 0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
