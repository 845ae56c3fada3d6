// Extraction of a synthetic card image against the floor measured in the same run on the same
// data: cp of the RomFS region plus openssl's SHA-256 of it, and the same with the copy flushed
// to the disk (extraction flushes its files before they can be published). KELVO_BENCH_BYTES
// sets the RomFS size (1 GiB by default), KELVO_BENCH_DIR where the files go. Not run by CI.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "fixtures/rom_image.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_rom/extract.hpp"

namespace fs = std::filesystem;

namespace {

struct Input {
  fs::path image;
  fs::path region;  // the RomFS region alone, for the floor's cp
  std::uint64_t romfs_bytes = 0;
};

// The image is written once per run; the region is cut out of it in whole media units.
const Input& input() {
  static const Input in = [] {
    Input in;
    const fs::path dir = kelvo_bench::scratch_dir();
    in.image = dir / "rom-extract-game.3ds";
    in.region = dir / "rom-extract-romfs.bin";
    kelvo_fixtures::ImageParams params;
    params.title = kelvo_fixtures::sample_title(4 * 1024 * 1024, kelvo_bench::bench_bytes(std::uint64_t{1} << 30));
    const kelvo_fixtures::ImageInfo info = kelvo_fixtures::write_image_file(params, in.image);
    const auto& p = *info.slots[0];
    in.romfs_bytes = p.romfs_size;
    if (kelvo_bench::run({"dd", "if=" + in.image.string(), "of=" + in.region.string(), "bs=512",
                          "skip=" + std::to_string(p.romfs_offset / 512), "count=" + std::to_string(p.romfs_size / 512),
                          "status=none"}) != 0) {
      throw std::runtime_error("dd failed");
    }
    return in;
  }();
  return in;
}

fs::path out_dir() { return kelvo_bench::scratch_dir() / "rom-extract-out"; }
fs::path copy_target() { return kelvo_bench::scratch_dir() / "rom-extract-copy.bin"; }

// Each contender starts alike: nothing left of the last one, no dirty pages being written back.
void fresh_start(benchmark::State& state) {
  state.PauseTiming();
  (void)kelvo_base::os::remove_tree(out_dir());
  std::error_code ec;
  fs::remove(copy_target(), ec);
  kelvo_bench::sync_all();
  state.ResumeTiming();
}

// Also reports the resident memory the extraction adds at its peak, over what the process held
// before it (the code, the benchmark library and what building the image left allocated).
void BM_extract_card_image(benchmark::State& state) {
  const Input& in = input();
  std::uint64_t added_peak = 0;
  for (auto _ : state) {
    fresh_start(state);
    state.PauseTiming();
    const std::uint64_t before = kelvo_bench::resident_bytes();
    kelvo_bench::reset_peak_resident();
    state.ResumeTiming();
    auto r = kelvo_rom::extract::extract_decrypted_rom(in.image, out_dir(), true, kelvo_base::CancelToken());
    if (!r) state.SkipWithError(r.error().message.c_str());
    const std::uint64_t peak = kelvo_bench::peak_resident_bytes();
    added_peak = std::max(added_peak, peak > before ? peak - before : 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.romfs_bytes));
  state.counters["peak_added_MiB"] = static_cast<double>(added_peak) / (1024.0 * 1024.0);
  state.counters["resident_before_MiB"] = static_cast<double>(kelvo_bench::resident_bytes()) / (1024.0 * 1024.0);
}

void BM_cp_then_openssl(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    fresh_start(state);
    if (kelvo_bench::run({"cp", in.region.string(), copy_target().string()}) != 0 ||
        kelvo_bench::run({"openssl", "dgst", "-sha256", copy_target().string()}) != 0) {
      state.SkipWithError("cp or openssl failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.romfs_bytes));
}

void BM_cp_sync_then_openssl(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    fresh_start(state);
    if (kelvo_bench::run({"cp", in.region.string(), copy_target().string()}) != 0 ||
        kelvo_bench::run({"sync", copy_target().string()}) != 0 ||
        kelvo_bench::run({"openssl", "dgst", "-sha256", copy_target().string()}) != 0) {
      state.SkipWithError("cp, sync or openssl failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.romfs_bytes));
}

}  // namespace

BENCHMARK(BM_cp_then_openssl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_cp_sync_then_openssl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_extract_card_image)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter({
      {"extraction / (cp + openssl)", "BM_extract_card_image", "BM_cp_then_openssl", 0.75},
      {"extraction / (cp + sync + openssl)", "BM_extract_card_image", "BM_cp_sync_then_openssl", 0.75},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  (void)kelvo_base::os::remove_tree(out_dir());
  for (const fs::path& p : {input().image, input().region, copy_target()}) fs::remove(p, ec);
  return 0;
}
