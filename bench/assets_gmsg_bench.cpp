// The message archive codec on archives at both limits (20,000 messages, 16 MiB each): reading
// every archive and decoding every message, and encoding every message's tokens again, against
// the floor of reading the same bytes from files in the same run. One archive is read in a few
// milliseconds, too little to measure on a shared machine, so the input is as many archives as
// KELVO_BENCH_BYTES holds (1 GiB by default: 64), each its own file and its own buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/gmsg.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"

namespace {

namespace mm = kelvo_assets::mm3d_messages;
namespace gx = kelvo_fixtures::gmsg;

std::size_t archive_count() {
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, kelvo_bench::bench_bytes(1ull << 30) / mm::kMaxArchiveBytes));
}

// 20,000 random messages of every control kind, as large as the size limit allows, with the
// rest of the 16 MiB as trailing bytes.
gx::Archive full_archive() {
  const std::size_t room = mm::kMaxArchiveBytes - mm::kHeaderBytes - mm::kEntryBytes * mm::kMaxMessages;
  for (std::size_t min_bytes = room / mm::kMaxMessages - 24;; min_bytes -= 16) {
    gx::Archive archive;
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < mm::kMaxMessages; ++i) {
      gx::Entry e;
      e.id = static_cast<std::uint16_t>(i);
      e.metadata = i;
      e.allocation = gx::random_message(i + 1, min_bytes, i % 4).bytes;
      total += e.allocation.size() + e.allocation.size() % 2;
      archive.entries.push_back(std::move(e));
    }
    if (total > room) continue;
    archive.trailing = room - total;
    return archive;
  }
}

// The archives: the messages of the first, each later one holding them in another order (the
// last entry stays last, so that every archive has the first's length).
const std::vector<gx::Bytes>& archives() {
  static const std::vector<gx::Bytes> all = [] {
    const gx::Archive first = full_archive();
    std::vector<gx::Bytes> out;
    for (std::size_t k = 0; k < archive_count(); ++k) {
      gx::Archive archive = first;
      const std::size_t n = archive.entries.size() - 1;
      for (std::size_t i = 0; i < n; ++i) archive.entries[i].allocation = first.entries[(i + k * 7919) % n].allocation;
      out.push_back(gx::build(archive));
    }
    return out;
  }();
  return all;
}

std::size_t total_bytes() { return archives().size() * archives().front().size(); }

const std::vector<std::filesystem::path>& archive_files() {
  static const std::vector<std::filesystem::path> paths = [] {
    std::vector<std::filesystem::path> out;
    for (std::size_t k = 0; k < archives().size(); ++k) {
      const auto p = kelvo_bench::scratch_dir() / ("messages-" + std::to_string(k) + ".gmsg");
      std::ofstream file(p, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(archives()[k].data()), static_cast<std::streamsize>(archives()[k].size()));
      out.push_back(p);
    }
    return out;
  }();
  return paths;
}

// The tokens of every message; the later archives hold the same messages.
const std::vector<mm::Tokens>& all_tokens() {
  static const std::vector<mm::Tokens> tokens = [] {
    std::vector<mm::Tokens> out;
    const auto messages = mm::archive(archives().front(), 16);
    for (const auto& [id, message] : *messages) out.push_back(*mm::decode(message.bytes));
    return out;
  }();
  return tokens;
}

// Into one buffer: a fresh 16 MiB buffer per file costs as much as the read or nothing, as the
// allocator happens to keep or return freed blocks.
void BM_read_file(benchmark::State& state) {
  gx::Bytes bytes(archives().front().size());
  for (auto _ : state) {
    for (const auto& path : archive_files()) {
      std::ifstream in(path, std::ios::binary);
      in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (static_cast<std::size_t>(in.gcount()) != bytes.size()) state.SkipWithError("short read");
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

void BM_decode_archive(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t tokens = 0;
    for (const gx::Bytes& bytes : archives()) {
      auto messages = mm::archive(bytes, 16);
      if (!messages || messages->size() != mm::kMaxMessages) state.SkipWithError("the archive was refused");
      for (const auto& [id, message] : *messages) {
        auto decoded = mm::decode(message.bytes);
        if (!decoded) state.SkipWithError("a message was refused");
        tokens += decoded->size();
        benchmark::DoNotOptimize(decoded);
      }
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

// Every message of every archive: the first archive's tokens once per archive.
void BM_encode_messages(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < archives().size(); ++k) {
      for (const mm::Tokens& tokens : all_tokens()) {
        auto encoded = mm::encode(tokens);
        bytes += encoded.size();
        benchmark::DoNotOptimize(encoded);
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

}  // namespace

BENCHMARK(BM_read_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decode_archive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_encode_messages)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("%zu archives of %zu bytes, %u messages each, %zu tokens in the first message\n", archives().size(),
              archives().front().size(), mm::kMaxMessages, all_tokens().front().size());
  archive_files();
  // The files go to the disk before the first measurement, not during one.
  kelvo_bench::sync_all();
  kelvo_bench::RatioReporter reporter({
      {"read and decode every message / read of the files", "BM_decode_archive", "BM_read_file", 10.0},
      {"encode every message / read of the files", "BM_encode_messages", "BM_read_file", 10.0},
  });
  reporter.run_rounds(5);
  benchmark::Shutdown();
  for (const auto& path : archive_files()) std::filesystem::remove(path);
  return 0;
}
