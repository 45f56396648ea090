#include "runtime/operators/heavy.h"

namespace ns_qim::runtime {
namespace {

// Opsets from which each operator's current meaning holds; Upsample left the standard at 10.
constexpr OperatorEntry kHeavyOperators[] = {
    {"Conv", PrepareConv, 1, 17},
    {"ConvTranspose", PrepareConvTranspose, 1, 17},
    {"Gemm", PrepareGemm, 7, 17},
    {"MatMul", PrepareMatMul, 1, 17},
    {"MaxPool", PrepareMaxPool, 8, 17},
    {"AveragePool", PrepareAveragePool, 7, 17},
    {"GlobalAveragePool", PrepareGlobalAveragePool, 1, 17},
    {"GlobalMaxPool", PrepareGlobalMaxPool, 1, 17},
    {"Resize", PrepareResize, 10, 17},
    {"Upsample", PrepareUpsample, 7, 9},
    {"LSTM", PrepareLstm, 7, 17},
    {"GRU", PrepareGru, 7, 17},
    {"RNN", PrepareRnn, 7, 17},
};

}  // namespace

std::span<const OperatorEntry> HeavyOperators() { return kHeavyOperators; }

}  // namespace ns_qim::runtime
