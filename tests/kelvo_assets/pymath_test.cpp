// The legacy float maths: fixed results that the scene light catalog's bytes depend on. The
// million-case comparison with Python lives in tests/oracles/pymath_oracle.py.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "kelvo_assets/pymath.hpp"

namespace {

namespace pm = kelvo_assets::pymath;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

std::uint64_t bits_of(double d) { return std::bit_cast<std::uint64_t>(d); }

// Same bit pattern, or both NaN.
::testing::AssertionResult same_double(double got, double want) {
  if ((std::isnan(got) && std::isnan(want)) || bits_of(got) == bits_of(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << "got " << got << " (" << std::hex << bits_of(got)
                                       << "), want " << want << " (" << bits_of(want) << ")";
}

TEST(PymathNorm, KnownResults) {
  struct Case {
    std::vector<double> components;
    double want;
  };
  const Case cases[] = {
      // The plain square root of the summed squares gives 0.14142135623730953 here.
      {{0.1, 0.1}, 0.1414213562373095},
      {{3.0, 4.0}, 5.0},
      {{-3.0, 4.0}, 5.0},
      {{1e308, 1e308}, 1.4142135623730951e+308},  // no overflow on the way
      {{kTiny, kTiny}, kTiny},                    // the tiny-value rescaling path
      {{kInf, kNan}, kInf},
      {{kNan, -kInf, 1.0}, kInf},
      {{kNan, 1.0}, kNan},
      {{-7.25}, 7.25},
      {{0.0, -0.0, 0.0}, 0.0},
      {{}, 0.0},
      {{1.0, 1e-300}, 1.0},
      {{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "components: " << c.components.size());
    EXPECT_TRUE(same_double(pm::norm(c.components), c.want));
  }
}

TEST(PymathNorm, DistanceAndRescalingInPlace) {
  const double p[] = {10.0, -2.0, 7.0};
  const double q[] = {13.0, 2.0, 7.0};
  EXPECT_TRUE(same_double(pm::distance(p, q), 5.0));

  // Both values subnormal: they are brought up by 2^1022 in the caller's scratch sequence.
  std::vector<double> scratch = {3 * kTiny, 4 * kTiny};
  EXPECT_TRUE(same_double(pm::vector_norm(scratch, 4 * kTiny, false), 5 * kTiny));
  EXPECT_EQ(scratch[0], std::ldexp(3 * kTiny, 1022));
  // The largest value decides: an infinite max wins over the NaN flag, the flag over the rest.
  std::vector<double> two = {1.0, 2.0};
  EXPECT_TRUE(same_double(pm::vector_norm(two, kInf, true), kInf));
  EXPECT_TRUE(std::isnan(pm::vector_norm(two, 2.0, true)));
}

TEST(PymathRound, DecimalAndExact) {
  struct Case {
    double value;
    std::uint16_t digits;
    double want;
  };
  const Case cases[] = {
      {2.675, 2, 2.67},  // the double lies below the midpoint
      {0.125, 2, 0.12},  // exact ties go to the even digit
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-0.04, 1, -0.0},  // rounds to zero and keeps the sign
      {0.05, 1, 0.1},    // 0.05 lies just above the midpoint
      {12.34, 1, 12.3},
      {-0.05, 1, -0.1},
      {100.0, 1, 100.0},
      {0.84, 3, 0.84},
      {1.0005, 3, 1.0},  // below the midpoint as a double
      {kTiny, 400, kTiny},
      {0.1, 2000, 0.1},
      {std::numeric_limits<double>::max(), 0, std::numeric_limits<double>::max()},
      {-0.0, 3, -0.0},
      {kInf, 1, kInf},
      {-kInf, 1, -kInf},
      {kNan, 1, kNan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hexfloat << c.value << " to " << c.digits);
    EXPECT_TRUE(same_double(pm::round_digits(c.value, c.digits), c.want));
  }
}

TEST(PymathSum, Compensated) {
  struct Case {
    std::vector<double> values;
    double want;
  };
  const Case cases[] = {
      // Left-to-right plain addition gives 0.9999999999999999.
      {std::vector<double>(10, 0.1), 1.0},
      {{1e100, 1.0, -1e100}, 1.0},
      {{-0.0}, 0.0},
      {{-0.0, -0.0}, 0.0},
      {{}, 0.0},
      {{1e308, 1e308}, kInf},
      {{kInf, -kInf}, kNan},
      {{kInf, 1.0}, kInf},
      {{1.0, kNan}, kNan},
      {{1.0, 0x1p-53, 0x1p-53}, 1.0 + 0x1p-52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "values: " << c.values.size());
    EXPECT_TRUE(same_double(pm::sum(c.values), c.want));
  }
  const std::vector<std::pair<double, double>> pairs = {{0.1, 1e100}, {0.1, 1.0}, {0.1, -1e100}};
  EXPECT_TRUE(same_double(pm::sum_first(pairs), 0.30000000000000004));
  EXPECT_TRUE(same_double(pm::sum_second(pairs), 1.0));
}

// The norm needs the exact error of a product with one rounding; these are the places where a
// multiply-add that rounds twice, or loses the product's low bits, goes wrong.
TEST(PymathFusedMultiplyAdd, SingleRounding) {
  struct Case {
    double x, y, z, want;
  };
  const Case cases[] = {
      {0.1, 0.1, -0.010000000000000002, -0x1.eb851eb851eb8p-61},
      {1.0 + 0x1p-52, 1.0 - 0x1p-53, -1.0, 0x1.ffffffffffffep-54},
      // The product lies exactly halfway; the smallest addend decides, which a product rounded
      // first to the even neighbour loses.
      {1.0 + 0x1p-30, 1.0 + 0x1p-23, kTiny, 1.0 + 0x1p-23 + 0x1p-30 + 0x1p-52},
      {1.0 + 0x1p-30, 1.0 + 0x1p-23, -kTiny, 1.0 + 0x1p-23 + 0x1p-30},
      {1.0 + 0x1p-52, 1.0 + 0x1p-52, -1.0 - 0x1p-51, 0x1p-104},
      // Products below the smallest subnormal round once, keeping the sign.
      {0x1p-600, 0x1p-600, -0.0, 0.0},
      {-0x1p-600, 0x1p-600, 0.0, -0.0},
      {1.5, kTiny, kTiny, 2 * kTiny},  // 2.5 units rounds to the even 2
      {0x1.8p-1074, 0.5, 0.0, kTiny},
      // The exact product is finite even though the plain one overflows.
      {1e308, 10.0, -kInf, -kInf},
      {1e308, 2.0, -1e308, 1e308},
      {0x1p1023, 2.0, 0.0, kInf},
      {0.0, kInf, 1.0, kNan},
      {2.0, 3.0, kNan, kNan},
      // Opposite terms cancel to +0.
      {2.0, 3.0, -6.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hexfloat << c.x << " * " << c.y << " + " << c.z);
    EXPECT_TRUE(same_double(pm::fused_multiply_add(c.x, c.y, c.z), c.want));
  }
}

// Products of short significands skip the integer sum: the plain product is exact there and the
// addition's rounding is the only one. Every case must match the integer sum bit for bit, above
// all where the shortcut's conditions only just hold or fail: 53 significant bits in the
// product, its lowest bit at the smallest subnormal, the product at the top of the range.
TEST(PymathFusedMultiplyAdd, ExactProductsMatchTheIntegerSum) {
  const double kMax = std::numeric_limits<double>::max();
  const double kMinNormal = std::numeric_limits<double>::min();
  const double short_values[] = {
      1.0, -1.0, 0.5, 3.0, -0.75, 0.03125, 1.0 + 0x1p-26, 1.0 + 0x1p-27, 1.0 - 0x1p-26, 0x1.fffffffp0,
      0x1.fffffffffffffp0, 1.0 + 0x1p-52, 0x1p-537, 0x1p-538, 0x1p-1022, kMinNormal * 1.5, kTiny, 3 * kTiny,
      0x1p511, 0x1p512, 0x1.8p511, kMax, 0x1p1023, 7.0 / 8.0, 1e-300, 1e300, 0.1, -0.1};
  const double addends[] = {0.0, -0.0, 1.0, -1.0, kTiny, -kTiny, 0x1p-60, -0x1p-60, kMax, -kMax, 0.1, -3.0,
                            kMinNormal, -kMinNormal, kInf, -kInf, kNan, 1e-320, 0x1p-1000};
  int checked = 0;
  for (double x : short_values) {
    for (double y : short_values) {
      // The addend that cancels the product exactly, and its neighbours.
      std::vector<double> zs(std::begin(addends), std::end(addends));
      const double p = x * y;
      zs.insert(zs.end(), {-p, std::nextafter(-p, kInf), std::nextafter(-p, -kInf), p, p * 0x1p-53, -p * 0x1p-54});
      for (double z : zs) {
        SCOPED_TRACE(::testing::Message() << std::hexfloat << x << " * " << y << " + " << z);
        EXPECT_TRUE(same_double(pm::fused_multiply_add(x, y, z), pm::fused_multiply_add_wide(x, y, z)));
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 10000);

  // A sweep of random short and long significands over the whole exponent range.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const auto value = [&] {
    const int bits = static_cast<int>(next() % 54);  // significant bits kept
    const std::uint64_t significand = (next() >> (64 - 53)) | (std::uint64_t{1} << 52);
    const std::uint64_t kept = bits == 0 ? 0 : significand >> (53 - bits) << (53 - bits);
    const double d = std::ldexp(static_cast<double>(kept), static_cast<int>(next() % 2200) - 1100);
    return (next() & 1) != 0 ? -d : d;
  };
  for (int i = 0; i < 200000; ++i) {
    const double x = value(), y = value();
    const double z = (i % 3 == 0) ? -(x * y) : value();
    if (!same_double(pm::fused_multiply_add(x, y, z), pm::fused_multiply_add_wide(x, y, z))) {
      ADD_FAILURE() << std::hexfloat << x << " * " << y << " + " << z;
      break;
    }
  }
}

}  // namespace
