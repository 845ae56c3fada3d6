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

}  // namespace
