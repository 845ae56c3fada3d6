#pragma once
// The floating-point operations on which the numbers of the scene light catalog depend: the
// Euclidean norm of a short vector, rounding to decimal places and a compensated sum. The catalog
// is compared by its bytes, so each of these has one fixed result on every build and host,
// independent of the platform's own hypotenuse, summation and rounding.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

namespace kelvo_assets::pymath {

// x * y + z with a single rounding (round to nearest, ties to even). The norm needs the exact
// error of a product; the C runtimes of some targets give a fused multiply-add that rounds twice,
// so this one is computed in integer arithmetic.
double fused_multiply_add(double x, double y, double z);
// The same, always through the 128-bit integer sum (no shortcut for exact products); for tests.
double fused_multiply_add_wide(double x, double y, double z);

// The Euclidean norm of the values: the absolute values of a vector's components. `max` is the
// largest of them (0.0 when none is larger; a NaN never becomes the largest) and `found_nan`
// tells whether any of them is NaN. On the tiny-value path the values are rescaled in place.
double vector_norm(std::span<double> values, double max, bool found_nan);

// The norm of a vector given by its components, and the distance of two points of the same
// dimension: the arguments of `vector_norm` formed from them.
double norm(std::span<const double> components);
double norm(std::initializer_list<double> components);
double distance(std::span<const double> p, std::span<const double> q);

// The value rounded to `digits` places after the decimal point: decimal and exact, ties to the
// even last digit; zero, infinities and NaN come back unchanged.
double round_digits(double value, std::uint16_t digits);

// A running compensated sum: the first value is added to +0.0, each further value carries its
// rounding error in a compensation term that is added once at the end.
class CompensatedSum {
 public:
  // Inline: the halo test adds one value per texel.
  void add(double x) {
    if (!started_) {
      total_ = x + 0.0;  // turns a negative zero into a positive zero
      started_ = true;
      return;
    }
    const double t = total_ + x;
    if (std::fabs(x) <= std::fabs(total_)) {
      comp_ = comp_ + ((total_ - t) + x);
    } else {
      comp_ = comp_ + ((x - t) + total_);
    }
    total_ = t;
  }
  double result() const;

 private:
  double total_ = 0.0;
  double comp_ = 0.0;
  bool started_ = false;
};

// The compensated sum of a sequence (0.0 when it is empty).
double sum(std::span<const double> values);
double sum(std::initializer_list<double> values);

// The compensated sums of the first and of the second members of a sequence of pairs.
double sum_first(std::span<const std::pair<double, double>> values);
double sum_second(std::span<const std::pair<double, double>> values);

}  // namespace kelvo_assets::pymath
