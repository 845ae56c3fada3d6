// Reading every file of a synthetic RomFS image through the reader, against `cat` of the same
// image to /dev/null measured in the same run: the walk of the asset builders (every file of
// every top-level folder, one bounded read each) and the one-file reader called once per path.
// KELVO_BENCH_BYTES sets the amount of file data (1 GiB by default), KELVO_BENCH_DIR where the
// image is written. Not run by CI.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/romfs_builder.hpp"
#include "fixtures/sink.hpp"
#include "kelvo_assets/romfs.hpp"

namespace fs = std::filesystem;

namespace {

struct Input {
  fs::path image;
  std::vector<std::string> folders;
  std::vector<std::string> paths;
  std::uint64_t file_bytes = 0;
};

// Sixteen top-level folders of files from a few KiB to several MiB; each folder also holds a
// few small files, as game folders do.
const Input& input() {
  static const Input in = [] {
    Input in;
    in.image = kelvo_bench::scratch_dir() / "romfs-bench.bin";
    const std::uint64_t total = kelvo_bench::bench_bytes(std::uint64_t{1} << 30);
    static const std::uint64_t kSizes[] = {3 * 1024 * 1024 + 17, 1024 * 1024, 4 * 1024 * 1024 - 5, 513 * 1024,
                                           6 * 1024 * 1024 + 1,  2 * 1024 * 1024, 4096, 37};
    kelvo_fixtures::RomfsTree tree;
    for (int f = 0; f < 16; ++f) in.folders.push_back("folder_" + std::to_string(f));
    for (std::size_t i = 0; in.file_bytes < total; ++i) {
      const std::uint64_t size = std::min<std::uint64_t>(kSizes[i % std::size(kSizes)], total - in.file_bytes);
      const std::string path = in.folders[i % in.folders.size()] + "/file_" + std::to_string(i) + ".bin";
      tree.files.push_back({"/" + path, size, 1000 + i});
      in.paths.push_back(path);
      in.file_bytes += size;
    }
    kelvo_fixtures::FileSink sink(in.image);
    kelvo_fixtures::write_romfs(tree, sink, 0);
    sink.extend_to(kelvo_fixtures::romfs_image_size(tree));
    sink.close();
    return in;
  }();
  return in;
}

void BM_cat_image(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    if (kelvo_bench::run({"cat", in.image.string()}) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.file_bytes));
}

void BM_image_files(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    std::uint64_t seen = 0;
    auto status = kelvo_assets::romfs::image_files(in.image, in.folders, kelvo_base::CancelToken(),
                                                   [&](const std::string&, kelvo_assets::romfs::Bytes bytes) {
                                                     seen += bytes.size();
                                                     benchmark::DoNotOptimize(bytes.data());
                                                     return kelvo_base::Status();
                                                   });
    if (!status) state.SkipWithError(status.error().message.c_str());
    if (seen != in.file_bytes) state.SkipWithError("the walk missed bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.file_bytes));
}

void BM_read_level3_file_each(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    std::uint64_t seen = 0;
    for (const auto& path : in.paths) {
      auto bytes = kelvo_assets::romfs::read_level3_file(in.image, path);
      if (!bytes || !*bytes) {
        state.SkipWithError("a file could not be read");
        break;
      }
      seen += (*bytes)->size();
    }
    if (seen != in.file_bytes) state.SkipWithError("the reads missed bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.file_bytes));
}

}  // namespace

BENCHMARK(BM_cat_image)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_image_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_read_level3_file_each)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter({
      {"image_files / cat", "BM_image_files", "BM_cat_image", 1.2},
      {"read_level3_file per path / cat", "BM_read_level3_file_each", "BM_cat_image", 1.2},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(input().image, ec);
  return 0;
}
