// The static coverage font at its worst case: 16 sheets of 1,024 x 1,024 pixels, 65,536
// characters in 16 x 16 cells that fill every sheet, all but one redrawn from a 32 x 32 HD glyph. The
// floor is reading the same font bytes from a file in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/gzfx_font.hpp"
#include "fixtures/qbf_font.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_font.hpp"
#include "kelvo_base/legacy_json.hpp"

namespace {

namespace font = kelvo_assets::mm3d_font;
namespace gz = kelvo_fixtures::gzfx;

// The native font, built once and then shared by the file, the pack benchmark and the byte counts.
const gz::Bytes& native_bytes() {
  static const gz::Bytes bytes = [] {
    gz::Spec spec;
    spec.cell_width = 16;
    spec.cell_height = 16;
    spec.pages.assign(16, gz::Page{1024, 1024});
    // A sheet holds 64 x 64 = 4,096 cells, so the code gives the sheet, then the column and row
    // within it: 5,000 falls on sheet 1, column 8, row 14. Columns and rows end at 63 and fit
    // their 8 bits.
    for (std::uint32_t i = 0; i < 65536; ++i)
      spec.chars.push_back({i, static_cast<std::uint16_t>(i / 4096), static_cast<std::uint8_t>(i % 4096 % 64),
                            static_cast<std::uint8_t>(i % 4096 / 64)});
    return gz::build(spec);
  }();
  return bytes;
}

// The HD font. Its characters share 64 glyphs in turn, so code 65 uses glyph 1.
const gz::Bytes& hd_bytes() {
  static const gz::Bytes bytes = [] {
    kelvo_fixtures::QbfSpec spec;
    spec.width = 32;
    spec.height = 32;
    spec.fallback_code = 0;
    // A QBF directory holds at most 65,535 characters: the last native cell stays native.
    for (std::uint32_t i = 0; i < 65535; ++i)
      spec.characters.push_back({static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i % 64)});
    // A glyph takes 512 bytes for its 1,024 pixels, two pixels to a byte. Adding `g` makes every
    // glyph's bytes differ from the others'; byte 40 of glyph 3 is 283 % 256 = 27.
    for (std::size_t g = 0; g < 64; ++g) {
      gz::Bytes glyph(32 * 32 / 2);
      for (std::size_t i = 0; i < glyph.size(); ++i) glyph[i] = static_cast<std::uint8_t>((i * 7 + g) % 256);
      spec.glyphs.push_back(std::move(glyph));
    }
    return kelvo_fixtures::build_qbf(spec);
  }();
  return bytes;
}

// An empty JSON object, for a pack prepared without any specs.
const kelvo_base::JsonValue& no_specs() {
  static const kelvo_base::JsonValue value = kelvo_base::legacy_json::parse("{}")->value;
  return value;
}

// Writes the native font on the first call and returns the same path from then on. The stream
// closes as the lambda returns, so the bytes are handed over before a reader opens the file.
const std::filesystem::path& native_file() {
  static const std::filesystem::path path = [] {
    const auto p = kelvo_bench::scratch_dir() / "ltn16.gzf";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(native_bytes().data()), static_cast<std::streamsize>(native_bytes().size()));
    return p;
  }();
  return path;
}

// The buffer is created inside the loop, so its allocation counts towards the floor.
void BM_read_font_file(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(native_file(), std::ios::binary);
    gz::Bytes bytes(native_bytes().size());
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::size_t>(in.gcount()) != bytes.size()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * native_bytes().size()));
}

void BM_static_font_pack(benchmark::State& state) {
  for (auto _ : state) {
    auto made = font::prepare(native_bytes(), hd_bytes(), no_specs());
    if (!made) {
      state.SkipWithError(made.error().message.c_str());
      // SkipWithError does not leave the loop by itself, and `made` holds no pack to use below.
      break;
    }
    benchmark::DoNotOptimize(made->pack);
  }
  // Counts the native font's bytes alone, as the read does, so the two rates can be compared; the
  // HD font's bytes are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * native_bytes().size()));
}

}  // namespace

// The iteration counts are fixed, so the library does not repeat the slow pack until a minimum
// time is filled.
BENCHMARK(BM_read_font_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_static_font_pack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Asking for the sizes builds both fonts, which keeps that work out of the timed loops.
  std::printf("native font %zu bytes, HD font %zu bytes\n", native_bytes().size(), hd_bytes().size());
  // Called for its side effect: the file is written before the read benchmark starts timing.
  native_file();
  kelvo_bench::RatioReporter reporter({
      {"static coverage font pack / read of the font file", "BM_static_font_pack", "BM_read_font_file", 0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove(native_file());
  return 0;
}
