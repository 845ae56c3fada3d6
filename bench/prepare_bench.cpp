// Title preparation against its own floor, measured in the same run on the same files: a
// synthetic title with a 1 GiB RomFS (KELVO_BENCH_BYTES sets the size, KELVO_BENCH_DIR the
// place). Not run by CI.
//
// - Verifying the inputs warm (every digest answered by the hash cache) against verifying them
//   cold (every file hashed): warm must take at most 1% of cold.
// - Preparing the title folder and packaging its module from inputs just verified, against
//   reading every input once: at most once more. The bytes read are counted too, and a run
//   that reads more than each input once, plus the native image twice and the documents, fails.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/exheader.hpp"
#include "fixtures/romfs_builder.hpp"
#include "fixtures/sink.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/module.hpp"
#include "kelvo_prepare/process_manifest.hpp"

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace content = kelvo_prepare::content;
using kelvo_base::CancelToken;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

struct Title {
  fs::path data, code, exheader, romfs, native, cache;
  JsonObject recipe;
  std::uint64_t input_bytes = 0;
  std::uint64_t native_bytes = 0;
};

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fx::FileSink sink(p);
  sink.write_at(0, bytes);
  sink.close();
}

JsonObject contract(const fs::path& p) {
  auto id = kelvo_base::hashing::sha256_file(p, CancelToken());
  if (!id) throw std::runtime_error(id.error().message);
  return JsonObject{{"bytes", id->size}, {"sha256", kelvo_base::hashing::hex(id->digest)}};
}

// Written once per run: 4 MiB of code in 1024 pages, an ExHeader that describes them, and an
// IVFC RomFS of about the benchmark size.
const Title& title() {
  static const Title t = [] {
    Title t;
    t.data = kelvo_bench::scratch_dir() / "prepare-data";
    const fs::path sources = t.data / "sources" / "bench";
    fs::create_directories(sources);
    t.code = sources / "code.bin";
    t.exheader = sources / "exheader.bin";
    t.romfs = sources / "romfs.bin";
    t.native = t.data / "native-module.bin";
    t.cache = t.data / "titles" / ".hash-cache.json";
    fx::ExheaderFields fields;
    fields.text = {0x00100000, 600, 600 * 0x1000};
    fields.ro = {0x00100000 + 600 * 0x1000, 200, 200 * 0x1000};
    fields.data = {0x00100000 + 800 * 0x1000, 224, 224 * 0x1000 - 5};
    write_file(t.code, fx::code_for(fields));
    write_file(t.exheader, fx::build_exheader(fields));
    {
      fx::FileSink sink(t.romfs);
      fx::write_romfs(fx::sample_tree(kelvo_bench::bench_bytes(std::uint64_t{1} << 30), 3), sink, 0);
      sink.close();
    }
    kelvo_bench::make_file(t.native, 16 * 1024 * 1024);
    t.native_bytes = fs::file_size(t.native);
    t.recipe = JsonObject{{"id", "bench"},
                          {"inputs", JsonObject{{"code", contract(t.code)},
                                                {"exheader", contract(t.exheader)},
                                                {"romfs", contract(t.romfs)}}},
                          {"process", JsonObject{{"entrypoint", 0x00100000}}}};
    t.input_bytes = fs::file_size(t.code) + fs::file_size(t.exheader) + fs::file_size(t.romfs);
    return t;
  }();
  return t;
}

kelvo_base::Result<content::VerifiedInputs> verify(kelvo_prepare::hash_cache::HashCache& cache) {
  const Title& t = title();
  return content::verify_sources(t.recipe, kelvo_catalog::family::InputPaths{t.code, t.exheader, t.romfs}, cache, {},
                                 std::nullopt, CancelToken());
}

void BM_verify_cold(benchmark::State& state) {
  const Title& t = title();
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(t.cache, ec);
    state.ResumeTiming();
    kelvo_prepare::hash_cache::HashCache cache(t.cache, true);
    if (auto v = verify(cache); !v) state.SkipWithError(v.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.input_bytes));
}

void BM_verify_warm(benchmark::State& state) {
  const Title& t = title();
  {
    kelvo_prepare::hash_cache::HashCache cache(t.cache, true);
    if (auto v = verify(cache); !v) state.SkipWithError(v.error().message.c_str());
  }
  for (auto _ : state) {
    const std::uint64_t before = kelvo_base::os::bytes_read_total();
    kelvo_prepare::hash_cache::HashCache cache(t.cache, true);
    const std::uint64_t cache_file = kelvo_base::os::bytes_read_total() - before;
    if (auto v = verify(cache); !v) state.SkipWithError(v.error().message.c_str());
    if (kelvo_base::os::bytes_read_total() - before != cache_file) state.SkipWithError("a warm verification read an input");
  }
}

void BM_read_inputs_once(benchmark::State& state) {
  const Title& t = title();
  for (auto _ : state) {
    for (const fs::path* p : {&t.code, &t.exheader, &t.romfs}) {
      auto id = kelvo_base::hashing::sha256_file(*p, CancelToken());
      if (!id) state.SkipWithError(id.error().message.c_str());
      benchmark::DoNotOptimize(id);
    }
  }
}

void BM_prepare_and_package(benchmark::State& state) {
  const Title& t = title();
  kelvo_prepare::hash_cache::HashCache cache(t.cache, true);
  auto inputs = verify(cache);
  if (!inputs) {
    state.SkipWithError(inputs.error().message.c_str());
    return;
  }
  const content::ManifestBuilder through_cache = [&](const fs::path& x, const fs::path& c, const fs::path& r,
                                                     const CancelToken& cancel) -> kelvo_base::Result<JsonValue> {
    return JsonValue(KELVO_TRY(kelvo_prepare::process_manifest::build_manifest(x, c, r, cache, cancel)));
  };
  std::uint64_t read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)kelvo_base::os::remove_tree(t.data / "titles" / "bench");
    kelvo_bench::sync_all();
    state.ResumeTiming();
    const std::uint64_t before = kelvo_base::os::bytes_read_total();
    auto prepared = content::prepare_content(t.recipe, *inputs, t.data / "titles", std::nullopt, through_cache,
                                             CancelToken());
    if (!prepared) {
      state.SkipWithError(prepared.error().message.c_str());
      break;
    }
    auto packaged = kelvo_prepare::module::package_private_module(
        prepared->directory, t.native, std::nullopt, "x86_64-w64-windows-gnu", std::string(64, 'a'),
        t.data / "active-title.json", CancelToken());
    if (!packaged) {
      state.SkipWithError(packaged.error().message.c_str());
      break;
    }
    read = kelvo_base::os::bytes_read_total() - before;
    // Each input at most once, the native image twice (hashed, then copied), and the
    // documents of the folder, which are a few kilobytes.
    if (read > t.input_bytes + 2 * t.native_bytes + 1024 * 1024) state.SkipWithError("an input was read more than once more");
  }
  state.counters["bytes_read"] = static_cast<double>(read);
  state.counters["input_bytes"] = static_cast<double>(t.input_bytes);
}

}  // namespace

BENCHMARK(BM_verify_cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_verify_warm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_read_inputs_once)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_prepare_and_package)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter({
      {"verification warm / cold", "BM_verify_warm", "BM_verify_cold", 0.01},
      {"prepare + package / read inputs once", "BM_prepare_and_package", "BM_read_inputs_once", 1.0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  (void)kelvo_base::os::remove_tree(kelvo_bench::scratch_dir() / "prepare-data");
  return 0;
}
