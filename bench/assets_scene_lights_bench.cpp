// The light analysis of room files against reading the same files from disk, measured in the
// same run: rooms of 1, 10 and 100 small models, a room of 10,000-triangle shapes, rooms of
// 100, 1,000 and 10,000 tiny separate lamps (the growth of the grouping and merging passes),
// and the catalog of a game of the fixture's rooms against walking its room files. The game holds
// about KELVO_BENCH_FILES room files (9,000 by default), so that the walk takes over 100 ms: the
// fixture's nine files are walked in a fraction of a millisecond, too little to measure on a
// shared machine. Not run by CI.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/scene_models.hpp"
#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_assets/scene_lights/catalog.hpp"
#include "kelvo_assets/scene_lights/room_emitters.hpp"

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;

namespace {

// Writes `bytes` to `name` under the scratch folder and returns the full path. `name` may hold a
// folder, as fixture_romfs passes, but that folder must exist already: fopen creates none.
fs::path write_room(const std::string& name, const fx::ModelBytes& bytes) {
  const fs::path path = kelvo_bench::scratch_dir() / name;
  FILE* f = std::fopen(path.string().c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// One texture shared by the lamps of small_model and tiny_room, built on first use.
const fx::SceneTexture& lantern() {
  static const fx::SceneTexture t =
      fx::solid_texture("shop_any_lant_0", 8, fx::kRgba8Format, fx::kUnsignedByteType, {255, 200, 120, 255});
  return t;
}

// A small model: two lamps, a window and a patch of lava.
fx::ModelBytes small_model(float shift) {
  // Along x the model reaches from shift - 300 (the lava) to shift + 530 (the second lamp).
  // room_input places models 3,000 apart, so neighbours keep a gap of 2,170 and never overlap.
  return fx::build_scene_cmb(fx::lit_model({
      {lantern(), false, {{{{shift, 0, 0}, {shift + 40, 80, 20}}}, {{{shift + 500, 0, 0}, {shift + 530, 60, 30}}}}},
      {fx::solid_texture("mado_glass", 16, 0x6757, 0x1401, {128, 128, 128, 255}), false,
       {{{{shift, 100, 0}, {shift + 200, 300, 10}}}}},
      {fx::solid_texture("yougan_floor", 16, 0x6754, 0x8363, {230, 80, 20, 255}), false,
       {{{{shift - 300, 0, -300}, {shift - 100, 10, -100}}}}},
  }));
}

// `n` lamps 2 units wide, 100 apart on a square grid (too far apart to group or merge); at
// most 1,500 per model, since a model's index data is addressed in 16 bits.
fx::ModelBytes tiny_room(int n) {
  std::vector<fx::ModelBytes> models;
  // The grid is the smallest square that holds `n`: for 1,000 lamps it has 32 columns, and lamp
  // 999 lands in column 7 of row 31.
  const int side = static_cast<int>(std::ceil(std::sqrt(n)));
  // `i` counts lamps over the whole room, not within one model, so the grid runs on unbroken from
  // model to model. 10,000 lamps make seven models, the last with 1,000.
  for (int start = 0; start < n; start += 1500) {
    fx::SceneShape shape;
    for (int i = start; i < std::min(n, start + 1500); ++i) {
      const float x = static_cast<float>(i % side) * 100, z = static_cast<float>(i / side) * 100;
      fx::add_box(shape, {x, 0, z}, {x + 2, 2, z + 2});
    }
    // lit_model gets the lantern without boxes and supplies the rest of the model; the shape
    // filled above then takes the place of its first one.
    fx::SceneModel model = fx::lit_model({{lantern(), false, {}}});
    model.shapes[0] = std::move(shape);
    models.push_back(fx::build_scene_cmb(model));
  }
  return fx::scene_room_file(models);
}

// One window shape of `triangles` triangles: a connected grid of quads.
fx::ModelBytes big_shape_room(int shapes, int triangles) {
  // Only the texture setup of lit_model is kept: its shapes and meshes are cleared, so that shape
  // `s` below sits at index `s`, the number its mesh entry uses.
  fx::SceneModel model = fx::lit_model({{fx::solid_texture("mado_glass", 16, 0x6757, 0x1401, {128, 128, 128, 255}),
                                         false, {}}});
  model.shapes.clear();
  model.meshes.clear();
  // Each quad is two triangles, so 10,000 triangles over 100 columns give 50 rows. The division
  // rounds down: a count that is no multiple of 200 yields fewer triangles than asked.
  const int columns = 100, rows = triangles / (2 * columns);
  for (int s = 0; s < shapes; ++s) {
    fx::SceneShape shape;
    // Both loops include their upper bound because a grid has one more line of vertices than of
    // quads: 51 x 101 = 5,151 vertices for 50 rows. A shape is 300 wide and the next starts 1,000
    // further on, so the shapes stay apart.
    for (int r = 0; r <= rows; ++r)
      for (int c = 0; c <= columns; ++c)
        shape.positions.push_back({static_cast<float>(c * 3 + s * 1000), static_cast<float>(r * 3), 0.0f});
    // One coordinate pair for each vertex. All point at the middle of the texture, which is a
    // single colour, so the choice of point does not matter.
    shape.uvs.assign(shape.positions.size(), {0.5f, 0.5f});
    fx::ScenePrimitives set;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        // The corners of a quad: a and b on row r, d and e on the row after it, 101 vertices
        // later. For r = 1, c = 2 they are 103, 104, 204 and 205. Neighbouring quads use the same
        // vertex numbers, which is what makes the grid one connected piece.
        const std::uint32_t a = static_cast<std::uint32_t>(r * (columns + 1) + c), b = a + 1,
                            d = a + static_cast<std::uint32_t>(columns + 1), e = d + 1;
        set.indices.insert(set.indices.end(), {a, b, d, d, b, e});
      }
    }
    shape.sets.push_back(std::move(set));
    model.shapes.push_back(std::move(shape));
    model.meshes.push_back({static_cast<std::uint16_t>(s), 0});
  }
  return fx::scene_room_file({fx::build_scene_cmb(model)});
}

// A room file on disk and its size, which the benchmarks need for their throughput.
struct RoomInput {
  fs::path path;
  std::uint64_t bytes = 0;
};

// Every file and folder written to the scratch folder, removed at exit.
std::vector<fs::path> written;

// Builds and writes the room for a key on first use and returns the stored entry afterwards, so a
// read and an analysis of one key work on the same file. The reference stays valid while other
// keys are added, since std::map does not move its elements. "models-10" gives ten small models,
// "tiny-1000" a thousand lamps; a key with neither prefix gives the room of large shapes.
const RoomInput& room_input(const std::string& key) {
  static std::map<std::string, RoomInput> inputs;
  auto found = inputs.find(key);
  if (found != inputs.end()) return found->second;
  fx::ModelBytes bytes;
  if (key.starts_with("models-")) {
    std::vector<fx::ModelBytes> models;
    for (int i = 0; i < std::stoi(key.substr(7)); ++i) models.push_back(small_model(static_cast<float>(i) * 3000));
    bytes = fx::scene_room_file(models);
  } else if (key.starts_with("tiny-")) {
    bytes = tiny_room(std::stoi(key.substr(5)));
  } else {
    bytes = big_shape_room(3, 10000);
  }
  // The path is also recorded in `written`, from which main removes it.
  return inputs[key] = RoomInput{written.emplace_back(write_room(key + ".zsi", bytes)), bytes.size()};
}

// The floor for analyse_room. The input is looked up before the loop, so building and writing a
// room is not timed.
void read_room(benchmark::State& state, const std::string& key) {
  const RoomInput& in = room_input(key);
  for (auto _ : state) {
    auto bytes = kelvo_assets::model_catalog::read_file_bytes(in.path);
    if (!bytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes));
}

// Times the file read together with the analysis, so the ratio to read_room shows the whole cost
// as a multiple of the read alone.
void analyse_room(benchmark::State& state, const std::string& key) {
  const RoomInput& in = room_input(key);
  std::size_t lights = 0;
  for (auto _ : state) {
    auto bytes = kelvo_assets::model_catalog::read_file_bytes(in.path);
    if (!bytes) state.SkipWithError("read failed");
    auto emitters = kelvo_assets::scene_lights::emitters::room_emitters(*bytes);
    if (!emitters) state.SkipWithError(emitters.error().message.c_str());
    // Overwritten on each pass; the counter reports the lights found by the last one.
    lights = emitters ? emitters->size() : 0;
  }
  state.counters["lights"] = static_cast<double>(lights);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes));
}

// BENCHMARK_CAPTURE supplies `key` from the registrations below. The key selects the input, while
// the case name, written with an underscore, becomes part of the benchmark's name.
void BM_read(benchmark::State& state, std::string key) { read_room(state, key); }
void BM_analyse(benchmark::State& state, std::string key) { analyse_room(state, key); }

// Nine files a copy, each copy's rooms distinct, so that the catalog analyses every one.
const fs::path& fixture_romfs() {
  static const fs::path root = [] {
    // Only the root is recorded for removal, since main's remove_all takes everything below it;
    // the paths write_room returns are therefore dropped.
    const fs::path r = written.emplace_back(kelvo_bench::scratch_dir() / "fixture-romfs");
    fs::create_directories(r / "scene");
    // 9,000 files make 1,000 copies. The division rounds down, so 100 files give 11 copies, and a
    // request below nine still gives one.
    const std::uint64_t copies = std::max<std::uint64_t>(1, kelvo_bench::bench_files(9000) / 9);
    for (const auto& [name, bytes] : fx::scene_light_game(copies)) write_room("fixture-romfs/" + name, bytes);
    // Pending writes go to the disk here, during setup, and not while a benchmark that uses the
    // tree is being timed.
    kelvo_bench::sync_all();
    return r;
  }();
  return root;
}

// The floor for the catalog: each room file is handed to a callback that merely adds up its size.
void BM_walk_fixture_rooms(benchmark::State& state) {
  const fs::path& romfs = fixture_romfs();
  for (auto _ : state) {
    std::uint64_t seen = 0;
    auto walked = kelvo_assets::scene_lights::romfs_room_files(
        romfs, kelvo_base::CancelToken(), [&](std::string_view, std::span<const std::uint8_t> bytes) {
          seen += bytes.size();
          return kelvo_base::Status();
        });
    if (!walked) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(seen);
  }
}

// Uses the same tree as the walk above, so the difference between the two times is not due to
// different input.
void BM_build_fixture_catalog(benchmark::State& state) {
  const fs::path& romfs = fixture_romfs();
  for (auto _ : state) {
    auto built = kelvo_assets::scene_lights::build_catalog(romfs, nullptr, kelvo_base::CancelToken());
    if (!built) state.SkipWithError(built.error().message.c_str());
    benchmark::DoNotOptimize(built->bytes.data());
  }
}

}  // namespace

// The reporter in main refers to these benchmarks by function and case name, such as
// "BM_read/models_1"; renaming a case here means changing its rows there.
BENCHMARK_CAPTURE(BM_read, models_1, "models-1")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_analyse, models_1, "models-1")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read, models_10, "models-10")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_analyse, models_10, "models-10")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read, models_100, "models-100")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_analyse, models_100, "models-100")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read, big, "big")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_analyse, big, "big")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read, tiny_100, "tiny-100")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_analyse, tiny_100, "tiny-100")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read, tiny_1000, "tiny-1000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_analyse, tiny_1000, "tiny-1000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_read, tiny_10000, "tiny-10000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_analyse, tiny_10000, "tiny-10000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_walk_fixture_rooms)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_build_fixture_catalog)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each row sets the first named benchmark against the second. The two rows that compare tiny
  // rooms with each other show growth: with ten times the lamps, linear work gives a ratio near 10
  // and quadratic work one near 100.
  kelvo_bench::RatioReporter reporter({
      {"1 model: analysis / read", "BM_analyse/models_1", "BM_read/models_1", 0},
      {"10 models: analysis / read", "BM_analyse/models_10", "BM_read/models_10", 0},
      {"100 models: analysis / read", "BM_analyse/models_100", "BM_read/models_100", 0},
      {"3 shapes of 10,000 triangles: analysis / read", "BM_analyse/big", "BM_read/big", 0},
      {"1,000 tiny objects / 100", "BM_analyse/tiny_1000", "BM_analyse/tiny_100", 0},
      {"10,000 tiny objects / 1,000", "BM_analyse/tiny_10000", "BM_analyse/tiny_1000", 0},
      {"1,000 tiny objects: analysis / read", "BM_analyse/tiny_1000", "BM_read/tiny_1000", 0},
      {"fixture game's catalog / reading its room files", "BM_build_fixture_catalog", "BM_walk_fixture_rooms", 3.0},
  });
  reporter.run_rounds(5);
  benchmark::Shutdown();
  // `written` holds just the inputs that were really created. The error_code overload does not
  // throw on a failed removal, so the loop goes on to the remaining paths.
  for (const fs::path& path : written) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  return 0;
}
