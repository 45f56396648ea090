/*
 * Joins the tables of the element-wise operator families into one list, built on the first call
 * and handed out again by later ones.
 */
#include <span>
#include <vector>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"

namespace ns_qim::runtime {

std::span<const OperatorEntry> ElementwiseOperators() {
  static const std::vector<OperatorEntry> table = [] {
    std::vector<OperatorEntry> joined;
    for (const std::span<const OperatorEntry> family :
         {UnaryOperators(), ArithmeticOperators(), LogicOperators(), BitOperators(),
          ReductionOperators(), IndexOperators(), ScanOperators(), SoftmaxOperators(),
          NormalizationOperators(), GroupNormalizationOperators(), SmoothOperators(),
          BitwiseOperators()}) {
      joined.insert(joined.end(), family.begin(), family.end());
    }
    return joined;
  }();
  // The span views this vector's storage, so the table is static and must not change once built.
  return table;
}

}  // namespace ns_qim::runtime
