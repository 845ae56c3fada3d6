#include "kelvo_assets/pymath.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// Every operation here is specified down to the order of its roundings: this file is compiled
// without contraction of multiplies and adds (see src/CMakeLists.txt).

namespace kelvo_assets::pymath {

namespace {

using U128 = unsigned __int128;

constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;

struct PymathUnpacked {
  std::uint64_t mantissa;  // value = mantissa * 2^exponent
  int exponent;
  bool negative;
};

PymathUnpacked pymath_unpack(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  PymathUnpacked out{bits & kFractionMask, -1074, (bits >> 63) != 0};
  if (biased != 0) {
    out.mantissa |= std::uint64_t{1} << 52;
    out.exponent = biased - 1075;
  }
  return out;
}

int pymath_bit_width(U128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  if (high != 0) return 64 + std::bit_width(high);
  return std::bit_width(static_cast<std::uint64_t>(v));
}

// The double nearest to value * 2^lsb_exponent with the given sign (value > 0), ties to even.
double pymath_round_scaled(U128 value, int lsb_exponent, bool negative) {
  const std::uint64_t sign = negative ? std::uint64_t{1} << 63 : 0;
  const int top = pymath_bit_width(value) - 1;
  const int exponent = top + lsb_exponent;  // the value lies in [2^exponent, 2^(exponent + 1))
  const std::uint64_t infinity = sign | (std::uint64_t{0x7ff} << 52);
  if (exponent > 1023) return std::bit_cast<double>(infinity);
  int target = exponent >= -1022 ? exponent - 52 : -1074;  // weight of the result's last bit
  const int shift = target - lsb_exponent;
  std::uint64_t m;
  if (shift <= 0) {
    m = static_cast<std::uint64_t>(value << -shift);
  } else if (shift >= 128) {
    m = 0;  // below half of the smallest subnormal
  } else {
    m = static_cast<std::uint64_t>(value >> shift);
    const U128 rest = value & ((U128{1} << shift) - 1);
    const U128 half = U128{1} << (shift - 1);
    if (rest > half || (rest == half && (m & 1) != 0)) ++m;
  }
  if (m == std::uint64_t{1} << 53) {
    m >>= 1;
    ++target;
  }
  if (m < std::uint64_t{1} << 52) return std::bit_cast<double>(sign | m);  // subnormal or zero
  const int biased = target + 1075;
  if (biased >= 0x7ff) return std::bit_cast<double>(infinity);
  return std::bit_cast<double>(sign | static_cast<std::uint64_t>(biased) << 52 | (m & kFractionMask));
}

double pymath_fused_multiply_add_wide(const PymathUnpacked& a, const PymathUnpacked& b, double z);

}  // namespace

double fused_multiply_add(double x, double y, double z) {
  if (!std::isfinite(x) || !std::isfinite(y)) return x * y + z;
  if (!std::isfinite(z)) return z;  // a finite product changes neither an infinity nor a NaN
  if (x == 0.0 || y == 0.0) return x * y + z;  // the product is an exact zero
  if (z == 0.0) return x * y;                   // one rounding of the exact product, sign kept

  const PymathUnpacked a = pymath_unpack(x);
  const PymathUnpacked b = pymath_unpack(y);
  // When the exact product is itself a double, the plain product is exact and the one rounding
  // left is the addition's. It is one when the product of the significands without their
  // trailing zeros fits in 53 bits, its lowest bit lies at or above the smallest subnormal's
  // (then it is a double unless it overflows) and the plain product is finite (an exact product
  // of the double range does not overflow). The norm's squares of short values take this path.
  {
    const int a_zeros = std::countr_zero(a.mantissa);
    const int b_zeros = std::countr_zero(b.mantissa);
    const std::uint64_t a_odd = a.mantissa >> a_zeros;
    const std::uint64_t b_odd = b.mantissa >> b_zeros;
    const double product = x * y;
    if (std::bit_width(a_odd) + std::bit_width(b_odd) <= 53 &&
        a.exponent + a_zeros + b.exponent + b_zeros >= -1074 && std::isfinite(product))
      return product + z;
  }
  return pymath_fused_multiply_add_wide(a, b, z);
}

double fused_multiply_add_wide(double x, double y, double z) {
  if (!std::isfinite(x) || !std::isfinite(y)) return x * y + z;
  if (!std::isfinite(z)) return z;
  if (x == 0.0 || y == 0.0) return x * y + z;
  if (z == 0.0) return x * y;
  return pymath_fused_multiply_add_wide(pymath_unpack(x), pymath_unpack(y), z);
}

namespace {

// The sum of the exact product a * b and z (both finite and non-zero), rounded once, in 128-bit
// integer arithmetic.
double pymath_fused_multiply_add_wide(const PymathUnpacked& a, const PymathUnpacked& b, double z) {
  const PymathUnpacked c = pymath_unpack(z);
  struct Term {
    U128 mantissa;
    int exponent;
    bool negative;
    int top;  // exponent of the leading bit
  };
  Term p{U128{a.mantissa} * b.mantissa, a.exponent + b.exponent, a.negative != b.negative, 0};
  Term q{U128{c.mantissa}, c.exponent, c.negative, 0};
  p.top = pymath_bit_width(p.mantissa) - 1 + p.exponent;
  q.top = pymath_bit_width(q.mantissa) - 1 + q.exponent;
  const Term& large = p.top >= q.top ? p : q;
  const Term& small = p.top >= q.top ? q : p;

  // The larger term's leading bit goes to bit 125 (two bits of headroom for a carry); its at
  // most 106 bits then end at bit 20 or above. The smaller term is aligned to it; bits that fall
  // below bit 0 are kept as one sticky bit, which lies far below the rounding position whenever
  // it is set (the terms are then more than 20 binades apart).
  const int base = large.top - 125;
  const U128 big = large.mantissa << (large.exponent - base);
  U128 little;
  const int small_shift = small.exponent - base;
  if (small_shift >= 0) {
    little = small.mantissa << small_shift;
  } else if (-small_shift >= 128) {
    little = 1;
  } else {
    const int k = -small_shift;
    little = small.mantissa >> k;
    if ((small.mantissa & ((U128{1} << k) - 1)) != 0) little |= 1;
  }

  U128 total;
  bool negative;
  if (large.negative == small.negative) {
    total = big + little;
    negative = large.negative;
  } else if (big >= little) {
    total = big - little;
    negative = large.negative;
  } else {
    total = little - big;
    negative = small.negative;
  }
  if (total == 0) return 0.0;  // an exact zero of opposite terms is +0 when rounding to nearest
  return pymath_round_scaled(total, base, negative);
}

}  // namespace

double vector_norm(std::span<double> values, double max, bool found_nan) {
  if (std::isinf(max)) return max;
  if (found_nan) return std::numeric_limits<double>::quiet_NaN();
  if (values.size() < 2 || max == 0.0) return max;

  // max = m * 2^e with 0.5 <= m < 1, also for a subnormal max.
  const auto max_bits = std::bit_cast<std::uint64_t>(max);
  const int biased = static_cast<int>((max_bits >> 52) & 0x7ff);
  int e;
  if (biased != 0) {
    e = biased - 1022;
  } else {
    e = std::bit_width(max_bits & kFractionMask) - 1074;
  }
  if (e < -1023) {
    // 2^-e would not be a double: bring the values up to the normal range first (exact).
    const double up = std::bit_cast<double>(std::uint64_t{2045} << 52);  // 2^1022
    for (double& v : values) v *= up;
    const double down = std::bit_cast<double>(std::uint64_t{1} << 52);  // 2^-1022
    return vector_norm(values, max * up, false) * down;
  }
  // scale = 2^-e; for e of 1023 and 1024 a subnormal power of two.
  const int k = -e;
  const double scale = k >= -1022 ? std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52)
                                  : std::bit_cast<double>(std::uint64_t{1} << (52 + (k + 1022)));

  double csum = 1.0;
  double frac1 = 0.0;
  double frac2 = 0.0;
  for (double value : values) {
    const double x = value * scale;  // exact, |x| < 1
    const double hi = x * x;
    const double lo = fused_multiply_add(x, x, -hi);
    const double t = csum + hi;
    frac2 = frac2 + ((csum - t) + hi);
    frac1 = frac1 + lo;
    csum = t;
  }
  double h = std::sqrt((csum - 1.0) + (frac1 + frac2));
  // One differential correction step.
  const double p = -h * h;
  const double q = fused_multiply_add(-h, h, -p);
  const double t = csum + p;
  frac2 = frac2 + ((csum - t) + p);
  frac1 = frac1 + q;
  csum = t;
  const double x = (csum - 1.0) + (frac1 + frac2);
  h = h + x / (2.0 * h);
  return h / scale;
}

namespace {

constexpr std::size_t kPymathInlineComponents = 8;

// Forms the norm's arguments from already computed absolute values.
double pymath_norm_of(double* scratch, std::size_t n) {
  double max = 0.0;
  bool found_nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(scratch[i])) found_nan = true;
    if (scratch[i] > max) max = scratch[i];
  }
  return vector_norm(std::span<double>(scratch, n), max, found_nan);
}

}  // namespace

double norm(std::span<const double> components) {
  std::array<double, kPymathInlineComponents> inline_buffer;
  std::vector<double> heap;
  double* scratch = inline_buffer.data();
  if (components.size() > inline_buffer.size()) {
    heap.resize(components.size());
    scratch = heap.data();
  }
  for (std::size_t i = 0; i < components.size(); ++i) scratch[i] = std::fabs(components[i]);
  return pymath_norm_of(scratch, components.size());
}

double norm(std::initializer_list<double> components) {
  return norm(std::span<const double>(components.begin(), components.size()));
}

double distance(std::span<const double> p, std::span<const double> q) {
  const std::size_t n = p.size() < q.size() ? p.size() : q.size();
  std::array<double, kPymathInlineComponents> inline_buffer;
  std::vector<double> heap;
  double* scratch = inline_buffer.data();
  if (n > inline_buffer.size()) {
    heap.resize(n);
    scratch = heap.data();
  }
  for (std::size_t i = 0; i < n; ++i) scratch[i] = std::fabs(p[i] - q[i]);
  return pymath_norm_of(scratch, n);
}

double round_digits(double value, std::uint16_t digits) {
  if (value == 0.0 || !std::isfinite(value)) return value;
  // Every double's exact decimal expansion ends within 1074 places: with more digits the text is
  // exact and reads back as the value itself.
  if (digits > 1074) return value;
  // Sign, up to 309 integer digits, the point and up to 1074 places.
  char text[1400];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
  double out = value;
  if (written.ec == std::errc()) std::from_chars(text, written.ptr, out, std::chars_format::fixed);
  return out;
}

double CompensatedSum::result() const {
  if (comp_ == 0.0 || !std::isfinite(comp_)) return total_;
  return total_ + comp_;
}

double sum(std::span<const double> values) {
  CompensatedSum s;
  for (double v : values) s.add(v);
  return s.result();
}

double sum(std::initializer_list<double> values) {
  return sum(std::span<const double>(values.begin(), values.size()));
}

double sum_first(std::span<const std::pair<double, double>> values) {
  CompensatedSum s;
  for (const auto& v : values) s.add(v.first);
  return s.result();
}

double sum_second(std::span<const std::pair<double, double>> values) {
  CompensatedSum s;
  for (const auto& v : values) s.add(v.second);
  return s.result();
}

}  // namespace kelvo_assets::pymath
