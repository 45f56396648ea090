// The exponentials behind Swish, the logistic gates and softmax are polynomials of our own; a
// network gated in every block, or a recurrence of many steps, adds up their errors, so each is
// held to what its comment promises against a double-precision reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "runtime/dnnl/softmax_rows.h"
#include "runtime/dnnl/swish.h"

namespace ns_qim::runtime {
namespace {

// Steps of 5e-5 from `from` to `to`, with seven neighbours each, as one row.
std::vector<float> Sweep(double from, double to) {
  std::vector<float> x;
  for (double v = from; v < to; v += 5e-5) {
    for (int i = 0; i < 8; ++i) x.push_back(static_cast<float>(v + i * 1.25e-6));
  }
  return x;
}

TEST(ExponentialAccuracy, SwishKeepsItsRelativeBound) {
  if (!HasOwnSwish()) GTEST_SKIP() << "no AVX2 and FMA";
  struct Range {
    double from, to, bound;
  };
  // Past -8 the rounding of log2(e) grows with |x|.
  for (const Range& range : {Range{-8, 8, 4e-7}, Range{-80, -8, 1.5e-6}, Range{8, 80, 4e-7}}) {
    const std::vector<float> x = Sweep(range.from, range.to);
    std::vector<float> y(x.size());
    Swish(x.data(), y.data(), static_cast<int64_t>(x.size()));
    double worst = 0;
    float at = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double exact = x[i] / (1 + std::exp(-static_cast<double>(x[i])));
      const double error = std::abs(y[i] - exact) / std::abs(exact);
      if (error > worst) worst = error, at = x[i];
    }
    EXPECT_LE(worst, range.bound) << "at x = " << at;
  }
  float special[] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 1e-30f, -1e-30f, 1e30f};
  Swish(special, special, 5);
  EXPECT_TRUE(std::isnan(special[0]));
  EXPECT_EQ(special[1], 0.0f);
  EXPECT_FLOAT_EQ(special[2], 0.5e-30f);
  EXPECT_FLOAT_EQ(special[3], -0.5e-30f);
  EXPECT_FLOAT_EQ(special[4], 1e30f);
}

// A row of {0, d} gives e^d / (1 + e^d) second, which is as exact as the exponential of d.
TEST(ExponentialAccuracy, SoftmaxOfTwoKeepsTheExponentialsBound) {
  if (!HasOwnSoftmax()) GTEST_SKIP() << "no AVX2 and FMA";
  const std::vector<float> d = Sweep(-16, 0);
  std::vector<float> rows(2 * d.size());
  for (size_t i = 0; i < d.size(); ++i) rows[2 * i + 1] = d[i];
  SoftmaxRows(rows.data(), rows.data(), static_cast<int64_t>(d.size()), 2);
  double worst = 0;
  float at = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    const double e = std::exp(static_cast<double>(d[i]));
    const double error = std::abs(rows[2 * i + 1] - e / (1 + e)) / (e / (1 + e));
    if (error > worst) worst = error, at = d[i];
  }
  EXPECT_LE(worst, 5e-7) << "at d = " << at;
}

}  // namespace
}  // namespace ns_qim::runtime
