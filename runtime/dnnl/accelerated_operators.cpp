#include "runtime/dnnl/claims.h"

namespace ns_qim::runtime {
namespace {

constexpr ClaimEntry kClaims[] = {
    {"Conv", ClaimConvolution},      {"ConvTranspose", ClaimDeconvolution},
    {"Concat", ClaimConcat},         {"Gemm", ClaimMatrixProduct},
    {"MatMul", ClaimMatrixProduct},  {"MaxPool", ClaimPooling},
    {"AveragePool", ClaimPooling},   {"GlobalAveragePool", ClaimPooling},
    {"GlobalMaxPool", ClaimPooling}, {"Resize", ClaimResize},
    {"Upsample", ClaimResize},       {"Softmax", ClaimSoftmax},
    {"LogSoftmax", ClaimSoftmax},    {"Relu", ClaimElementwise},
    {"LeakyRelu", ClaimElementwise}, {"Elu", ClaimElementwise},
    {"Sigmoid", ClaimElementwise},   {"Tanh", ClaimElementwise},
    {"HardSwish", ClaimElementwise}, {"Exp", ClaimElementwise},
    {"Log", ClaimElementwise},       {"Sqrt", ClaimElementwise},
    {"Abs", ClaimElementwise},       {"Neg", ClaimElementwise},
    {"Softplus", ClaimElementwise},  {"Clip", ClaimElementwise},
    {"Add", ClaimElementwise},       {"Sum", ClaimElementwise},
    {"Mul", ClaimElementwise},       {"Max", ClaimElementwise},
    {"Min", ClaimElementwise},       {"Sub", ClaimElementwise},
    {"Div", ClaimElementwise},
};

}  // namespace

std::span<const ClaimEntry> AcceleratedOperators() { return kClaims; }

}  // namespace ns_qim::runtime
