// Writes seeds for ui_pack_fuzz: synthetic Latin QBF fonts of both regions and scales, and
// CTXB files of a few formats. Usage: make_ui_seeds FOLDER (creates FOLDER/ui).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/ctxb.hpp"
#include "fixtures/qbf_font.hpp"

// Collects seven files in memory, then writes them in that order: seed0 to seed2 are the Latin
// fonts, seed3 a tiny font spelled out by hand, seed4 to seed6 the CTXB files. A wrong argument
// count ends with 2 before any folder is made.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_ui_seeds FOLDER\n");
    return 2;
  }
  namespace fx = kelvo_fixtures;
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "ui";
  std::filesystem::create_directories(folder);
  std::vector<std::vector<std::uint8_t>> seeds = {
      fx::build_qbf(fx::latin_qbf(1, fx::LatinRegion::Europe)),
      fx::build_qbf(fx::latin_qbf(1, fx::LatinRegion::America)),
      fx::build_qbf(fx::latin_qbf(2, fx::LatinRegion::America, 3)),
  };
  fx::QbfSpec tiny;
  tiny.width = 8;
  tiny.height = 8;
  // The fallback is one of the characters listed on the next line.
  tiny.fallback_code = 0x41;
  tiny.characters = {{0x20, 0, 0}, {0x41, 1, 0x01020304}, {0xA0, 0, 0}};
  // 32 bytes is 8 * 8 / 2, half a byte for each pixel of the 8 by 8 size set above.
  tiny.glyphs = {std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(32, 0xF1)};
  seeds.push_back(fx::build_qbf(tiny));
  for (auto [format, type] : {std::pair{0x675A, 0x0000}, {0x6752, 0x8033}, {0x6757, 0x6761}}) {
    fx::CtxbSpec spec;
    // The pairs hold ints, so both values are narrowed explicitly; each fits in 16 bits.
    spec.gl_format = static_cast<std::uint16_t>(format);
    spec.gl_type = static_cast<std::uint16_t>(type);
    spec.width = 16;
    spec.height = 8;
    // 16 * 8 / 2 = 64 bytes, the same for all three formats.
    spec.data.assign(64, 0x3C);
    seeds.push_back(fx::build_ctxb(spec));
  }
  int n = 0;
  for (const auto& s : seeds) {
    std::ofstream out(folder / ("seed" + std::to_string(n++)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  }
  return 0;
}
