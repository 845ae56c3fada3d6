#include "kelvo_prepare/wide_int.hpp"

#include <algorithm>

namespace kelvo_prepare {

std::string to_decimal(Int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Digits are taken from the negative side, which also holds the most negative value.
  Int128 v = negative ? value : -value;
  std::string out;
  while (v != 0) {
    out += static_cast<char>('0' - static_cast<int>(v % 10));
    v /= 10;
  }
  if (negative) out += '-';
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace kelvo_prepare
