// Answers pymath_oracle.py: reads one operation per line from standard input, numbers as the
// 16 hex digits of their IEEE 754 bit pattern, and writes one result bit pattern per line.
//   N k v1..vk          norm of the components
//   D k p1..pk q1..qk   distance of two points
//   R digits v          value rounded to a number of decimal places (digits in decimal)
//   S k v1..vk          compensated sum
//   A k a1 b1 .. ak bk  compensated sums of the first and second members of pairs (two results)
//   F x y z             fused multiply-add
// Usage: pymath_driver, or pymath_driver --skip MESSAGE.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <bit>

#include "kelvo_assets/pymath.hpp"

namespace {

namespace pm = kelvo_assets::pymath;

class Line {
 public:
  explicit Line(char* text) : p_(text) {}
  std::uint64_t hex() { return std::strtoull(p_, &p_, 16); }
  double number() { return std::bit_cast<double>(hex()); }
  long decimal() { return std::strtol(p_, &p_, 10); }

 private:
  char* p_ = nullptr;
};

void put(std::string& out, double d) {
  static const char digits[] = "0123456789abcdef";
  const auto bits = std::bit_cast<std::uint64_t>(d);
  char text[17];
  for (int i = 0; i < 16; ++i) text[i] = digits[(bits >> (60 - 4 * i)) & 15];
  text[16] = '\n';
  out.append(text, 17);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--skip") {
    std::printf("%s\n", argv[2]);
    return 77;
  }
  std::vector<char> buffer(1 << 16);
  std::string out;
  std::vector<double> a, b;
  std::vector<std::pair<double, double>> pairs;
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin)) {
    const char op = buffer[0];
    Line line(buffer.data() + 1);
    a.clear();
    b.clear();
    switch (op) {
      case 'N': {
        const long k = line.decimal();
        for (long i = 0; i < k; ++i) a.push_back(line.number());
        put(out, pm::norm(a));
        break;
      }
      case 'D': {
        const long k = line.decimal();
        for (long i = 0; i < k; ++i) a.push_back(line.number());
        for (long i = 0; i < k; ++i) b.push_back(line.number());
        put(out, pm::distance(a, b));
        break;
      }
      case 'R': {
        const long digits = line.decimal();
        put(out, pm::round_digits(line.number(), static_cast<std::uint16_t>(digits)));
        break;
      }
      case 'S': {
        const long k = line.decimal();
        for (long i = 0; i < k; ++i) a.push_back(line.number());
        put(out, pm::sum(a));
        break;
      }
      case 'A': {
        const long k = line.decimal();
        pairs.clear();
        for (long i = 0; i < k; ++i) {
          const double first = line.number();
          pairs.emplace_back(first, line.number());
        }
        put(out, pm::sum_first(pairs));
        put(out, pm::sum_second(pairs));
        break;
      }
      case 'F': {
        const double x = line.number();
        const double y = line.number();
        put(out, pm::fused_multiply_add(x, y, line.number()));
        break;
      }
      default:
        std::fprintf(stderr, "unknown operation line: %s", buffer.data());
        return 2;
    }
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
