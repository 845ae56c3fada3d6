// The RomFS rewrite of a revision adaptation (copy of the Level-3 part, the renamed tables and
// message slots written over it, the file flushed) on a synthetic USA RomFS image, against the
// floor of copying the image once with hashing and flushing it to disk: `cp`, `openssl dgst
// -sha256` of the copy and `sync` of the copy, measured in the same run. KELVO_BENCH_BYTES sets
// the amount of file data (1 GiB by default), KELVO_BENCH_DIR where the image is written. Not
// run by CI.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "fixtures/romfs_builder.hpp"
#include "fixtures/second_region.hpp"
#include "fixtures/sink.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_catalog/region_assets.hpp"

namespace fs = std::filesystem;

namespace {

struct RegionInput {
  fs::path image;
  fs::path output;
  std::uint64_t image_bytes = 0;
};

// The USA resources of the fixture's tree beside folders of files from a few KiB to several MiB.
const RegionInput& region_input() {
  static const RegionInput in = [] {
    RegionInput in;
    in.image = kelvo_bench::scratch_dir() / "region-bench-usa.bin";
    in.output = kelvo_bench::scratch_dir() / "region-bench-out" / "romfs.bin";
    const std::uint64_t total = kelvo_bench::bench_bytes(std::uint64_t{1} << 30);
    kelvo_fixtures::RomfsTree tree;
    for (const auto& file : kelvo_fixtures::usa_romfs_tree().files)
      if (file.path.starts_with("/message/") || file.path.starts_with("/misc/")) tree.files.push_back(file);
    static const std::uint64_t kSizes[] = {3 * 1024 * 1024 + 17, 1024 * 1024, 4 * 1024 * 1024 - 5, 513 * 1024,
                                           6 * 1024 * 1024 + 1,  2 * 1024 * 1024, 4096, 37};
    std::uint64_t used = 0;
    for (std::size_t i = 0; used < total; ++i) {
      const std::uint64_t size = std::min<std::uint64_t>(kSizes[i % std::size(kSizes)], total - used);
      tree.files.push_back({"/data/folder_" + std::to_string(i % 16) + "/file_" + std::to_string(i) + ".bin", size,
                            2000 + i});
      used += size;
    }
    in.image_bytes = kelvo_fixtures::romfs_image_size(tree);
    kelvo_fixtures::FileSink sink(in.image);
    kelvo_fixtures::write_romfs(tree, sink, 0);
    sink.extend_to(in.image_bytes);
    sink.close();
    return in;
  }();
  return in;
}

void remove_output(const RegionInput& in) {
  std::error_code ec;
  fs::remove_all(in.output.parent_path(), ec);
}

void BM_copy_hash_flush(benchmark::State& state) {
  const RegionInput& in = region_input();
  fs::create_directories(in.output.parent_path());
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(in.output, ec);
    kelvo_bench::sync_all();
    state.ResumeTiming();
    if (kelvo_bench::run({"cp", in.image.string(), in.output.string()}) != 0 ||
        kelvo_bench::run({"openssl", "dgst", "-sha256", in.output.string()}) != 0 ||
        kelvo_bench::run({"sync", in.output.string()}) != 0)
      state.SkipWithError("cp, openssl or sync failed");
  }
  remove_output(in);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.image_bytes));
}

void BM_normalize_romfs(benchmark::State& state) {
  const RegionInput& in = region_input();
  for (auto _ : state) {
    state.PauseTiming();
    remove_output(in);
    kelvo_bench::sync_all();
    state.ResumeTiming();
    auto report = kelvo_catalog::region_assets::normalize_romfs(in.image, in.output, kelvo_base::CancelToken());
    if (!report) state.SkipWithError(report.error().message.c_str());
  }
  remove_output(in);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.image_bytes));
}

}  // namespace

BENCHMARK(BM_copy_hash_flush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_normalize_romfs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter({
      {"normalize_romfs / (cp + openssl dgst + sync)", "BM_normalize_romfs", "BM_copy_hash_flush", 1.3},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(region_input().image, ec);
  return 0;
}
