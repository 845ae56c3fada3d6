// The whole single-screen interface pack built from the package's resources and a RomFS holding
// the game's Latin fonts, and its reuse, against the floor measured in the same run: `cp` of
// the package's resources into a fresh folder (the bytes the pack copies or derives from), and
// `sha256sum` of them and a plain read of them in this process (a reuse hashes the resources and
// the pack's files, about twice those bytes). The packs are small, so starting `cp` and
// `sha256sum` weighs in their times; the in-process read is the floor without that. A build
// writes its files atomically and flushed, which `cp` does not. Not run by CI.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/qbf_font.hpp"
#include "fixtures/romfs_level3.hpp"
#include "fixtures/topscreen_resources.hpp"
#include "kelvo_assets/topscreen.hpp"
#include "kelvo_base/json.hpp"

namespace fs = std::filesystem;

namespace {

struct Input {
  fs::path package;
  fs::path romfs;
  kelvo_fixtures::TopscreenResources resources;
  kelvo_assets::topscreen::PackConstants constants;
  kelvo_base::JsonObject recipe;
};

const Input& input() {
  static const Input in = [] {
    Input in;
    const fs::path root = kelvo_bench::scratch_dir() / "topscreen-bench";
    in.package = root / "package";
    in.romfs = root / "romfs.bin";
    in.resources = kelvo_fixtures::write_topscreen_resources(in.package);
    in.constants = {.ui_atlas_sha256 = in.resources.ui_atlas_sha256,
                    .link_animations_sha256 = in.resources.link_animations_sha256,
                    .hd_font_sha256 = in.resources.hd_font_sha256,
                    .attribution = "", .source_url = "", .ui_atlas_hd_attribution = ""};
    kelvo_fixtures::Level3Tree tree;
    kelvo_fixtures::add_latin_fonts(tree, true, true);
    const auto image = kelvo_fixtures::build_level3(tree).bytes;
    FILE* out = std::fopen(in.romfs.c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), out);
    std::fclose(out);
    in.recipe = kelvo_base::JsonObject{
        {"title", kelvo_base::JsonValue(kelvo_fixtures::kServedTitleName)},
        {"inputs", kelvo_base::JsonValue(kelvo_base::JsonObject{
                       {"romfs", kelvo_base::JsonValue(kelvo_base::JsonObject{{"sha256", kelvo_base::JsonValue("bench")}})}})}};
    return in;
  }();
  return in;
}

fs::path data_root() { return kelvo_bench::scratch_dir() / "topscreen-bench" / "data"; }

bool prepare(benchmark::State& state) {
  const Input& in = input();
  auto r = kelvo_assets::topscreen::prepare_topscreen_assets(in.package, data_root(), in.recipe, in.romfs, std::nullopt,
                                                             {}, kelvo_base::CancelToken(), in.constants);
  if (!r || !*r) {
    state.SkipWithError(r ? "no pack" : r.error().message.c_str());
    return false;
  }
  return true;
}

void BM_cp_resources(benchmark::State& state) {
  const Input& in = input();
  const fs::path target = kelvo_bench::scratch_dir() / "topscreen-bench" / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    if (kelvo_bench::run({"cp", "-r", (in.package / "resources").string(), target.string()}) != 0)
      state.SkipWithError("cp failed");
  }
  fs::remove_all(target);
}

void BM_sha256sum_resources(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    if (kelvo_bench::run({"sha256sum", in.resources.ui_atlas.string(), in.resources.link_animations.string(),
                          in.resources.hd_font.string()}) != 0)
      state.SkipWithError("sha256sum failed");
  }
}

void BM_read_resources(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const fs::path& p : {in.resources.ui_atlas, in.resources.link_animations, in.resources.hd_font}) {
      std::ifstream file(p, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      total += bytes.size();
      benchmark::DoNotOptimize(bytes.data());
    }
    if (total == 0) state.SkipWithError("nothing read");
  }
}

void BM_build_pack(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(data_root());
    state.ResumeTiming();
    if (!prepare(state)) break;
  }
}

void BM_reuse_pack(benchmark::State& state) {
  fs::remove_all(data_root());
  if (!prepare(state)) return;
  for (auto _ : state) {
    if (!prepare(state)) break;
  }
}

}  // namespace

BENCHMARK(BM_cp_resources)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_sha256sum_resources)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_read_resources)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_build_pack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_reuse_pack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter({
      {"pack build / cp of the resources", "BM_build_pack", "BM_cp_resources", 10.0},
      {"pack reuse / sha256sum of the resources", "BM_reuse_pack", "BM_sha256sum_resources", 3.0},
      {"pack reuse / reading the resources", "BM_reuse_pack", "BM_read_resources", 8.0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(kelvo_bench::scratch_dir() / "topscreen-bench", ec);
  return 0;
}
