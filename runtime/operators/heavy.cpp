/*
 * Gathers the heavy operators into one contiguous table: the entries listed here first, then those
 * of the families kept in files of their own.
 */
#include "runtime/operators/heavy.h"

#include <iterator>
#include <vector>

namespace ns_qim::runtime {
namespace {

// Opsets from which each operator's current meaning holds; Upsample left the standard at 10.
constexpr OperatorEntry kHeavyOperators[] = {
    {"Conv", PrepareConv, 1},
    {"ConvTranspose", PrepareConvTranspose, 1},
    {"Gemm", PrepareGemm, 7},
    {"MatMul", PrepareMatMul, 1},
    {"MaxPool", PrepareMaxPool, 1},
    {"AveragePool", PrepareAveragePool, 7},
    {"GlobalAveragePool", PrepareGlobalAveragePool, 1},
    {"GlobalMaxPool", PrepareGlobalMaxPool, 1},
    {"Resize", PrepareResize, 10},
    {"Upsample", PrepareUpsample, 7, 9},
    {"LSTM", PrepareLstm, 7},
    {"GRU", PrepareGru, 7},
    {"RNN", PrepareRnn, 7},
};

}  // namespace

std::span<const OperatorEntry> HeavyOperators() {
  // The returned span points into this vector, so it must outlive the call and never change
  // afterwards; a function-local static gives both. Building it on the first call also avoids any
  // dependence on the order in which static objects are constructed.
  static const std::vector<OperatorEntry> table = [] {
    std::vector<OperatorEntry> joined(std::begin(kHeavyOperators), std::end(kHeavyOperators));
    for (const std::span<const OperatorEntry> family :
         {LpPoolingOperators(), Col2ImOperators(), DeformableOperators(), GridOperators(),
          AttentionOperators()}) {
      joined.insert(joined.end(), family.begin(), family.end());
    }
    return joined;
  }();
  return table;
}

}  // namespace ns_qim::runtime
