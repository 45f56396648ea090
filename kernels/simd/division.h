#pragma once

namespace ns_qim::QIM_ISA {

// Makes a divisor safe. A true comparison is -1 in its lane.
template <typename V>
V ZeroToOne(V v) {
  return v - V(v == 0);
}

// There is no vector instruction for integer division. Single precision gives the exact quotient
// for dividends below 2^24, which covers every caller.
inline S32 Divide(S32 dividend, S32 divisor) {
  return Truncate(ToFloat(dividend) / ToFloat(divisor));
}

}  // namespace ns_qim::QIM_ISA
