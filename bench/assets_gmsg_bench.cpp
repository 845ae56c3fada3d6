// The message archive codec on an archive at both limits (20,000 messages, 16 MiB): reading the
// archive and decoding every message, and encoding every message's tokens again, against the
// floor of reading the same bytes from a file in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/gmsg.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"

namespace {

namespace mm = kelvo_assets::mm3d_messages;
namespace gx = kelvo_fixtures::gmsg;

// 20,000 random messages of every control kind, as large as the size limit allows, with the
// rest of the 16 MiB as trailing bytes.
const gx::Bytes& archive_bytes() {
  static const gx::Bytes bytes = [] {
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
      return gx::build(archive);
    }
  }();
  return bytes;
}

const std::filesystem::path& archive_file() {
  static const std::filesystem::path path = [] {
    const auto p = kelvo_bench::scratch_dir() / "messages.gmsg";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive_bytes().data()), static_cast<std::streamsize>(archive_bytes().size()));
    return p;
  }();
  return path;
}

const std::vector<mm::Tokens>& all_tokens() {
  static const std::vector<mm::Tokens> tokens = [] {
    std::vector<mm::Tokens> out;
    const auto messages = mm::archive(archive_bytes(), 16);
    for (const auto& [id, message] : *messages) out.push_back(*mm::decode(message.bytes));
    return out;
  }();
  return tokens;
}

void BM_read_file(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(archive_file(), std::ios::binary);
    gx::Bytes bytes(archive_bytes().size());
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::size_t>(in.gcount()) != bytes.size()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * archive_bytes().size()));
}

void BM_decode_archive(benchmark::State& state) {
  for (auto _ : state) {
    auto messages = mm::archive(archive_bytes(), 16);
    if (!messages || messages->size() != mm::kMaxMessages) state.SkipWithError("the archive was refused");
    std::size_t tokens = 0;
    for (const auto& [id, message] : *messages) {
      auto decoded = mm::decode(message.bytes);
      if (!decoded) state.SkipWithError("a message was refused");
      tokens += decoded->size();
      benchmark::DoNotOptimize(decoded);
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * archive_bytes().size()));
}

void BM_encode_messages(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const mm::Tokens& tokens : all_tokens()) {
      auto encoded = mm::encode(tokens);
      bytes += encoded.size();
      benchmark::DoNotOptimize(encoded);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * archive_bytes().size()));
}

}  // namespace

BENCHMARK(BM_read_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_decode_archive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_encode_messages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("archive %zu bytes, %u messages, %zu tokens in the first message\n", archive_bytes().size(),
              mm::kMaxMessages, all_tokens().front().size());
  archive_file();
  kelvo_bench::RatioReporter reporter({
      {"read and decode every message / read of the file", "BM_decode_archive", "BM_read_file", 10.0},
      {"encode every message / read of the file", "BM_encode_messages", "BM_read_file", 10.0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove(archive_file());
  return 0;
}
