/*
 * Compares two float arrays under one tolerance, scaled by the largest finite expected value, and
 * describes the element that is furthest off.
 */
#include "tests/runtime/cases/closeness.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace ns_qim::test {
namespace {

constexpr double kRelativeTolerance = 1e-4;
// For outputs that are all zeros, where the relative bound would ask for exact zeros.
constexpr double kAbsoluteFloor = 1e-6;

double ErrorAt(float got, float expected) {
  if (std::isnan(expected)) return std::isnan(got) ? 0 : INFINITY;
  if (std::isinf(expected)) return got == expected ? 0 : INFINITY;
  const double error = std::abs(double{got} - expected);
  // The expected value is finite here, so a NaN error means that got is NaN. It becomes infinite
  // because a NaN would fail every comparison in the caller and go unnoticed.
  return std::isnan(error) ? INFINITY : error;
}

}  // namespace

std::string DescribeDifference(std::span<const float> got, std::span<const float> expected) {
  if (got.size() != expected.size()) {
    return "has " + std::to_string(got.size()) + " values, not " + std::to_string(expected.size());
  }
  double largest = 0;
  for (const float value : expected) {
    // An infinite value would make the tolerance infinite and let everything pass.
    if (std::isfinite(value)) largest = std::max(largest, std::abs(double{value}));
  }
  // A largest value of 200 allows 0.02; one of 0.001 would allow 1e-7, so the floor of 1e-6
  // applies.
  const double tolerance = std::max(kRelativeTolerance * largest, kAbsoluteFloor);
  size_t worst = 0;
  double worstError = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double error = ErrorAt(got[i], expected[i]);
    if (error > worstError) {
      worst = i;
      worstError = error;
    }
  }
  if (worstError <= tolerance) return {};
  std::ostringstream message;
  message << "differs most at element " << worst << ": " << got[worst] << " instead of "
          << expected[worst] << ", beyond the tolerance of " << tolerance;
  return message.str();
}

}  // namespace ns_qim::test
