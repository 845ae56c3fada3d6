// LzS decompression of a 64 MiB output against two floors measured in the same run: copying
// the same output with memcpy, and zlib inflating the same output from its deflate stream.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/model_files.hpp"
#include "fixtures/procedural.hpp"
#include "kelvo_assets/model_catalog.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Model-like data: stretches of code-like words, repeated motifs and incompressible texels,
// at the largest output an LzS header may declare.
const Bytes& plain() {
  static const Bytes bytes = [] {
    const std::size_t total = kelvo_bench::bench_bytes(kelvo_assets::model_catalog::kMaxLzsOutput);
    Bytes b;
    b.reserve(total);
    for (std::uint64_t seed = 1; b.size() < total; ++seed) {
      const std::size_t n = std::min<std::size_t>(total - b.size(), 1 << 16);
      const Bytes part = seed % 3 == 0   ? kelvo_fixtures::random_bytes(n, seed)
                         : seed % 3 == 1 ? kelvo_fixtures::code_like_bytes(n, seed)
                                         : kelvo_fixtures::repetitive_bytes(n, seed);
      b.insert(b.end(), part.begin(), part.end());
    }
    return b;
  }();
  return bytes;
}

const Bytes& lzs_file() {
  static const Bytes file = kelvo_fixtures::lzs_compress(plain());
  return file;
}

const Bytes& deflated() {
  static const Bytes d = [] {
    uLongf size = compressBound(static_cast<uLong>(plain().size()));
    Bytes out(size);
    if (compress2(out.data(), &size, plain().data(), static_cast<uLong>(plain().size()), 6) != Z_OK) out.clear();
    out.resize(size);
    return out;
  }();
  return d;
}

void BM_unpack_lzs(benchmark::State& state) {
  for (auto _ : state) {
    auto out = kelvo_assets::model_catalog::unpack_lzs(lzs_file());
    if (!out || out->size() != plain().size()) state.SkipWithError("LzS decompression failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

void BM_memcpy_output(benchmark::State& state) {
  for (auto _ : state) {
    Bytes out(plain().size());
    std::memcpy(out.data(), plain().data(), out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

void BM_zlib_inflate(benchmark::State& state) {
  for (auto _ : state) {
    Bytes out(plain().size());
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, deflated().data(), static_cast<uLong>(deflated().size())) != Z_OK ||
        size != plain().size()) {
      state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

}  // namespace

BENCHMARK(BM_memcpy_output)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_zlib_inflate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_unpack_lzs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("output %zu bytes; LzS file %zu bytes; deflate stream %zu bytes\n", plain().size(), lzs_file().size(),
              deflated().size());
  // LzS is a far simpler format than deflate: decoding it must not be slower than inflating
  // the same output.
  kelvo_bench::RatioReporter reporter({
      {"unpack_lzs / zlib inflate", "BM_unpack_lzs", "BM_zlib_inflate", 1.0},
      {"unpack_lzs / memcpy of the output", "BM_unpack_lzs", "BM_memcpy_output", 50.0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
