// Answers texel_oracle.py: reads one texture per line, "format type width height data" (format
// and type in hex, width and height in decimal, the data as hex bytes, "-" when empty), and
// writes one line per texture: the texels (8 hex digits each, red, green, blue, alpha), then the
// colour as three 16-digit bit patterns or "none", then the halo answer (0 or 1), separated by
// spaces ("-" for no texels). Usage: texel_driver, or texel_driver --skip MESSAGE.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_assets/scene_lights/texels.hpp"

namespace {

namespace tx = kelvo_assets::scene_lights::texels;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void put_hex(std::string& out, std::uint64_t v, int digits) {
  static const char d[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += d[(v >> (4 * i)) & 15];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--skip") {
    std::printf("%s\n", argv[2]);
    return 77;
  }
  std::string line;
  std::string out;
  std::vector<std::uint8_t> data;
  for (int c = std::getchar();; c = std::getchar()) {
    if (c != '\n' && c != EOF) {
      if (c != '\r') line += static_cast<char>(c);
      continue;
    }
    if (!line.empty()) {
      char* p = line.data();
      const auto format = static_cast<std::uint16_t>(std::strtoul(p, &p, 16));
      const auto type = static_cast<std::uint16_t>(std::strtoul(p, &p, 16));
      const auto width = static_cast<std::uint16_t>(std::strtoul(p, &p, 10));
      const auto height = static_cast<std::uint16_t>(std::strtoul(p, &p, 10));
      while (*p == ' ') ++p;
      data.clear();
      if (*p != '-') {
        for (; p[0] != '\0' && p[1] != '\0'; p += 2)
          data.push_back(static_cast<std::uint8_t>(hex_digit(p[0]) << 4 | hex_digit(p[1])));
      }
      const auto texels = tx::texels(format, type, data);
      if (texels.empty()) out += '-';
      for (const auto& t : texels) {
        for (std::int64_t v : {t.red, t.green, t.blue, t.alpha}) put_hex(out, static_cast<std::uint64_t>(v) & 0xFF, 2);
      }
      const auto colour = tx::texture_colour(format, type, data);
      if (colour) {
        for (double v : *colour) {
          out += ' ';
          put_hex(out, std::bit_cast<std::uint64_t>(v), 16);
        }
      } else {
        out += " none";
      }
      out += tx::is_halo(format, type, data, width, height) ? " 1\n" : " 0\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
      line.clear();
    }
    if (c == EOF) break;
  }
  return 0;
}
