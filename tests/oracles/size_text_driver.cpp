// Prints "<bytes> <size text>" lines for size_text_oracle.py: byte counts around every unit
// boundary and rounding tie, and seeded random counts of every magnitude.
//
//   size_text_driver <count> <seed>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kelvo_core/install/preflight.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: size_text_driver <count> <seed>\n");
    return 2;
  }
  const unsigned long count = std::strtoul(argv[1], nullptr, 10);
  std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
  std::vector<std::uint64_t> values = {0, 1, UINT64_MAX, UINT64_MAX - 1};
  for (std::uint64_t base : {std::uint64_t{1} << 20, std::uint64_t{1} << 30, (std::uint64_t{1} << 30) * 5 / 4,
                             (std::uint64_t{1} << 30) * 7 / 4, std::uint64_t{1} << 40, std::uint64_t{1} << 60})
    for (std::uint64_t delta = 0; delta < 3; ++delta) values.insert(values.end(), {base - delta, base + delta});
  for (unsigned long i = 0; i < count; ++i) {
    const unsigned shift = static_cast<unsigned>(random() % 64);
    values.push_back(random() >> shift);
  }
  for (std::uint64_t v : values)
    std::printf("%llu %s\n", static_cast<unsigned long long>(v), kelvo_core::preflight::format_bytes(v).c_str());
  return 0;
}
