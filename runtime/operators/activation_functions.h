// The hyperbolic tangent and the logistic function of a float, one definition for the element-wise
// operators and the recurrent cells, so that a layer and its unrolled form give the same bits.
//
// Each takes one exponential in double and rounds once to float: against float64, the logistic
// function comes out correctly rounded and the tangent within one unit in the last place, also
// where the float forms lose the subnormal results of large negative inputs. NaN passes through.
#pragma once

#include <cmath>

namespace ns_qim::runtime {

// Below 2^-13, tanh(x) rounds to x in float.
inline float HyperbolicTangent(float x) {
  if (std::fabs(x) < 0x1p-13f) return x;
  return static_cast<float>(1 - 2 / (std::exp(2 * static_cast<double>(x)) + 1));
}

// exp(-x) reaches infinity only where the result is below the smallest float.
inline float LogisticSigmoid(float x) {
  return static_cast<float>(1 / (1 + std::exp(-static_cast<double>(x))));
}

}  // namespace ns_qim::runtime
