#include "runtime/operators/heavy.h"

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

std::span<const OperatorEntry> HeavyOperators() { return kHeavyOperators; }

}  // namespace ns_qim::runtime
